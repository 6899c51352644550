// UTF-8 names of the POSIX layer (text_codec): every byte kept, colons kept apart from stream separators.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "posix_text_values.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

// A byte below 0x80 decodes to itself. A single byte from 0x80 up is no complete sequence, so it
// becomes 0xDC00 plus its value: 0x80 gives 0xDC80 and 0xFF gives 0xDCFF. Valid UTF-8 cannot yield
// these values, which lets the encoder turn them back into one byte.
TEST(PosixTextCodec, EverySingleByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    // The length is given here and again to EncodeUtf8, so byte 0 counts as a character and does
    // not end the text.
    const std::string in(1, static_cast<char>(b));
    const std::wstring wide = DecodeUtf8(in);
    ASSERT_EQ(wide.size(), 1u) << b;
    const uint32_t expected = b < 0x80 ? static_cast<uint32_t>(b) : 0xDC00u + static_cast<uint32_t>(b);
    EXPECT_EQ(static_cast<uint32_t>(wide[0]), expected) << b;
    EXPECT_EQ(EncodeUtf8(wide.c_str(), wide.size()), in) << b;
  }
}

// Checks only the way there and back, for all 65536 pairs: valid sequences, overlong ones and
// leads followed by ASCII. The decoded values themselves are checked in the table test.
TEST(PosixTextCodec, EveryTwoByteStringRoundTrips) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string in = Bytes({a, b});
      const std::wstring wide = DecodeUtf8(in);
      ASSERT_EQ(EncodeUtf8(wide.c_str(), wide.size()), in) << a << " " << b;
    }
  }
}

TEST(PosixTextCodec, RandomByteStringsRoundTrip) {
  // The fixed seed makes a failing round come up again on the next run with the same library.
  std::mt19937 random(20240611);
  // Bytes drawn mostly from the interesting high range, so that near-valid sequences are common.
  std::uniform_int_distribution<int> byte(0, 255), high(0x80, 0xF7), length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const int n = length(random);
    // Indexes 0, 3, 6 and so on take any byte; those between take 0x80 to 0xF7, the continuation
    // bytes and leads. A length of 0 tests the empty string.
    for (int i = 0; i < n; ++i) in.push_back(static_cast<char>(i % 3 == 0 ? byte(random) : high(random)));
    const std::wstring wide = DecodeUtf8(in);
    ASSERT_EQ(EncodeUtf8(wide.c_str(), wide.size()), in);
  }
}

TEST(PosixTextCodec, DecodesTableOfValidAndInvalidSequences) {
  struct Row {
    const char* what;
    std::string in;
    std::wstring out;
  };
  // Each byte of an invalid sequence is escaped by itself, so nothing is lost or merged. Decoding
  // resumes at the first byte that does not fit: in F0 9F C3 A9 the first two are escaped and C3
  // A9 still gives 0xE9. ED B2 80 must not decode to 0xDC80, since that is the escape for the byte
  // 80 and would encode to one byte instead of three.
  const std::vector<Row> rows = {
      {"ascii", "Abc", L"Abc"},
      {"embedded nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"two bytes", Bytes({0xC3, 0xA9}), Wide({0xE9})},
      {"three bytes", Bytes({0xE2, 0x82, 0xAC}), Wide({0x20AC})},
      {"four bytes", Bytes({0xF0, 0x9F, 0x98, 0x80}), Wide({0x1F600})},
      {"largest value", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), Wide({0x10FFFF})},
      {"last before surrogates", Bytes({0xED, 0x9F, 0xBF}), Wide({0xD7FF})},
      {"U+FFFF", Bytes({0xEF, 0xBF, 0xBF}), Wide({0xFFFF})},
      {"overlong slash", Bytes({0xC0, 0xAF}), Wide({0xDCC0, 0xDCAF})},
      {"overlong C1", Bytes({0xC1, 0xBF}), Wide({0xDCC1, 0xDCBF})},
      {"overlong three", Bytes({0xE0, 0x80, 0xAF}), Wide({0xDCE0, 0xDC80, 0xDCAF})},
      {"overlong four", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), Wide({0xDCF0, 0xDC8F, 0xDCBF, 0xDCBF})},
      {"encoded surrogate", Bytes({0xED, 0xA0, 0x80}), Wide({0xDCED, 0xDCA0, 0xDC80})},
      {"encoded low surrogate", Bytes({0xED, 0xB2, 0x80}), Wide({0xDCED, 0xDCB2, 0xDC80})},
      {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), Wide({0xDCF4, 0xDC90, 0xDC80, 0xDC80})},
      {"lead F5", Bytes({0xF5, 0x80, 0x80, 0x80}), Wide({0xDCF5, 0xDC80, 0xDC80, 0xDC80})},
      {"lone continuation", Bytes({0x80}), Wide({0xDC80})},
      {"truncated at end", Bytes({0xE2, 0x82}), Wide({0xDCE2, 0xDC82})},
      {"truncated before ascii", Bytes({0xE2, 0x82, 'A'}), Wide({0xDCE2, 0xDC82, 'A'})},
      {"truncated before valid", Bytes({0xF0, 0x9F, 0xC3, 0xA9}), Wide({0xDCF0, 0xDC9F, 0xE9})},
      {"lead alone at end", Bytes({'x', 0xC3}), Wide({'x', 0xDCC3})},
      {"FF and FE", Bytes({0xFF, 0xFE}), Wide({0xDCFF, 0xDCFE})},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DecodeUtf8(row.in), row.out) << row.what;
    // Encodes the expected text, not the decoder's result, so that errors in the two directions
    // cannot cancel out.
    EXPECT_EQ(EncodeUtf8(row.out.c_str(), row.out.size()), row.in) << row.what;
  }
}

