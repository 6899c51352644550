// Reparse points: counted, never followed, listed with -j.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32.h"

class FolderSizeCalculator;

constexpr size_t kReparseBufferSize = 16392;
constexpr size_t kReparseLabelCapacity = 48;
// A decoded name never needs more, terminator included.
constexpr size_t kReparseTargetCapacity = 32760;

// Reads the label and the target from raw reparse data of `length` bytes. Never reads
// beyond `length`; a name that does not lie wholly inside it gives an empty target.
void ParseReparseData(const uint8_t* data, size_t length, wchar_t* label, wchar_t* target);

// Opens the entry itself, reads its reparse data and, with -j, lists it.
// 1 when the data was read, 0 when the open or the read failed.
int InspectReparsePoint(const wchar_t* path, const FolderSizeCalculator* calculator);
