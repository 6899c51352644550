// Reparse buffers and object ids made from POSIX facts: pure functions, bytes
// out from their inputs, so they can be checked without a file system.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

// IO_REPARSE_TAG_SYMLINK: header, Flags (1 = relative), then the substitute
// name followed by the print name, UTF-16LE, lengths without terminator.
std::vector<uint8_t> BuildSymlinkReparseData(const std::wstring& substituteName, const std::wstring& printName,
                                             uint32_t flags);
// IO_REPARSE_TAG_MOUNT_POINT: header, PathBuffer at offset 16 with the substitute
// and the print name, each followed by a zero unit that the lengths leave out.
std::vector<uint8_t> BuildMountPointReparseData(const std::wstring& substituteName, const std::wstring& printName);
// Both builders shorten the names alike so that a buffer never exceeds
// MAXIMUM_REPARSE_DATA_BUFFER_SIZE (a link text of several thousand characters).

// 8 bytes of the device number, then 8 of the inode number, both big-endian.
std::array<uint8_t, 16> ObjectIdFromDevIno(uint64_t device, uint64_t inode);
