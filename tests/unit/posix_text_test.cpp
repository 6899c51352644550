// Text pieces of the POSIX layer: codec, errors, messages, formatting, sizes, case.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "error_mapping.h"
#include "messages.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::wstring Wide(std::initializer_list<uint32_t> values) {
  std::wstring s;
  for (uint32_t v : values) s.push_back(static_cast<wchar_t>(v));
  return s;
}

// ---- codec ----

TEST(PosixTextCodec, EverySingleByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::wstring wide = DecodeUtf8(in);
    ASSERT_EQ(wide.size(), 1u) << b;
    const uint32_t expected = b < 0x80 ? static_cast<uint32_t>(b) : 0xDC00u + static_cast<uint32_t>(b);
    EXPECT_EQ(static_cast<uint32_t>(wide[0]), expected) << b;
    EXPECT_EQ(EncodeUtf8(wide.c_str(), wide.size()), in) << b;
  }
}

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
  std::mt19937 random(20240611);
  // Bytes drawn mostly from the interesting high range, so that near-valid sequences are common.
  std::uniform_int_distribution<int> byte(0, 255), high(0x80, 0xF7), length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const int n = length(random);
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
    EXPECT_EQ(DecodeUtf8(row.in).find(static_cast<wchar_t>(0xDC3A)), std::wstring::npos) << row.in;
  }
  EXPECT_EQ(EscapeNameColons(L"a:b::"), Wide({'a', 0xDC3A, 'b', 0xDC3A, 0xDC3A}));
  // Printed, a name's colon is the byte ':' as before.
  const std::wstring line = L"*** " + DecodeName("/t/a:b") + L": x\n";
  std::vector<char> out(line.size() * 4 + 1);
  ASSERT_TRUE(CharToOemW(line.c_str(), out.data()));
  EXPECT_EQ(std::string(out.data()), "*** /t/a:b: x\n");
}

TEST(PosixTextCodec, EncodesUnencodableValuesAsQuestionMark) {
  struct Row {
    uint32_t in;
    std::string out;
  };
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
    const wchar_t c = static_cast<wchar_t>(row.in);
    EXPECT_EQ(EncodeUtf8(&c, 1), row.out) << std::hex << row.in;
  }
  EXPECT_EQ(EncodeUtf8(nullptr), "");
}

// ---- errors ----

TEST(PosixErrors, TableMapsErrnoValues) {
  struct Row {
    int error;
    bool folder;
    DWORD code;
  };
  const std::vector<Row> rows = {
      {ENOENT, false, 2},     {ENOENT, true, 3},   {ENOTDIR, false, 3},      {EACCES, false, 5},
      {EPERM, false, 5},      {EBADF, false, 6},   {ENOMEM, false, 8},       {EROFS, false, 19},
      {EBUSY, false, 170},    {ENOTSUP, false, 50}, {EOPNOTSUPP, false, 50}, {ENAMETOOLONG, true, 206},
      {ELOOP, false, 1921},   {EIO, false, 1117},  {ENOSPC, false, 112},     {EEXIST, false, 183},
      {EINVAL, false, 87},    {ENOTEMPTY, false, 145}, {EMFILE, false, 4},   {ENFILE, false, 4},
      {E2BIG, false, 234},    {ERANGE, false, 234}, {ENODATA, false, 31},    {EXDEV, false, 31},
      {0, false, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(ErrorCodeFromErrno(row.error, row.folder), row.code) << row.error;
}

TEST(PosixErrors, ReverseLookupGivesTheTellingErrno) {
  EXPECT_EQ(ErrnoFromErrorCode(2), ENOENT);
  EXPECT_EQ(ErrnoFromErrorCode(3), ENOENT);
  EXPECT_EQ(ErrnoFromErrorCode(5), EACCES);
  EXPECT_EQ(ErrnoFromErrorCode(206), ENAMETOOLONG);
  EXPECT_EQ(ErrnoFromErrorCode(4390), 0);
  EXPECT_EQ(ErrnoFromErrorCode(18), 0);
  EXPECT_EQ(ErrnoFromErrorCode(38), 0);
  // An unknown errno is remembered behind ERROR_GEN_FAILURE.
  EXPECT_EQ(ErrorCodeFromErrno(EXDEV), 31u);
  EXPECT_EQ(ErrnoFromErrorCode(31), EXDEV);
}

TEST(PosixErrors, LastErrorIsPerThreadAndSetFromErrno) {
  SetLastError(5);
  DWORD seenByOther = 99;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(7);
  });
  other.join();
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(GetLastError(), 5u);
  errno = ENAMETOOLONG;
  EXPECT_EQ(SetLastErrorFromErrno(), 206u);
  EXPECT_EQ(GetLastError(), 206u);
  errno = ENOENT;
  SetLastErrorFromErrno(true);
  EXPECT_EQ(GetLastError(), 3u);
}

