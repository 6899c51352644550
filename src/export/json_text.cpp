/*
 * Turns raw bytes into quoted JSON strings and wide names into UTF-8 bytes. The JSON text is
 * appended to the caller's string, so a document can grow in one buffer. Valid UTF-8 sequences
 * pass through unchanged, while a byte that belongs to none becomes an escape of its own, so bad
 * input neither stops the output nor loses a byte.
 */
#include "export/json_text.h"

#include <cwchar>

#include "win32.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

void AppendUnicodeEscape(unsigned value, std::string* out) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHexDigits[(value >> shift) & 0xF]);
}

// The length of the valid UTF-8 sequence at bytes[0] (1 to 4), or 0 when none starts there:
// no overlong forms, no surrogates, nothing beyond U+10FFFF.
size_t Utf8SequenceLength(const unsigned char* bytes, size_t available) {
  const unsigned char lead = bytes[0];
  size_t length;
  // Bounds for the second byte only, narrowed by the leads E0, ED, F0 and F4: E0 80 80 is refused
  // as overlong, ED A0 80 as a surrogate.
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below: a sequence cut off by the end of the input counts as invalid.
  if (available < length) return 0;
  if (bytes[1] < low || bytes[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
  }
  return length;
}

}  // namespace

void AppendJsonString(const char* bytes, size_t length, std::string* out) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes);
  out->push_back('"');
  for (size_t i = 0; i < length;) {
    const unsigned char byte = data[i];
    if (byte == '"' || byte == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(byte));
      ++i;
    } else if (byte == '\n') {
      out->append("\\n");
      ++i;
    } else if (byte == '\t') {
      out->append("\\t");
      ++i;
    } else if (byte < 0x20) {
      AppendUnicodeEscape(byte, out);
      ++i;
    } else if (byte < 0x80) {
      out->push_back(static_cast<char>(byte));
      ++i;
    } else {
      const size_t sequence = Utf8SequenceLength(data + i, length - i);
      if (sequence == 0) {
        AppendUnicodeEscape(0xDC00 + byte, out);
        ++i;
      } else {
        out->append(bytes + i, sequence);
        i += sequence;
      }
    }
  }
  out->push_back('"');
}

void AppendJsonString(const std::string& bytes, std::string* out) { AppendJsonString(bytes.data(), bytes.size(), out); }

std::string NameBytes(const wchar_t* name) {
  const int length = static_cast<int>(wcslen(name));
  if (length == 0) return std::string();
  // One call converts, into room for the most a character can take.
  std::string bytes(static_cast<size_t>(kMostNarrowBytesPerCharacter) * static_cast<size_t>(length), '\0');
  // The explicit length keeps a terminator out of the result. A failed conversion gives an empty
  // string, just as an empty name does.
  const int size = WideCharToMultiByte(CP_UTF8, 0, name, length, &bytes[0], static_cast<int>(bytes.size()),
                                       nullptr, nullptr);
  if (size <= 0) return std::string();
  bytes.resize(static_cast<size_t>(size));
  return bytes;
}
