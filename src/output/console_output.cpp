#include "output/console_output.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

#include "text_format.h"

namespace {

constexpr DWORD kMessageCapacity = 256;
constexpr size_t kShortFormCapacity = 20;

const wchar_t* const kDigitTexts[10] = {L"0", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"9"};

// The first failed write to standard output and the system's code for it. Output that fails
// once is incomplete however much of the rest gets through.
bool reportWriteFailed = false;
DWORD reportWriteError = 0;

unsigned long long textsPrinted = 0;

void NoteReportWrite(bool written) {
  if (written || reportWriteFailed) return;
  reportWriteFailed = true;
  reportWriteError = LastRuntimeWriteError();
}

// On a double-byte OEM code page one character may take two bytes, in UTF-8 up to four:
// room for the most, so that one call converts. Always terminated, also when the conversion
// fails.
std::unique_ptr<char[]> ConvertForConsole(const wchar_t* text) {
  const size_t size = static_cast<size_t>(kMostNarrowBytesPerCharacter) * (wcslen(text) + 1);
  std::unique_ptr<char[]> narrow(new char[size]);
  if (WideCharToMultiByte(CP_OEMCP, 0, text, -1, narrow.get(), static_cast<int>(size), nullptr, nullptr) == 0) {
    narrow[0] = 0;
  }
  narrow[size - 1] = 0;
  return narrow;
}

// The console behind standard output or standard error, asked once: a redirected stream
// stays redirected for the whole run.
HANDLE ConsoleOf(FILE* stream) {
  static const HANDLE outputConsole = ConsoleOfStream(stdout);
  static const HANDLE errorConsole = ConsoleOfStream(stderr);
  return stream == stdout ? outputConsole : stream == stderr ? errorConsole : nullptr;
}

// A console gets the text as Unicode, anything else in the console's OEM code page. The
// result is that of the print: negative when the text could not be written.
int WriteText(FILE* stream, const wchar_t* text) {
  const HANDLE console = ConsoleOf(stream);
  if (console != nullptr) {
    // What the runtime holds comes first.
    if (fflush(stream) != 0) return -1;
    const size_t length = wcslen(text);
    return WriteConsoleText(console, text, length) ? static_cast<int>(length) : -1;
  }
  std::unique_ptr<char[]> narrow = ConvertForConsole(text);
  return fprintf(stream, "%s", narrow.get());
}

// Whether what goes to the stream reaches a terminal, which shows names escaped: asked
// once per stream, as it stays the same for the run.
bool ShownOnTerminal(FILE* stream) {
  static const bool output = StreamIsTerminal(stdout);
  static const bool error = StreamIsTerminal(stderr);
  return stream == stdout ? output : error;
}

// The text of a format, its %s arguments shown as showArgument has them (null: as they are).
std::wstring FormatShown(const wchar_t* format, va_list args, ArgumentShown showArgument) {
  va_list measure;
  va_copy(measure, args);
  const size_t length = FormatWideText(nullptr, 0, format, measure, nullptr, showArgument);
  va_end(measure);
  std::wstring line(length, L'\0');
  FormatWideText(&line[0], length + 1, format, args, nullptr, showArgument);
  return line;
}

// A line for the stream: its arguments escaped where the stream reaches a terminal.
std::wstring FormatFor(FILE* stream, const wchar_t* format, va_list args) {
  return FormatShown(format, args, ShownOnTerminal(stream) ? EscapeControlCharacters : nullptr);
}

// The system's text for a code, ending with one "\n"; a text of ours when it has none.
std::wstring SystemMessage(DWORD code) {
  wchar_t message[kMessageCapacity];
  message[0] = 0;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                message, kMessageCapacity - 1, nullptr);
  // No text for this code, or it did not fit: the line must still end.
  if (length == 0) return FormatLine(L"Systemfehler %lu.\n", code);
  // Windows ends its texts with "\r\n", to which a stream in text mode would add another "\r".
  std::wstring text(message);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return text + L"\n";
}

// Digits of a size with "." between groups of three.
int WriteDotted(ULONGLONG magnitude, wchar_t* out) {
  constexpr size_t kCapacity = 28;
  size_t length = 0;
  auto append = [&](const wchar_t* piece) {
    if (length + 1 < kCapacity) out[length++] = piece[0];
  };
  out[0] = 0;
  if (magnitude == 0) {
    wcscpy(out, L"0");
    return 1;
  }
  int count = 0;
  while (magnitude != 0) {
    if (count > 0 && count % 3 == 0) append(L".");
    append(kDigitTexts[magnitude % 10]);
    magnitude /= 10;
    ++count;
  }
  out[length] = 0;
  for (size_t i = 0, j = length - 1; i < j; ++i, --j) {
    wchar_t swap = out[i];
    out[i] = out[j];
    out[j] = swap;
  }
  return count;
}

// Where the figure of a short form ends: after its last digit.
size_t FigureEnd(const wchar_t* text) {
  size_t end = 0;
  for (size_t i = 0; text[i] != 0; ++i) {
    if (text[i] >= L'0' && text[i] <= L'9') end = i + 1;
  }
  return end;
}

}  // namespace

