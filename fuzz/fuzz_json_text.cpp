// The export's JSON strings: any bytes of a name give a well-formed JSON string of valid
// UTF-8 without control characters, from which a reader that keeps undecodable bytes as
// \udcXX gets the same bytes back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "export/json_text.h"

#include "fuzz_check.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes a JSON string stands for, with \udcXX as the byte XX; checks the form on the way.
std::string Decode(const std::string& json) {
  Check(json.size() >= 2 && json.front() == '"' && json.back() == '"', "not quoted");
  std::string bytes;
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    Check(c >= 0x20 && c != '"', "raw control character or quote");
    if (c != '\\') {
      bytes.push_back(static_cast<char>(c));
      continue;
    }
    Check(i + 2 < json.size(), "escape at the end");
    const char kind = json[++i];
    if (kind == '"' || kind == '\\') {
      bytes.push_back(kind);
    } else if (kind == 'n') {
      bytes.push_back('\n');
    } else if (kind == 't') {
      bytes.push_back('\t');
    } else {
      Check(kind == 'u' && i + 5 < json.size(), "unknown escape");
      unsigned value = 0;
      for (int k = 1; k <= 4; ++k) {
        const int digit = HexValue(json[i + k]);
        Check(digit >= 0, "not a hex digit");
        value = value * 16 + static_cast<unsigned>(digit);
      }
      i += 4;
      Check(value < 0x20 || (value >= 0xDC80 && value <= 0xDCFF), "escape of neither a control nor a byte");
      bytes.push_back(static_cast<char>(value < 0x20 ? value : value - 0xDC00));
    }
  }
  return bytes;
}

// Whether text is valid UTF-8 throughout (no overlong forms, no surrogates).
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string json;
  AppendJsonString(bytes, &json);
  Check(IsUtf8(json), "not valid UTF-8");
  Check(Decode(json) == bytes, "bytes do not come back");
  // Valid UTF-8 without quotes, backslashes or controls is kept as it is.
  if (IsUtf8(bytes) && bytes.find_first_of(std::string("\"\\\0", 3)) == std::string::npos) {
    bool plain = true;
    for (unsigned char c : bytes) plain = plain && c >= 0x20;
    if (plain) Check(json == "\"" + bytes + "\"", "plain text changed");
  }
  return 0;
}
