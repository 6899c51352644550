// The system message texts: the C library's message for a code with an errno behind it, else our own line.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

#include "error_mapping.h"
#include "messages.h"
#include "posix_system_message.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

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

}  // namespace
