// Reparse buffers and object ids made from POSIX facts: pure functions, bytes
// out from their inputs, so they can be checked without a file system.
#pragma once

#include <array>
#include <cstdint>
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

// A mountinfo field with its octal escapes (\040 and the like) resolved.
std::string UnescapeMountField(const std::string& field);
// The fields after the separator of a mountinfo line, their escapes resolved.
struct MountEntry {
  std::string fsType;
  std::string source;
  std::string superOptions;
};
// The mount with this id in a /proc/self/mountinfo text; with mountId 0 the first
// mount of the device `major`:`minor`. False when no line matches.
bool FindMount(const std::string& mountinfo, uint64_t mountId, unsigned major, unsigned minor, MountEntry* entry);
// The mount source (the field after the file system type) of the mount with this id
// in a /proc/self/mountinfo text. With mountId 0 the first mount of the device
// `major`:`minor` is taken instead. False when no line matches.
bool FindMountSource(const std::string& mountinfo, uint64_t mountId, unsigned major, unsigned minor,
                     std::string* source);
