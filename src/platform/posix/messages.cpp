// System message texts: the C library's message for the errno behind a code, in
// the language the environment asks for, or a German text of our own.
#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <string>

#include "error_mapping.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

// The locale of the environment, made once and never installed, so the
// process keeps its "C" conventions. Falls back to "C" messages when the
// environment names a locale that is not installed.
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

std::wstring SystemMessage(int error) {
  const locale_t locale = MessageLocale();
  if (locale != static_cast<locale_t>(0)) return DecodeFromLocale(strerror_l(error, locale), locale);
  char scratch[256];
  return DecodeUtf8(std::string(strerror_r(error, scratch, sizeof scratch)));
}

// Texts for codes that no errno stands behind.
const wchar_t* OwnMessage(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return L"Der Vorgang wurde ohne Fehler beendet.";
    case ERROR_INVALID_FUNCTION:
      return L"Die Funktion ist ungültig.";
    case ERROR_NO_MORE_FILES:
      return L"Es sind keine weiteren Dateien vorhanden.";
    case ERROR_NOT_READY:
      return L"Das Gerät ist nicht bereit.";
    case ERROR_GEN_FAILURE:
      return L"Ein an das System angeschlossenes Gerät funktioniert nicht.";
    case ERROR_SHARING_VIOLATION:
      return L"Die Datei wird von einem anderen Prozess verwendet.";
    case ERROR_HANDLE_EOF:
      return L"Das Dateiende wurde erreicht.";
    case ERROR_FILE_EXISTS:
      return L"Die Datei ist bereits vorhanden.";
    case ERROR_BROKEN_PIPE:
      return L"Die Pipe wurde beendet.";
    case ERROR_BUFFER_OVERFLOW:
      return L"Der Dateiname ist zu lang.";
    case ERROR_INSUFFICIENT_BUFFER:
      return L"Der Datenbereich für den Systemaufruf ist zu klein.";
    case ERROR_INVALID_NAME:
      return L"Die Syntax für den Dateinamen, Verzeichnisnamen oder die Datenträgerbezeichnung ist falsch.";
    case ERROR_MOD_NOT_FOUND:
      return L"Das angegebene Modul wurde nicht gefunden.";
    case ERROR_PROC_NOT_FOUND:
      return L"Die angegebene Prozedur wurde nicht gefunden.";
    case ERROR_DIRECTORY:
      return L"Der Verzeichnisname ist ungültig.";
    case ERROR_NOT_A_REPARSE_POINT:
      return L"Die Datei oder das Verzeichnis ist kein Analysepunkt.";
    default:
      return nullptr;
  }
}

std::wstring MessageText(DWORD code) {
  const int error = ErrnoFromErrorCode(code);
  std::wstring text;
  if (error != 0) {
    text = SystemMessage(error);
  } else if (const wchar_t* own = OwnMessage(code)) {
    text = own;
  } else {
    text = L"Systemfehler " + std::to_wstring(code) + L".";
  }
  // One line, whatever the library returned.
  for (wchar_t& c : text) {
    if (c == L'\n' || c == L'\r') c = L' ';
  }
  if (text.empty()) text = L"Systemfehler " + std::to_wstring(code) + L".";
  return text + L"\n";
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
  (void)source;
  (void)languageId;  // the language comes from the environment
  (void)arguments;   // the system texts have no inserts
  constexpr DWORD kAllocateBuffer = 0x00000100;  // would hand back a buffer of ours: not offered
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & kAllocateBuffer) != 0 || buffer == nullptr ||
      size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring text = MessageText(messageId);
  if (text.size() + 1 > size) {
    buffer[0] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return static_cast<DWORD>(text.size());
}
