// ParseCommandLine over any argument vector: the input split at zero bytes into
// arguments, each decoded as the POSIX entry decodes them and kept in a block of
// exactly its size. Folders are only qualified and looked at, never changed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "size/folder_size_calculator.h"
#include "text_codec.h"

#include "fuzz_check.h"

namespace {

constexpr size_t kMaxArguments = 32;

std::unique_ptr<wchar_t[]> Copy(const std::wstring& text) {
  std::unique_ptr<wchar_t[]> copy(new wchar_t[text.size() + 1]);
  wmemcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

// A qualified root: absolute, no empty, "." or ".." part, no separator at the end
// unless it is the root itself.
bool IsQualified(const std::wstring& path) {
  if (path.empty() || path[0] != L'/') return false;
  if (path == L"/") return true;
  if (path.back() == L'/') return false;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t end = path.find(L'/', pos);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring part = path.substr(pos, end - pos);
    if (part.empty() || part == L"." || part == L"..") return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // "a\0b" is two arguments, "a\0" one, "a\0\0" two (the second empty), "" none.
  std::vector<std::unique_ptr<wchar_t[]>> storage;
  storage.push_back(Copy(L"dirometer"));
  size_t start = 0;
  while (start < size && storage.size() <= kMaxArguments) {
    const void* zero = memchr(bytes + start, 0, size - start);
    const size_t end = zero == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes);
    storage.push_back(Copy(DecodeUtf8(reinterpret_cast<const char*>(bytes) + start, end - start)));
    start = end + 1;
  }
  std::vector<wchar_t*> argv;
  for (auto& argument : storage) argv.push_back(argument.get());
  argv.push_back(nullptr);

  FolderSizeCalculator calculator;
  appFlags = 0;
  const int result = ParseCommandLine(static_cast<int>(storage.size()), argv.data(), &calculator);

  Check(result == 0 || result == 1 || result == 2, "unknown result");
  if (result == 0) {
    Check(!calculator.roots.empty(), "no root after a successful parse");
    for (const std::wstring& root : calculator.roots) {
      Check(IsQualified(root), "a root that is not qualified");
    }
  }
  return 0;
}
