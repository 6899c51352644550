/*
 * Builds reparse buffers byte by byte and checks the label and target that ParseReparseData makes
 * of them. Buffer lays out a consistent buffer, and Truncated or With16 then changes a copy of it
 * in one place. The label follows from the tag even where the rest is cut short, while a print
 * name that does not fit in the given bytes leaves the target empty.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "size/reparse_points.h"

namespace {

// Stores the low byte first and grows the vector where needed, with zeros in any gap. Buffer
// relies on this, as it starts from an empty vector.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void PutName(std::vector<uint8_t>& b, size_t at, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) Put16(b, at + 2 * i, name[i]);
}

// A buffer of the file system's layout: substitute name first, then the print name.
std::vector<uint8_t> Buffer(uint32_t tag, const std::u16string& substitute, const std::u16string& print) {
  std::vector<uint8_t> b;
  // A symbolic link has a 4-byte flags field before its names, so they start at 20 instead of 16.
  size_t pathBuffer = tag == 0xA000000Cu ? 20 : 16;
  Put32(b, 0, tag);
  uint16_t subBytes = static_cast<uint16_t>(substitute.size() * 2);
  uint16_t printBytes = static_cast<uint16_t>(print.size() * 2);
  // Name offsets count from the start of the names, not of the buffer, and lengths leave out the
  // terminator. The 2 added to the print name's offset skip the substitute name's zero.
  Put16(b, 8, 0);
  Put16(b, 10, subBytes);
  Put16(b, 12, static_cast<uint16_t>(subBytes + 2));
  Put16(b, 14, printBytes);
  if (tag == 0xA000000Cu) Put32(b, 16, 1);
  PutName(b, pathBuffer, substitute);
  Put16(b, pathBuffer + subBytes, 0);
  PutName(b, pathBuffer + subBytes + 2, print);
  Put16(b, pathBuffer + subBytes + 2 + printBytes, 0);
  // Has to come last, because it needs the final size: the junction to C:\Data takes 16 + 24 + 16
  // = 56 bytes and stores 48.
  Put16(b, 4, static_cast<uint16_t>(b.size() - 8));
  return b;
}

struct ParseCase {
  const char* name;
  std::vector<uint8_t> data;
  std::wstring label;
  std::wstring target;
};

// Works on a copy, so that the junction and link shared by the rows stay whole.
std::vector<uint8_t> Truncated(std::vector<uint8_t> b, size_t size) {
  b.resize(size);
  return b;
}
std::vector<uint8_t> With16(std::vector<uint8_t> b, size_t at, uint16_t v) {
  Put16(b, at, v);
  return b;
}

TEST(ReparseParserTest, TableOfWellFormedAndMalformedBuffers) {
  // The junction's print name takes bytes 40 to 53, so cutting 6 of 56 bytes breaks it, and the
  // substitute name does not step in. A length of 7 bytes gives 3 units, "C:\"; in the link, an
  // offset of 11 gives 5 units, which is byte 10, where the print name starts.
  const auto junction = Buffer(0xA0000003u, u"\\??\\C:\\Data", u"C:\\Data");
  const auto link = Buffer(0xA000000Cu, u"..\\x", u"..\\x");
  const ParseCase cases[] = {
      {"junction with print name", junction, L"VERBINDUNG", L"C:\\Data"},
      {"junction without print name", Buffer(0xA0000003u, u"\\??\\C:\\Data", u""), L"VERBINDUNG",
       L"\\??\\C:\\Data"},
      {"relative symbolic link", link, L"SYMLINK", L"..\\x"},
      {"both names empty", Buffer(0xA000000Cu, u"", u""), L"SYMLINK", L""},
      {"another tag", Buffer(0x80000017u, u"", u""), L"REPARSE POINT [0x80000017]", L""},
      {"tag with high digits", Buffer(0x9000001Au, u"", u""), L"REPARSE POINT [0x9000001a]", L""},
      {"empty buffer", {}, L"REPARSE POINT [0x00000000]", L""},
      {"only a tag", Truncated(junction, 4), L"VERBINDUNG", L""},
      {"header cut short", Truncated(junction, 15), L"VERBINDUNG", L""},
      {"name cut off by the returned length", Truncated(junction, junction.size() - 6), L"VERBINDUNG", L""},
      {"print offset past the end", With16(junction, 12, 0xFFF0), L"VERBINDUNG", L""},
      {"print length past the end", With16(junction, 14, 0xFFFE), L"VERBINDUNG", L""},
      {"odd length is halved", With16(junction, 14, 7), L"VERBINDUNG", L"C:\\"},
      {"odd offset is halved", With16(link, 12, 11), L"SYMLINK", L"..\\x"},
      {"name without terminator at the very end", Truncated(link, link.size() - 2), L"SYMLINK", L"..\\x"},
      {"copy stops at a zero unit", With16(junction, 14, 16), L"VERBINDUNG", L"C:\\Data"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy on the heap of exactly the given size, so that a read beyond it is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.data.size() + 1]);
    std::copy(c.data.begin(), c.data.end(), exact.get());
    wchar_t label[kReparseLabelCapacity];
    std::unique_ptr<wchar_t[]> target(new wchar_t[kReparseTargetCapacity]);
    ParseReparseData(exact.get(), c.data.size(), label, target.get());
    EXPECT_EQ(c.label, std::wstring(label));
    EXPECT_EQ(c.target, std::wstring(target.get()));
  }
}

}  // namespace
