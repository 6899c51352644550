// Stream paths over user.* extended attributes. ':' cannot stand inside a
// stream name on Windows, so a ':' of an xattr name is shown as U+F03A; that
// keeps the last ':' before ":$DATA" the one that ends the carrying file's path.
#include "stream_paths.h"

#include <cstring>

#include "text_codec.h"

bool SplitStreamPath(const wchar_t* path, std::wstring* filePath, std::string* xattrName) {
  if (path == nullptr) return false;
  const std::wstring full(path);
  if (full.size() < kDataTailLength) return false;
  const size_t tail = full.size() - kDataTailLength;
  if (full.compare(tail, kDataTailLength, kDataTail) != 0) return false;
  if (tail == 0) return false;
  const size_t colon = full.rfind(L':', tail - 1);
  if (colon == std::wstring::npos) return false;
  const size_t nameLength = tail - colon - 1;
  if (nameLength == 0) return false;  // "::$DATA", the unnamed stream
  if (colon == 0) return false;       // no carrying file before the name

  std::wstring name = full.substr(colon + 1, nameLength);
  for (wchar_t& c : name) {
    if (c == kStreamColonStandIn) c = L':';
  }
  if (filePath != nullptr) *filePath = full.substr(0, colon);
  if (xattrName != nullptr) *xattrName = kUserPrefix + EncodeUtf8(name.data(), name.size());
  return true;
}

bool StripUnnamedDataTail(std::wstring* path) {
  const size_t tailLength = kDataTailLength + 1;  // the empty name's ':' and ":$DATA"
  if (path->size() <= tailLength) return false;
  const size_t tail = path->size() - tailLength;
  if ((*path)[tail] != L':' || path->compare(tail + 1, kDataTailLength, kDataTail) != 0) return false;
  path->resize(tail);
  return true;
}

std::wstring StreamNameFromXattr(const std::string& xattrName) {
  size_t start = 0;
  if (xattrName.compare(0, kUserPrefixLength, kUserPrefix) == 0) start = kUserPrefixLength;
  const std::wstring decoded = DecodeUtf8(xattrName.data() + start, xattrName.size() - start);
  std::wstring name;
  name.reserve(decoded.size());
  for (wchar_t c : decoded) {
    if (c == L':') {
      name.push_back(kStreamColonStandIn);
    } else if (c == kStreamColonStandIn) {
      // The name's own U+F03A stays its three bytes (escaped, printed as they are), so
      // that the stand-in always means ':' when the stream path is split.
      for (const char byte : EncodeUtf8(&c, 1)) name.push_back(ByteEscape(static_cast<unsigned char>(byte)));
    } else {
      name.push_back(c);
    }
  }
  return L":" + name + kDataTail;
}