// ---- messages ----

std::wstring Message(DWORD code, DWORD size = 256) {
  std::vector<wchar_t> buffer(size + 1, L'#');
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                 buffer.data(), size, nullptr);
  EXPECT_EQ(n, std::wcslen(buffer.data())) << code;
  return std::wstring(buffer.data(), n);
}

void ExpectOneLine(const std::wstring& text) {
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), L'\n');
  EXPECT_EQ(text.find(L'\n'), text.size() - 1);
  EXPECT_EQ(text.find(L'\r'), std::wstring::npos);
}

std::wstring LibraryMessage(int error) {
  locale_t locale = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string text = strerror_l(error, locale);
  freelocale(locale);
  return DecodeUtf8(text);
}

TEST(PosixMessages, ErrnoCodesGiveTheLibraryMessage) {
  const std::string processLocale = std::setlocale(LC_ALL, nullptr);
  for (DWORD code : {2u, 3u, 5u, 206u}) {
    const std::wstring text = Message(code);
    ExpectOneLine(text);
    EXPECT_EQ(text, LibraryMessage(ErrnoFromErrorCode(code)) + L"\n") << code;
  }
  EXPECT_NE(Message(2), Message(5));
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), processLocale);  // never changed
}

TEST(PosixMessages, CodesWithoutErrnoGiveOurOwnLine) {
  for (DWORD code : {0u, 1u, 18u, 21u, 32u, 38u, 122u, 126u, 127u, 4390u, 987654u}) ExpectOneLine(Message(code));
  EXPECT_NE(Message(18), Message(38));
}

// A locale made for a test, freed at its end; null when it is not installed.
class MadeLocale {
 public:
  explicit MadeLocale(const char* name) : locale_(newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0))) {}
  ~MadeLocale() {
    if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
  }
  MadeLocale(const MadeLocale&) = delete;
  MadeLocale& operator=(const MadeLocale&) = delete;
  locale_t get() const { return locale_; }

 private:
  locale_t locale_;
};

std::wstring LibraryMessageIn(int error, locale_t locale) { return DecodeUtf8(std::string(strerror_l(error, locale))); }

// The German locale is made by scripts/install-deps --test; elsewhere the German cases are skipped.
TEST(PosixMessages, AllSystemTextsInTheLanguageOfTheCLibrary) {
  struct Case {
    const char* locale;
    bool german;
  };
  // LANGUAGE, which the library reads before the locale, is the test environment's; the
  // library keeps a translation once looked up, so it is not changed here.
  if (std::getenv("LANGUAGE") != nullptr) GTEST_SKIP() << "LANGUAGE is set";
  const Case cases[] = {{"C", false}, {"C.UTF-8", false}, {"de_DE.UTF-8", true}};
  const MadeLocale untranslated("C");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const MadeLocale made(c.locale);
    if (made.get() == static_cast<locale_t>(0)) {
      if (std::getenv("CI") != nullptr) ADD_FAILURE() << "locale " << c.locale << " is not installed";
      continue;
    }
    const std::wstring library = LibraryMessageIn(EACCES, made.get());
    // The library's own text for an errno-backed code, in the case's language.
    EXPECT_EQ(SystemMessageText(ERROR_ACCESS_DENIED, made.get()), library + L"\n");
    EXPECT_EQ(library != LibraryMessageIn(EACCES, untranslated.get()), c.german);
    if (c.german) {
      EXPECT_EQ(SystemMessageText(4390, made.get()), L"Die Datei oder das Verzeichnis ist kein Analysepunkt.\n");
      EXPECT_EQ(SystemMessageText(18, made.get()), L"Es sind keine weiteren Dateien vorhanden.\n");
      EXPECT_EQ(SystemMessageText(38, made.get()), L"Das Dateiende wurde erreicht.\n");
      EXPECT_EQ(SystemMessageText(987654, made.get()), L"Systemfehler 987654.\n");
    } else {
      EXPECT_EQ(SystemMessageText(4390, made.get()), L"The file or folder is not a reparse point.\n");
      EXPECT_EQ(SystemMessageText(18, made.get()), L"There are no more files.\n");
      EXPECT_EQ(SystemMessageText(38, made.get()), L"The end of the file was reached.\n");
      EXPECT_EQ(SystemMessageText(987654, made.get()), L"System error 987654.\n");
    }
  }
}

