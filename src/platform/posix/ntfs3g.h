// Recognising ntfs-3g volumes and reading the NTFS metadata they expose.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// True when the volume with this device number is an ntfs-3g mount. Probed once
// per device (system.ntfs_attrib_be readable on the given entry), then cached.
bool IsNtfs3gVolume(dev_t device, const char* probePath);
// The four bytes of system.ntfs_attrib_be as a host-order value; false when absent.
bool ReadNtfsAttributes(const char* path, uint32_t* attributes);
// Whether system.ntfs_dos_name is present (a short name that ntfs-3g counts as a link).
bool HasNtfsDosName(const char* path);
