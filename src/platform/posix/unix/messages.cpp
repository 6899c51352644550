// System message texts: the C library's message for the errno behind a code, in
// the language the environment asks for, or a text of our own in the language the
// C library speaks there, so that all system texts are in one language.
#include "messages.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <string>

#include "error_mapping.h"
#include "text_codec.h"
#include "win32_posix.h"

locale_t MessageLocale() {
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0)) {
      locale_t base = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
      if (base != static_cast<locale_t>(0)) {
        made = newlocale(LC_MESSAGES_MASK | LC_CTYPE_MASK, "", base);
        if (made == static_cast<locale_t>(0)) made = base;
      }
    }
    return made;
  }();
  return locale;
}

namespace {

std::wstring DecodeFromLocale(const char* text, locale_t locale) {
  const size_t length = std::strlen(text);
  const char* codeset = locale != static_cast<locale_t>(0) ? nl_langinfo_l(CODESET, locale) : "";
  if (codeset != nullptr && (std::strcmp(codeset, "ISO-8859-1") == 0 || std::strcmp(codeset, "ISO-8859-15") == 0)) {
    std::wstring wide;
    for (size_t i = 0; i < length; ++i) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(text[i])));
    return wide;
  }
  return DecodeUtf8(text, length);  // UTF-8, and ASCII as its subset
}

std::wstring SystemMessage(int error, locale_t locale) {
  if (locale != static_cast<locale_t>(0)) return DecodeFromLocale(strerror_l(error, locale), locale);
  char scratch[256];
  return DecodeUtf8(std::string(strerror_r(error, scratch, sizeof scratch)));
}

// The language of the C library's messages in the locale. glibc translates them
// through gettext, which looks in LANGUAGE first (except in the "C" locale) and then
// in the locale's LC_MESSAGES; where no catalogue is installed, the texts stay English.
// We know English and German; any other language the library may speak gets English.
enum class Language { kEnglish, kGerman };

bool NamesGerman(const char* name) {
  return name != nullptr && name[0] == 'd' && name[1] == 'e' &&
         (name[2] == '\0' || name[2] == '_' || name[2] == '.' || name[2] == '@' || name[2] == ':');
}

Language LibraryLanguage(locale_t locale) {
  if (locale == static_cast<locale_t>(0)) return Language::kEnglish;
  static const locale_t untranslated = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (untranslated == static_cast<locale_t>(0)) return Language::kEnglish;
  // A library that leaves its messages as in "C" speaks English, whatever the locale is called.
  const std::string probe = strerror_l(EACCES, locale);
  if (probe == strerror_l(EACCES, untranslated)) return Language::kEnglish;
  const char* languages = std::getenv("LANGUAGE");
  const char* first = languages != nullptr && languages[0] != '\0'
                          ? languages
                          : nl_langinfo_l(_NL_LOCALE_NAME(LC_MESSAGES), locale);
  return NamesGerman(first) ? Language::kGerman : Language::kEnglish;
}

struct OwnText {
  DWORD code;
  const wchar_t* english;
  const wchar_t* german;
};

// Texts for codes that no errno stands behind.
constexpr OwnText kOwnTexts[] = {
    {ERROR_SUCCESS, L"No error occurred.", L"Der Vorgang wurde ohne Fehler beendet."},
    {ERROR_INVALID_FUNCTION, L"The function is not valid.", L"Die Funktion ist ungültig."},
    {ERROR_NO_MORE_FILES, L"There are no more files.", L"Es sind keine weiteren Dateien vorhanden."},
    {ERROR_NOT_READY, L"The device is not ready.", L"Das Gerät ist nicht bereit."},
    {ERROR_GEN_FAILURE, L"A device attached to the system does not work.",
     L"Ein an das System angeschlossenes Gerät funktioniert nicht."},
    {ERROR_SHARING_VIOLATION, L"The file is in use by another process.",
     L"Die Datei wird von einem anderen Prozess verwendet."},
    {ERROR_HANDLE_EOF, L"The end of the file was reached.", L"Das Dateiende wurde erreicht."},
    {ERROR_FILE_EXISTS, L"The file exists already.", L"Die Datei ist bereits vorhanden."},
    {ERROR_BROKEN_PIPE, L"The pipe was ended.", L"Die Pipe wurde beendet."},
    {ERROR_BUFFER_OVERFLOW, L"The file name is too long.", L"Der Dateiname ist zu lang."},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area given to the system call is too small.",
     L"Der Datenbereich für den Systemaufruf ist zu klein."},
    {ERROR_INVALID_NAME, L"The syntax of the file name, folder name or volume label is wrong.",
     L"Die Syntax für den Dateinamen, Verzeichnisnamen oder die Datenträgerbezeichnung ist falsch."},
    {ERROR_MOD_NOT_FOUND, L"The given module was not found.", L"Das angegebene Modul wurde nicht gefunden."},
    {ERROR_PROC_NOT_FOUND, L"The given procedure was not found.", L"Die angegebene Prozedur wurde nicht gefunden."},
    {ERROR_DIRECTORY, L"The folder name is not valid.", L"Der Verzeichnisname ist ungültig."},
    {ERROR_NOT_A_REPARSE_POINT, L"The file or folder is not a reparse point.",
     L"Die Datei oder das Verzeichnis ist kein Analysepunkt."},
};

std::wstring OwnMessage(DWORD code, Language language) {
  for (const OwnText& own : kOwnTexts) {
    if (own.code == code) return language == Language::kGerman ? own.german : own.english;
  }
  return (language == Language::kGerman ? L"Systemfehler " : L"System error ") + std::to_wstring(code) + L".";
}

}  // namespace

std::wstring SystemMessageText(DWORD code, locale_t locale) {
  const int error = ErrnoFromErrorCode(code);
  std::wstring text = error != 0 ? SystemMessage(error, locale) : OwnMessage(code, LibraryLanguage(locale));
  // One line, whatever the library returned.
  for (wchar_t& c : text) {
    if (c == L'\n' || c == L'\r') c = L' ';
  }
  if (text.empty()) text = OwnMessage(code, LibraryLanguage(locale));
  return text + L"\n";
}
