// A volume's $UpCase table (the upper case of every UTF-16 unit, as the volume was
// made with) and NTFS's collation of file names by it: the order of a folder's index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kNtfsUpcaseUnits = 65536;

// The table from the unnamed stream of $UpCase; false unless it holds exactly one
// unit for each of the 65536.
bool ParseNtfsUpcase(const uint8_t* bytes, size_t size, std::vector<char16_t>* table);

// Negative, 0 or positive as name a sorts before, with or after name b: by their units
// upper-cased, then the shorter first, then by the units themselves (so that names
// that differ in case alone, which the POSIX namespace allows, have an order too).
int CollateNtfsNames(const char16_t* a, size_t aLength, const char16_t* b, size_t bLength,
                     const std::vector<char16_t>& upcase);
