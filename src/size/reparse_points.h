// Reparse points: a name surrogate (a junction, a symbolic link, a mounted volume) is a
// link, counted, never followed; any other is the entry of a filter that keeps the entry's
// data in the entry itself (cloud files, deduplication, compact files), counted as the file
// or folder it is. Both are listed with -j.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32.h"

class FolderSizeCalculator;

constexpr size_t kReparseBufferSize = 16392;
constexpr size_t kReparseLabelCapacity = 48;
// A decoded name never needs more, terminator included.
constexpr size_t kReparseTargetCapacity = 32760;

// Whether an entry with this tag is a link. A tag of 0, which no reparse point has, is one
// that could not be learnt, and is taken for a link: what is not known is never followed.
inline bool IsLinkReparseTag(DWORD tag) { return tag == 0 || IsReparseTagNameSurrogate(tag); }

// The tag of the reparse point that the entry at path (a stream path: its file) carries;
// 0 when it cannot be read.
DWORD ReadReparseTag(const wchar_t* path);

// Reads the label and the target from raw reparse data of `length` bytes. Never reads
// beyond `length`; a name that does not lie wholly inside it gives an empty target.
void ParseReparseData(const uint8_t* data, size_t length, wchar_t* label, wchar_t* target);

// Opens the entry itself, reads its reparse data and, with -j, lists it.
// 1 when the data was read, 0 when the open or the read failed.
int InspectReparsePoint(const wchar_t* path, const FolderSizeCalculator* calculator);
