// The key of a mount: which volume an entry lies on, for comparing and for the caches
// kept per volume.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// The mount an entry lies on (MountKeyOf a statx, entry_facts.h). Kernels before 5.8
// give no mount id; then the device number stands in (bind mounts of one file system
// then look like one mount).
struct MountKey {
  dev_t device = 0;
  unsigned idBits = 0;  // which kind of mount id id is, 0 for none
  uint64_t id = 0;
  // The same key, as caches compare keys; whether two entries lie on one mount is SameMount's.
  bool operator==(const MountKey& other) const {
    return device == other.device && idBits == other.idBits && id == other.id;
  }
};

struct MountKeyHash {
  size_t operator()(const MountKey& key) const {
    return std::hash<uint64_t>()((static_cast<uint64_t>(key.device) * 0x9E3779B97F4A7C15ULL ^ key.id) + key.idBits);
  }
};