int PrintConsole(const wchar_t* text) {
  ++textsPrinted;
  int result = WriteText(stdout, text);
  NoteReportWrite(result >= 0);
  return result;
}

int PrintPrompt(const char* text) {
  ++textsPrinted;
  // Whatever the report holds so far comes first, where both go to the same console.
  NoteReportWrite(fflush(stdout) == 0);
  if (FILE* console = OpenConsoleDevice()) {
    const int result = fputs(text, console) >= 0 ? static_cast<int>(strlen(text)) : -1;
    fclose(console);
    return result;
  }
  int result = printf("%s", text);
  NoteReportWrite(result >= 0);
  NoteReportWrite(fflush(stdout) == 0);
  return result;
}

int PrintError(const wchar_t* text) {
  NoteReportWrite(fflush(stdout) == 0);
  ++textsPrinted;
  int result = WriteText(stderr, text);
  fflush(stderr);
  return result;
}

int ReportSystemError(const wchar_t* path, DWORD code) {
  // The path is shown as a terminal shows names; the message, with its line end, as it is.
  const std::wstring shown = ShownOnTerminal(stderr) ? EscapeControlCharacters(path, wcslen(path)) : path;
  return PrintError((L"*** " + shown + L": " + SystemMessage(code)).c_str());
}

unsigned long long TextsPrinted() { return textsPrinted; }

std::wstring FormatLine(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring line = FormatFor(stdout, format, args);
  va_end(args);
  return line;
}

std::wstring FormatErrorLine(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring line = FormatFor(stderr, format, args);
  va_end(args);
  return line;
}

std::wstring EscapeControlCharacters(const wchar_t* text, size_t length) {
  std::wstring shown;
  shown.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const wchar_t c = text[i];
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (!control) {
      shown.push_back(c);
      continue;
    }
    const wchar_t* named = nullptr;
    switch (c) {
      case L'\a': named = L"\\a"; break;
      case L'\b': named = L"\\b"; break;
      case L'\t': named = L"\\t"; break;
      case L'\n': named = L"\\n"; break;
      case L'\v': named = L"\\v"; break;
      case L'\f': named = L"\\f"; break;
      case L'\r': named = L"\\r"; break;
      default: break;
    }
    if (named != nullptr) {
      shown += named;
      continue;
    }
    // Octal, byte by byte as UTF-8 holds the character: \033 for ESC, \302\233 for CSI.
    unsigned char bytes[2];
    size_t count = 0;
    if (c < 0x80) {
      bytes[count++] = static_cast<unsigned char>(c);
    } else {
      bytes[count++] = static_cast<unsigned char>(0xC0 | (c >> 6));
      bytes[count++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    for (size_t b = 0; b < count; ++b) {
      const wchar_t digits[5] = {L'\\', static_cast<wchar_t>(L'0' + (bytes[b] >> 6)),
                                 static_cast<wchar_t>(L'0' + ((bytes[b] >> 3) & 7)),
                                 static_cast<wchar_t>(L'0' + (bytes[b] & 7)), 0};
      shown += digits;
    }
  }
  return shown;
}

int FormatDottedSize(ULONGLONG value, wchar_t* out) {
  if (out == nullptr) return 0;
  return WriteDotted(value, out);
}

// StrFormatByteSizeW takes a signed value and so cannot show 2^63 bytes or more. Such a size
// lies between 8 and 16 EB, and its figure in EB is the figure that the function shows for
// size / 1024 in PB (the same scaling, the same cut); the unit is the one it gives an EB value.
void FormatShortSize(ULONGLONG value, wchar_t* out) {
  if (value <= static_cast<ULONGLONG>(LLONG_MAX)) {
    StrFormatByteSizeW(static_cast<LONGLONG>(value), out, kShortFormCapacity);
    return;
  }
  wchar_t figure[kShortFormCapacity];
  wchar_t unit[kShortFormCapacity];
  StrFormatByteSizeW(static_cast<LONGLONG>(value >> 10), figure, kShortFormCapacity);
  StrFormatByteSizeW(LONGLONG{1} << 62, unit, kShortFormCapacity);
  // The figure of the first text, then what follows the figure of the second.
  size_t length = FigureEnd(figure);
  wmemcpy(out, figure, length);
  for (const wchar_t* p = unit + FigureEnd(unit); *p != 0 && length + 1 < kShortFormCapacity; ++p) out[length++] = *p;
  out[length] = 0;
}

void FormatSizePair(ULONGLONG value, SizePair* pair) {
  FormatShortSize(value, pair->shortForm);
  FormatDottedSize(value, pair->dotted);
}

bool FinishReport() {
  NoteReportWrite(fflush(stdout) == 0);
  NoteReportWrite(ferror(stdout) == 0);
  if (!reportWriteFailed) return true;
  const std::wstring reason = reportWriteError != 0 ? L": " + SystemMessage(reportWriteError) : L".\n";
  PrintError((L"*** Fehler: Der Bericht konnte nicht vollständig geschrieben werden" + reason).c_str());
  return false;
}
