// The lines of /proc/self/mountinfo, read as text: which mount has an id or a device,
// and the fields that name its file system type and source.
#pragma once

#include <cstdint>
#include <string>

// A mountinfo field with its octal escapes (\040 and the like) resolved.
std::string UnescapeMountField(const std::string& field);
// The fields after the separator of a mountinfo line, their escapes resolved.
struct MountEntry {
  std::string mountPoint;
  std::string fsType;
  std::string source;
  std::string superOptions;
};
// The mount with this id in a /proc/self/mountinfo text; with mountId 0 the first
// mount of the device `major`:`minor`. False when no line matches.
bool FindMount(const std::string& mountinfo, uint64_t mountId, unsigned major, unsigned minor, MountEntry* entry);
// The first mount of this file system type whose super options hold this one (empty:
// any), as "cpu" among "rw,cpu,cpuacct". False when no line matches.
bool FindMountOfType(const std::string& mountinfo, const std::string& fsType, const std::string& superOption,
                     MountEntry* entry);
// The mount source (the field after the file system type) of the mount with this id
// in a /proc/self/mountinfo text. With mountId 0 the first mount of the device
// `major`:`minor` is taken instead. False when no line matches.
bool FindMountSource(const std::string& mountinfo, uint64_t mountId, unsigned major, unsigned minor,
                     std::string* source);
