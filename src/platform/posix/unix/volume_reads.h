// Reading a volume's bytes from its image or block device: whole ranges, and the
// clusters of a non-resident NTFS attribute as its runs map them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mft_record.h"

// Reads `count` bytes at `offset` of fd; 0, or the errno (EIO where the volume ends first).
int ReadVolumeBytes(int fd, uint64_t offset, uint8_t* out, size_t count);

// Reads `count` bytes from byte `offset` of an attribute whose clusters `runs` map;
// EIO for bytes that no run holds or that lie in a hole.
int ReadMappedBytes(int fd, uint32_t clusterSize, const std::vector<NtfsExtent>& runs, uint64_t offset, uint8_t* out,
                    size_t count);
