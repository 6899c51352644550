#include "app/console_output.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Room for the rest of an error line beside its path.
constexpr size_t kErrorLineExtra = 270;
constexpr DWORD kMessageCapacity = 256;

const wchar_t* const kDigitTexts[10] = {L"0", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"9"};

// Four bytes per wide character cover both a double-byte OEM code page (two bytes per
// UTF-16 unit) and UTF-8 (at most four bytes per UTF-32 unit).
std::unique_ptr<char[]> ConvertForConsole(const wchar_t* text) {
  std::unique_ptr<char[]> narrow(new char[wcslen(text) * 4 + 1]);
  CharToOemW(text, narrow.get());
  return narrow;
}

}  // namespace

int PrintConsole(const wchar_t* text) {
  std::unique_ptr<char[]> narrow = ConvertForConsole(text);
  return printf("%s", narrow.get());
}

int PrintError(const wchar_t* text) {
  std::unique_ptr<char[]> narrow = ConvertForConsole(text);
  fflush(stdout);
  int result = fprintf(stderr, "%s", narrow.get());
  fflush(stderr);
  return result;
}

int ReportSystemError(const wchar_t* path, DWORD code) {
  std::unique_ptr<wchar_t[]> line(new wchar_t[wcslen(path) + kErrorLineExtra]);
  wchar_t message[kMessageCapacity];
  message[0] = 0;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                message, kMessageCapacity - 1, nullptr);
  if (length == 0) {
    // No text for this code, or it did not fit: the line must still end.
    wsprintfW(message, L"Systemfehler %lu.\n", code);
  }
  wsprintfW(line.get(), L"*** %s: %s", path, message);
  return PrintError(line.get());
}

int FormatDottedNumber(LONGLONG value, wchar_t* out) {
  if (out == nullptr) return 0;
  constexpr size_t kCapacity = 28;
  const bool negative = value < 0;
  size_t length = 0;
  auto append = [&](const wchar_t* piece) {
    if (length + 1 < kCapacity) out[length++] = piece[0];
  };
  out[0] = 0;
  if (value == 0) {
    wcscpy(out, L"0");
    return 1;
  }
  int count = 0;
  LONGLONG remaining = value;
  while (remaining != 0) {
    if (count > 0 && count % 3 == 0) append(L".");
    int digit = static_cast<int>(remaining % 10);
    append(kDigitTexts[digit < 0 ? -digit : digit]);
    remaining /= 10;
    ++count;
  }
  if (negative) append(L"-");
  out[length] = 0;
  for (size_t i = 0, j = length - 1; i < j; ++i, --j) {
    wchar_t swap = out[i];
    out[i] = out[j];
    out[j] = swap;
  }
  return count;
}

void FormatSizePair(ULONGLONG value, SizePair* pair) {
  StrFormatByteSizeW(static_cast<LONGLONG>(value), pair->shortForm, 20);
  FormatDottedNumber(static_cast<LONGLONG>(value), pair->dotted);
}
