// The collation of names by a volume's $UpCase, whose owner chose every unit of it:
// the input's first 512 bytes map 128 units (each pair: unit, its upper case) on a
// table that is otherwise the identity; the rest is split into three names at its
// zero units. The collation must be an order whatever the table says.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ntfs_upcase.h"

#include "fuzz_check.h"

namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::vector<char16_t> parsed;
  if (ParseNtfsUpcase(bytes, size, &parsed)) Check(parsed.size() == kNtfsUpcaseUnits, "table not of every unit");
  // The identity, made once; the units an input maps are put back after it.
  static std::vector<char16_t> table = [] {
    std::vector<char16_t> identity(kNtfsUpcaseUnits);
    for (size_t unit = 0; unit < kNtfsUpcaseUnits; ++unit) identity[unit] = static_cast<char16_t>(unit);
    return identity;
  }();
  const size_t mapped = size < 512 ? size / 4 * 4 : 512;
  for (size_t at = 0; at < mapped; at += 4) {
    table[bytes[at] | bytes[at + 1] << 8] = static_cast<char16_t>(bytes[at + 2] | bytes[at + 3] << 8);
  }
  std::u16string names[3];
  size_t which = 0;
  for (size_t at = mapped; at + 1 < size && which < 3; at += 2) {
    const char16_t unit = static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
    if (unit == 0) {
      ++which;
    } else {
      names[which].push_back(unit);
    }
  }
  int order[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      order[i][j] = Sign(CollateNtfsNames(names[i].data(), names[i].size(), names[j].data(), names[j].size(), table));
    }
  }
  for (size_t at = 0; at < mapped; at += 4) {
    const size_t unit = bytes[at] | bytes[at + 1] << 8;
    table[unit] = static_cast<char16_t>(unit);
  }
  for (int i = 0; i < 3; ++i) {
    Check(order[i][i] == 0, "a name not equal to itself");
    for (int j = 0; j < 3; ++j) {
      Check(order[i][j] == -order[j][i], "not antisymmetric");
      Check((order[i][j] == 0) == (names[i] == names[j]), "different names collate equal");
      for (int k = 0; k < 3; ++k) {
        if (order[i][j] <= 0 && order[j][k] <= 0) Check(order[i][k] <= 0, "not transitive");
      }
    }
  }
  return 0;
}
