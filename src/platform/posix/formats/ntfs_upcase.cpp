// $UpCase and the collation of names.
#include "ntfs_upcase.h"

#include "little_endian.h"

// Loads the table of upper-case units that the collation then uses to compare names without regard
// to case before it falls back on the exact units.
bool ParseNtfsUpcase(const uint8_t* bytes, size_t size, std::vector<char16_t>* table) {
  if (size != 2 * kNtfsUpcaseUnits) return false;
  table->resize(kNtfsUpcaseUnits);
  for (size_t i = 0; i < kNtfsUpcaseUnits; ++i) (*table)[i] = static_cast<char16_t>(ReadLittleEndian(bytes + 2 * i, 2));
  return true;
}

int CollateNtfsNames(const char16_t* a, size_t aLength, const char16_t* b, size_t bLength,
                     const std::vector<char16_t>& upcase) {
  const size_t common = aLength < bLength ? aLength : bLength;
  // A unit beyond a short or empty table stands for itself.
  const auto upper = [&upcase](char16_t unit) { return unit < upcase.size() ? upcase[unit] : unit; };
  for (size_t i = 0; i < common; ++i) {
    const char16_t x = upper(a[i]);
    const char16_t y = upper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (aLength != bLength) return aLength < bLength ? -1 : 1;
  // Reached only by names equal in length and upper case. Where the table maps "a" to "A", "a"
  // sorts after "A" here, as 0x61 exceeds 0x41.
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}