TEST(PosixMessages, GeneralFailureNamesTheRealCauseWhenKnown) {
  ASSERT_EQ(ErrorCodeFromErrno(EXDEV), 31u);
  EXPECT_EQ(Message(31), LibraryMessage(EXDEV) + L"\n");
}

TEST(PosixMessages, TooSmallBufferGivesEmptyTextAndZero) {
  wchar_t buffer[8];
  std::wmemset(buffer, L'#', 8);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 4390, 0, buffer, 7, nullptr), 0u);
  EXPECT_EQ(buffer[0], L'\0');
  EXPECT_EQ(buffer[7], L'#');
  // Exactly enough room: text plus terminator.
  const std::wstring full = Message(38);
  std::vector<wchar_t> exact(full.size() + 2, L'#');
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 38, 0, exact.data(),
                           static_cast<DWORD>(full.size() + 1), nullptr),
            full.size());
  EXPECT_EQ(exact[full.size() + 1], L'#');
  EXPECT_EQ(FormatMessageW(0, nullptr, 2, 0, buffer, 8, nullptr), 0u);
}

// ---- WideCharToMultiByte ----

TEST(PosixWideToMultiByte, MeasuresThenConvertsToUtf8WithTheTerminator) {
  const std::wstring text = Wide({L'G', 0xF6, 0xDF, L'e', 0x65E5, 0x1F600, 0xDCFF});
  const std::string bytes = "G\xC3\xB6\xC3\x9F" "e\xE6\x97\xA5\xF0\x9F\x98\x80\xFF";
  for (UINT codePage : {static_cast<UINT>(CP_OEMCP), static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
    const int needed = WideCharToMultiByte(codePage, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(needed, static_cast<int>(bytes.size() + 1));
    std::vector<char> out(static_cast<size_t>(needed) + 1, '#');
    BOOL usedDefault = TRUE;
    EXPECT_EQ(WideCharToMultiByte(codePage, 0, text.c_str(), -1, out.data(), needed, nullptr, &usedDefault), needed);
    EXPECT_EQ(std::string(out.data()), bytes);
    EXPECT_EQ(out[static_cast<size_t>(needed)], '#');
    EXPECT_FALSE(usedDefault);
  }
  // A counted source has no terminator; a buffer one byte short gets nothing.
  char out[8] = "#######";
  EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, L"\u00e4x", 2, out, 8, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(out, 4), "\xC3\xA4x#");
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, L"\u00e4x", -1, out, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(WideCharToMultiByte(932, 0, L"x", -1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- wsprintfW ----

std::wstring Fmt(const wchar_t* format, ...) {
  static std::vector<wchar_t> buffer(200000);
  std::fill(buffer.begin(), buffer.end(), L'#');
  va_list args;
  va_start(args, format);
  const int n = wvsprintfW(buffer.data(), format, args);
  va_end(args);
  EXPECT_EQ(static_cast<size_t>(n), std::wcslen(buffer.data())) << format;
  EXPECT_EQ(buffer[static_cast<size_t>(n) + 1], L'#') << format;  // nothing written past the terminator
  return std::wstring(buffer.data(), static_cast<size_t>(n));
}

TEST(PosixFormat, ConversionsHaveWindowsMeaning) {
  const wchar_t unterminated[3] = {L'x', L'y', L'z'};
  const wchar_t* nullText = nullptr;
  struct Row {
    std::wstring got;
    std::wstring want;
  };
  const std::vector<Row> rows = {
      {Fmt(L"*** %s: %s", L"/tmp/ä", L"Fehler\n"), L"*** /tmp/ä: Fehler\n"},
      {Fmt(L"[%s]", nullText), L"[(null)]"},
      {Fmt(L"[%-5s]", L"ab"), L"[ab   ]"},
      {Fmt(L"[%5s]", L"ab"), L"[   ab]"},
      {Fmt(L"[%.2s]", L"abcdef"), L"[ab]"},
      {Fmt(L"[%.3s]", unterminated), L"[xyz]"},
      {Fmt(L"[%-8.3s]", L"abcdef"), L"[abc     ]"},
      {Fmt(L"%c\r", L'\\'), L"\\\r"},
      {Fmt(L"%c%c", L'ä', 0x1F600), Wide({0xE4, 0x1F600})},
      {Fmt(L"[%3c]", L'x'), L"[  x]"},
      {Fmt(L"%d %i", -42, 7), L"-42 7"},
      {Fmt(L"%d", INT32_MIN), L"-2147483648"},
      {Fmt(L"%u", 4294967295u), L"4294967295"},
      {Fmt(L"%x %X", 255u, 255u), L"ff FF"},
      {Fmt(L"%08lx", 0xABCDu), L"0000abcd"},
      {Fmt(L"%08lX", 0xA0000003u), L"A0000003"},
      {Fmt(L"%lu %ld", 4000000000u, -5), L"4000000000 -5"},
      {Fmt(L"[%05d]", -42), L"[-0042]"},
      {Fmt(L"[%-6d]", 42), L"[42    ]"},
      {Fmt(L"[%-06d]", 42), L"[42    ]"},
      {Fmt(L"[%6d]", 42), L"[    42]"},
      {Fmt(L"[%.5d]", 42), L"[00042]"},
      {Fmt(L"%#x", 255u), L"0xff"},
      {Fmt(L"%I64d", INT64_MIN), L"-9223372036854775808"},
      {Fmt(L"%I64u", UINT64_MAX), L"18446744073709551615"},
      {Fmt(L"%I64x", uint64_t{0x1122334455667788}), L"1122334455667788"},
      {Fmt(L"%I64u/%d", uint64_t{1} << 40, 3), L"1099511627776/3"},
      {Fmt(L"100%% sicher"), L"100% sicher"},
      {Fmt(L"%q %d", 5), L"%q 5"},
      {Fmt(L"ende %"), L"ende %"},
      {Fmt(L"%S", "\xC3\xA9\xFF"), Wide({0xE9, 0xDCFF})},
      {Fmt(L"%d Dateien, %d Ordner", 1, 2), L"1 Dateien, 2 Ordner"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want);
}

TEST(PosixFormat, HasNoLengthLimit) {
  const std::wstring path(40000, L'p');
  const std::wstring line = Fmt(L"*** %s: %s", path.c_str(), L"x\n");
  EXPECT_EQ(line, L"*** " + path + L": x\n");
  wchar_t small[32];
  EXPECT_EQ(wsprintfW(small, L"%s|%d", L"ab", 12), 5);
  EXPECT_STREQ(small, L"ab|12");
}

// ---- StrFormatByteSizeW ----

TEST(PosixByteSize, EveryRowOfTheTable) {
  struct Row {
    uint64_t bytes;
    const wchar_t* text;
  };
  const std::vector<Row> rows = {
      {0, L"0 Bytes"},
      {1000, L"1000 Bytes"},
      {1023, L"1023 Bytes"},
      {1024, L"1,00 KB"},
      {2047, L"1,99 KB"},
      {10239, L"9,99 KB"},
      {10240, L"10,0 KB"},
      {102399, L"99,9 KB"},
      {102400, L"100 KB"},
      {1023999, L"999 KB"},
      {1024000, L"0,97 MB"},
      {1048575, L"0,99 MB"},
      {1048576, L"1,00 MB"},
      {123456789, L"117 MB"},
      {uint64_t{1} << 30, L"1,00 GB"},
      {uint64_t{1} << 40, L"1,00 TB"},
      {uint64_t{1} << 50, L"1,00 PB"},
      {(uint64_t{1} << 63) - 1, L"7,99 EB"},
      // Beyond the table: sizes of 2^63 and more arrive as negative LONGLONG values.
      {uint64_t{1} << 63, L"8,00 EB"},
      {UINT64_MAX, L"15,9 EB"},
      {(uint64_t{1} << 60) - 1, L"0,99 EB"},
  };
  for (const Row& row : rows) {
    wchar_t buffer[21];
    std::wmemset(buffer, L'#', 21);
    EXPECT_EQ(StrFormatByteSizeW(static_cast<LONGLONG>(row.bytes), buffer, 20), buffer);
    EXPECT_STREQ(buffer, row.text) << row.bytes;
    EXPECT_EQ(buffer[20], L'#');
  }
}

TEST(PosixByteSize, SmallCapacityIsCutAndTerminated) {
  wchar_t buffer[8];
  std::wmemset(buffer, L'#', 8);
  EXPECT_EQ(StrFormatByteSizeW(1024, buffer, 4), buffer);
  EXPECT_STREQ(buffer, L"1,0");
  EXPECT_EQ(buffer[4], L'#');
  std::wmemset(buffer, L'#', 8);
  StrFormatByteSizeW(1024, buffer, 0);
  EXPECT_EQ(buffer[0], L'#');
}

// ---- CharLowerW and CharToOemW ----

TEST(PosixCase, LowersEuropeanLettersInPlace) {
  struct Row {
    std::wstring in;
    std::wstring out;
  };
  const std::vector<Row> rows = {
      {L"-LA", L"-la"},
      {L"S:3", L"s:3"},
      {L"ÄÖÜ ÀÉÎ Ñ Ø Þ", L"äöü àéî ñ ø þ"},
      {L"ß × ÷ ÿ", L"ß × ÷ ÿ"},
      {L"Ÿ", L"ÿ"},
      {L"ŁŚŻĆŃ ĞŠŽ Œ", L"łśżćń ğšž œ"},
      {L"ΑΒΓΩ Ά", L"αβγω ά"},
      {L"ДЖЯ ЁЇ", L"джя ёї"},
      {Wide({0xDCC4, 0xDCD6, 0xDC41, 'A'}), Wide({0xDCC4, 0xDCD6, 0xDC41, 'a'})},
  };
  for (const Row& row : rows) {
    std::vector<wchar_t> text(row.in.begin(), row.in.end());
    text.push_back(L'\0');
    EXPECT_EQ(CharLowerW(text.data()), text.data());
    EXPECT_EQ(std::wstring(text.data()), row.out);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(CharLowerW(reinterpret_cast<LPWSTR>(uintptr_t{L'Q'}))), uintptr_t{L'q'});
}

TEST(PosixCase, CharToOemWritesUtf8AndKeepsEscapedBytes) {
  const std::wstring text = Wide({'a', 0xE4, 0xDCFF, 0x1F600, 0xD800, '\n'});
  std::vector<char> out(text.size() * 4 + 1 + 4, '#');
  ASSERT_TRUE(CharToOemW(text.c_str(), out.data()));
  const std::string expected = Bytes({'a', 0xC3, 0xA4, 0xFF, 0xF0, 0x9F, 0x98, 0x80, '?', '\n'});
  EXPECT_EQ(std::string(out.data()), expected);
  EXPECT_EQ(out[expected.size() + 1], '#');
  // The worst case fills the caller's size exactly.
  const std::wstring widest(50, static_cast<wchar_t>(0x10FFFF));
  std::vector<char> full(widest.size() * 4 + 1);
  ASSERT_TRUE(CharToOemW(widest.c_str(), full.data()));
  EXPECT_EQ(std::strlen(full.data()), widest.size() * 4);
}

}  // namespace
