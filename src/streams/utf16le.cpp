/*
 * Turns little-endian byte pairs into terminated wchar_t text, cutting what does not fit.
 */
#include "streams/utf16le.h"

#include "little_endian.h"
#include "utf16_surrogates.h"

namespace {

uint16_t UnitAt(const uint8_t* bytes, size_t index) { return ReadLittleEndian16(bytes + 2 * index); }

}  // namespace

size_t DecodeUtf16Le(const uint8_t* bytes, size_t units, wchar_t* out, size_t capacity, bool stopAtZero) {
  if (capacity == 0) return 0;
  size_t written = 0;
  // One place stays free for the terminator: capacity 4 takes at most 3 characters.
  for (size_t i = 0; i < units && written + 1 < capacity; ++i) {
    uint32_t unit = UnitAt(bytes, i);
    if (unit == 0 && stopAtZero) break;
    // With 32-bit wchar_t, D83D DE00 becomes the single character 1F600.
    if (sizeof(wchar_t) == 4 && IsHighSurrogate(unit) && i + 1 < units) {
      uint32_t low = UnitAt(bytes, i + 1);
      if (IsLowSurrogate(low)) {
        unit = CombineSurrogates(unit, low);
        ++i;
      }
    }
    out[written++] = static_cast<wchar_t>(unit);
  }
  out[written] = 0;
  return written;
}
