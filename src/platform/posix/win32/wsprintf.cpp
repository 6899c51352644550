// wsprintfW of the layer: the shared formatter, with narrow strings read as UTF-8. Here it has
// no length limit; callers size the buffer for the whole text.
#include <cstdint>
#include <cstring>

#include "text_codec.h"
#include "text_format.h"
#include "win32_posix.h"

namespace {

std::wstring DecodeNarrowArgument(const char* text) { return DecodeUtf8(text, std::strlen(text)); }

}  // namespace

int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) {
  if (buffer == nullptr) return -1;
  return static_cast<int>(FormatWideText(buffer, SIZE_MAX, format, args, DecodeNarrowArgument));
}

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int count = wvsprintfW(buffer, format, args);
  va_end(args);
  return count;
}
