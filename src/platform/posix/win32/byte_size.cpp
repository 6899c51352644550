// The short German size form: three significant digits, truncated, 1024 steps.
#include <cstdint>
#include <string>

#include "win32_posix.h"

namespace {

const wchar_t* const kUnits[] = {L"Bytes", L"KB", L"MB", L"GB", L"TB", L"PB", L"EB"};

void AppendNumber(std::wstring* out, uint64_t value) {
  wchar_t digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) out->push_back(digits[--count]);
}

std::wstring FormatSize(uint64_t bytes) {
  std::wstring text;
  if (bytes < 1024) {
    AppendNumber(&text, bytes);
    text += L" ";
    text += kUnits[0];
    return text;
  }
  // The smallest unit in which fewer than 1000 whole units remain; EB always qualifies.
  unsigned unit = 1;
  while (unit < 6 && (bytes >> (10 * unit)) >= 1000) ++unit;
  const unsigned shift = 10 * unit;
  const uint64_t whole = bytes >> shift;
  const uint64_t mask = (uint64_t{1} << shift) - 1;
  AppendNumber(&text, whole);
  const int decimals = whole >= 100 ? 0 : (whole >= 10 ? 1 : 2);
  if (decimals > 0) {
    text += L",";
    // Long division digit by digit: the remainder is below 2^60, so ten times it fits.
    uint64_t remainder = bytes & mask;
    for (int i = 0; i < decimals; ++i) {
      remainder *= 10;
      text.push_back(static_cast<wchar_t>(L'0' + (remainder >> shift)));
      remainder &= mask;
    }
  }
  text += L" ";
  text += kUnits[unit];
  return text;
}

}  // namespace

// Windows takes a LONGLONG, but callers pass unsigned 64-bit sizes cast to it,
// so the value is read back as unsigned: 2^63 and above are large sizes, not negative ones.
LPWSTR StrFormatByteSizeW(LONGLONG size, LPWSTR buffer, UINT capacity) {
  if (buffer == nullptr || capacity == 0) return buffer;
  const std::wstring text = FormatSize(static_cast<uint64_t>(size));
  const size_t count = text.size() < capacity ? text.size() : capacity - 1;
  text.copy(buffer, count);
  buffer[count] = L'\0';
  return buffer;
}
