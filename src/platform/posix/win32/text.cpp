// Narrow output text and in-place lower-casing.
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "text_codec.h"
#include "win32_posix.h"

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR destination,
                        int destinationSize, LPCSTR defaultChar, PBOOL usedDefaultChar) {
  (void)flags;
  (void)defaultChar;  // every wchar_t has bytes in UTF-8 (see EncodeUtf8): nothing is replaced
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  if (source == nullptr || sourceLength < -1 || destinationSize < 0 ||
      (codePage != CP_ACP && codePage != CP_OEMCP && codePage != CP_UTF8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A length of -1 takes the terminator with it, as on Windows. Measured first, so that
  // nothing is written where the result does not fit.
  const size_t length = sourceLength == -1 ? std::wcslen(source) + 1 : static_cast<size_t>(sourceLength);
  // Where the most a character can take fits for every one, nothing needs measuring.
  if (destination != nullptr && length <= static_cast<size_t>(destinationSize) / kMostUtf8BytesPerCharacter) {
    return static_cast<int>(EncodeUtf8Into(source, length, destination, static_cast<size_t>(destinationSize)));
  }
  const size_t size = EncodeUtf8Into(source, length, nullptr, 0);
  if (destinationSize == 0) return static_cast<int>(size);
  if (destination == nullptr || size > static_cast<size_t>(destinationSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  EncodeUtf8Into(source, length, destination, size);
  return static_cast<int>(size);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR destination,
                        int destinationSize) {
  (void)flags;
  if (source == nullptr || sourceLength < -1 || destinationSize < 0 ||
      (codePage != CP_ACP && codePage != CP_OEMCP && codePage != CP_UTF8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A length of -1 takes the terminator with it, as on Windows. Measured first, so that
  // nothing is written where the result does not fit.
  const size_t length = sourceLength == -1 ? std::strlen(source) + 1 : static_cast<size_t>(sourceLength);
  // A byte gives at most one character: where that many fit, nothing needs measuring.
  if (destination != nullptr && length <= static_cast<size_t>(destinationSize)) {
    return static_cast<int>(DecodeUtf8Into(source, length, destination, static_cast<size_t>(destinationSize)));
  }
  const size_t size = DecodeUtf8Into(source, length, nullptr, 0);
  if (destinationSize == 0) return static_cast<int>(size);
  if (destination == nullptr || size > static_cast<size_t>(destinationSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  DecodeUtf8Into(source, length, destination, size);
  return static_cast<int>(size);
}

namespace {

// Lower case of the letters a European command line meets (ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic), independent of the process locale.
// Everything else, the escaped bytes U+DC80..U+DCFF included, stays as it is.
wchar_t LowerChar(wchar_t ch) {
  const uint32_t c = static_cast<uint32_t>(ch);
  uint32_t lower = c;
  if (c >= 'A' && c <= 'Z') {
    lower = c + 0x20;
  } else if (c < 0xC0) {
    lower = c;
  } else if (c <= 0xDE) {
    if (c != 0xD7) lower = c + 0x20;  // U+00D7 is the multiplication sign
  } else if (c >= 0x100 && c <= 0x137) {
    if (c == 0x130) {
      lower = 'i';  // capital I with dot above
    } else if (c != 0x131 && (c & 1) == 0) {
      lower = c + 1;
    }
  } else if (c >= 0x139 && c <= 0x148) {
    if (c & 1) lower = c + 1;
  } else if (c >= 0x14A && c <= 0x177) {
    if ((c & 1) == 0) lower = c + 1;
  } else if (c == 0x178) {
    lower = 0xFF;
  } else if (c >= 0x179 && c <= 0x17E) {
    if (c & 1) lower = c + 1;
  } else if (c == 0x386) {
    lower = 0x3AC;
  } else if (c >= 0x388 && c <= 0x38A) {
    lower = c + 0x25;
  } else if (c == 0x38C) {
    lower = 0x3CC;
  } else if (c == 0x38E || c == 0x38F) {
    lower = c + 0x3F;
  } else if (c >= 0x391 && c <= 0x3AB) {
    if (c != 0x3A2) lower = c + 0x20;
  } else if (c >= 0x400 && c <= 0x40F) {
    lower = c + 0x50;
  } else if (c >= 0x410 && c <= 0x42F) {
    lower = c + 0x20;
  } else if (c == 0x1E9E) {
    lower = 0xDF;  // capital sharp s
  }
  return static_cast<wchar_t>(lower);
}

}  // namespace

LPWSTR CharLowerW(LPWSTR text) {
  // As on Windows, a "pointer" whose high word is zero carries a single character.
  const uintptr_t raw = reinterpret_cast<uintptr_t>(text);
  if ((raw >> 16) == 0) {
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(LowerChar(static_cast<wchar_t>(raw))));
  }
  for (wchar_t* p = text; *p != L'\0'; ++p) *p = LowerChar(*p);
  return text;
}
