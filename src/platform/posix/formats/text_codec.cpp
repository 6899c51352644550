// UTF-8 <-> wchar_t (UTF-32) with every undecodable byte kept as U+DC00 + byte,
// so that any byte string survives a decode/encode round trip unchanged; the ':'
// of a name is escaped the same way (DecodeName) and encoded back alike.
#include "text_codec.h"

#include <cstdint>
#include <cstring>

#include "utf16_surrogates.h"

namespace {

constexpr uint32_t kEscapeBase = static_cast<uint32_t>(ByteEscape(0));

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid sequence starting at bytes[0] and its value, or 0 when the
// lead byte does not start a well-formed sequence within the remaining bytes.
size_t ValidSequence(const unsigned char* bytes, size_t remaining, uint32_t* value) {
  const unsigned char lead = bytes[0];
  size_t length;
  unsigned char low = 0x80;  // allowed range of the second byte; excludes
  unsigned char high = 0xBF; // overlong forms, surrogates and values > U+10FFFF
  uint32_t code;
  if (lead < 0x80) {
    *value = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (remaining < length) return 0;
  if (bytes[1] < low || bytes[1] > high) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!IsContinuation(bytes[i])) return 0;
    code = (code << 6) | (bytes[i] & 0x3F);
  }
  *value = code;
  return length;
}

// Calls put(c) for each character that the bytes decode to; colons: each ':' as kNameColon.
template <class Put>
void DecodeEach(const char* bytes, size_t length, bool colons, const Put& put) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
  size_t pos = 0;
  while (pos < length) {
    const unsigned char byte = in[pos];
    if (byte < 0x80) {  // most names are ASCII
      put(colons && byte == ':' ? kNameColon : static_cast<wchar_t>(byte));
      ++pos;
      continue;
    }
    uint32_t value = 0;
    const size_t used = ValidSequence(in + pos, length - pos, &value);
    if (used == 0) {
      // Only this one byte is taken as undecodable; the next byte starts afresh.
      put(static_cast<wchar_t>(kEscapeBase + in[pos]));
      ++pos;
    } else {
      put(colons && value == ':' ? kNameColon : static_cast<wchar_t>(value));
      pos += used;
    }
  }
}

}  // namespace

std::wstring DecodeUtf8(const char* bytes, size_t length) {
  std::wstring text;
  if (bytes == nullptr) return text;
  text.reserve(length);
  DecodeEach(bytes, length, false, [&](wchar_t c) { text.push_back(c); });
  return text;
}

std::wstring DecodeUtf8(const std::string& bytes) { return DecodeUtf8(bytes.data(), bytes.size()); }

std::wstring EscapeNameColons(std::wstring text) {
  for (wchar_t& c : text) {
    if (c == L':') c = kNameColon;
  }
  return text;
}

std::wstring DecodeName(const char* bytes, size_t length) {
  std::wstring text;
  if (bytes == nullptr) return text;
  text.reserve(length);
  DecodeEach(bytes, length, true, [&](wchar_t c) { text.push_back(c); });
  return text;
}

size_t DecodeNameInto(const char* bytes, size_t length, wchar_t* out, size_t capacity) {
  // The leading ASCII bytes other than ':' are each their own character, as DecodeEach
  // would give them: most names are nothing else.
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
  const size_t plainEnd = length < capacity ? length : capacity;
  size_t count = 0;
  while (count < plainEnd && in[count] < 0x80 && in[count] != ':') {
    out[count] = static_cast<wchar_t>(in[count]);
    ++count;
  }
  DecodeEach(bytes + count, length - count, true, [&](wchar_t c) {
    if (count < capacity) out[count] = c;
    ++count;
  });
  if (count < capacity) out[count] = L'\0';
  return count;
}

std::wstring DecodeName(const std::string& bytes) { return DecodeName(bytes.data(), bytes.size()); }

namespace {

// Calls put(byte) for each byte that the characters encode to.
template <class Put>
void EncodeEach(const wchar_t* text, size_t length, const Put& put) {
  for (size_t i = 0; i < length; ++i) {
    const uint32_t c = static_cast<uint32_t>(text[i]);
    if (c < 0x80) {
      put(static_cast<char>(c));
    } else if (c < 0x800) {
      put(static_cast<char>(0xC0 | (c >> 6)));
      put(static_cast<char>(0x80 | (c & 0x3F)));
    } else if ((c >= 0xDC80 && c <= 0xDCFF) || c == static_cast<uint32_t>(kNameColon)) {
      put(static_cast<char>(c - kEscapeBase));  // a byte kept by DecodeUtf8 or DecodeName
    } else if (IsSurrogate(c)) {
      put('?');
    } else if (c < 0x10000) {
      put(static_cast<char>(0xE0 | (c >> 12)));
      put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
      put(static_cast<char>(0xF0 | (c >> 18)));
      put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      put('?');
    }
  }
}

}  // namespace

std::string EncodeUtf8(const wchar_t* text, size_t length) {
  std::string bytes;
  if (text == nullptr) return bytes;
  bytes.reserve(length);
  EncodeEach(text, length, [&](char byte) { bytes.push_back(byte); });
  return bytes;
}

size_t EncodeUtf8Into(const wchar_t* text, size_t length, char* out, size_t capacity) {
  size_t count = 0;
  if (text == nullptr) return count;
  // Leading ASCII is a byte a character, taken over (or only counted) directly.
  while (count < length && static_cast<uint32_t>(text[count]) < 0x80) {
    if (count < capacity) out[count] = static_cast<char>(text[count]);
    ++count;
  }
  EncodeEach(text + count, length - count, [&](char byte) {
    if (count < capacity) out[count] = byte;
    ++count;
  });
  return count;
}

size_t DecodeUtf8Into(const char* bytes, size_t length, wchar_t* out, size_t capacity) {
  size_t count = 0;
  if (bytes == nullptr) return count;
  // Leading ASCII is a character a byte, taken over (or only counted) directly.
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
  while (count < length && in[count] < 0x80) {
    if (count < capacity) out[count] = static_cast<wchar_t>(in[count]);
    ++count;
  }
  DecodeEach(bytes + count, length - count, false, [&](wchar_t c) {
    if (count < capacity) out[count] = c;
    ++count;
  });
  return count;
}

std::string EncodeUtf8(const wchar_t* text) {
  if (text == nullptr) return std::string();
  return EncodeUtf8(text, std::wcslen(text));
}