// A name's ':' differs from the stream separator in wide text and is the byte ':' again
// when encoded; everything else decodes as DecodeUtf8 does.
TEST(PosixTextCodec, NamesKeepTheirColonsApartFromStreamSeparators) {
  struct Row {
    std::string in;
    std::wstring out;
  };
  // The escaped colon follows the same scheme as the invalid bytes: 0xDC00 + 0x3A is 0xDC3A.
  // Slashes stay as they are.
  const std::vector<Row> rows = {
      {"g:s:$DATA", Wide({'g', 0xDC3A, 's', 0xDC3A, '$', 'D', 'A', 'T', 'A'})},
      {"/x:y/a", Wide({'/', 'x', 0xDC3A, 'y', '/', 'a'})},
      {Bytes({':', 0xFF, 0xC3, 0xA4, ':'}), Wide({0xDC3A, 0xDCFF, 0xE4, 0xDC3A})},
      {"plain", L"plain"},
      {"", L""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DecodeName(row.in), row.out) << row.in;
    EXPECT_EQ(EncodeUtf8(row.out.c_str(), row.out.size()), row.in) << row.in;
    // DecodeUtf8 must leave a plain ':' so that only DecodeName marks a colon as part of a name.
    EXPECT_EQ(DecodeUtf8(row.in).find(static_cast<wchar_t>(0xDC3A)), std::wstring::npos) << row.in;
  }
  // The same escape for text that is already wide, with neighbouring and trailing colons included.
  EXPECT_EQ(EscapeNameColons(L"a:b::"), Wide({'a', 0xDC3A, 'b', 0xDC3A, 0xDC3A}));
  // Printed, a name's colon is the byte ':' as before.
  const std::wstring line = L"*** " + DecodeName("/t/a:b") + L": x\n";
  // Four bytes for each wide character and one for the terminator are enough for any text.
  std::vector<char> out(line.size() * 4 + 1);
  const int size = static_cast<int>(out.size());
  ASSERT_NE(WideCharToMultiByte(CP_OEMCP, 0, line.c_str(), -1, out.data(), size, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(out.data()), "*** /t/a:b: x\n");
}

TEST(PosixTextCodec, EncodesUnencodableValuesAsQuestionMark) {
  struct Row {
    uint32_t in;
    std::string out;
  };
  // The rows sit on both sides of each limit: 0x7FF is the last value of two bytes and 0x800 the
  // first of three. Among the low surrogates only 0xDC3A and 0xDC80 to 0xDCFF stand for a byte;
  // their neighbours 0xDC39, 0xDC3B, 0xDC7F and 0xDD00 give '?'.
  const std::vector<Row> rows = {
      {0x7FF, Bytes({0xDF, 0xBF})},        {0x800, Bytes({0xE0, 0xA0, 0x80})},
      {0xD800, "?"},                       {0xDBFF, "?"},
      {0xDC00, "?"},                       {0xDC7F, "?"},
      {0xDC39, "?"},                       {0xDC3A, ":"},  // a name's own colon
      {0xDC3B, "?"},                       {0xDC2F, "?"},
      {0xDC80, Bytes({0x80})},             {0xDCFF, Bytes({0xFF})},
      {0xDD00, "?"},                       {0xDFFF, "?"},
      {0x10000, Bytes({0xF0, 0x90, 0x80, 0x80})}, {0x110000, "?"},
      {0xFFFFFFFF, "?"},
  };
  for (const Row& row : rows) {
    // Needs a 32-bit wchar_t, or 0x110000 would be cut to 0. Where wchar_t is signed, 0xFFFFFFFF
    // arrives as -1 and must still count as out of range.
    const wchar_t c = static_cast<wchar_t>(row.in);
    EXPECT_EQ(EncodeUtf8(&c, 1), row.out) << std::hex << row.in;
  }
  EXPECT_EQ(EncodeUtf8(nullptr), "");
}

}  // namespace
