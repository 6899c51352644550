// The update sequence (multi-sector fixups) that guards an MFT file record and an
// index block: the last two bytes of every 512-byte block hold a check value, their
// real bytes are kept in an array near the structure's start.
#pragma once

#include <cstddef>
#include <cstdint>

// The fixups guard every 512 bytes, whatever the sector size.
constexpr size_t kUpdateSequenceStride = 512;

// Puts the real bytes back in place (bytes: the whole structure, size a multiple of
// 512). False for an array that does not fit or a block whose check value differs:
// a torn or changed write, whose bytes cannot be trusted.
bool ApplyUpdateSequence(uint8_t* bytes, size_t size);
