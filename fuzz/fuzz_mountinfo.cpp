// FindMountSource over any /proc/self/mountinfo text: mount sources are chosen by whoever
// mounts (a FUSE source may hold any bytes), and the kernel escapes only some of them.
// The first eight bytes choose the mount id and the device looked for.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include "mountinfo.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 8) return 0;
  const uint64_t mountId = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);  // 0: look for the device
  const unsigned major = bytes[3] | (bytes[4] << 8);
  const unsigned minor = bytes[5] | (bytes[6] << 8) | ((bytes[7] & 0x0F) << 16);
  const std::string text(reinterpret_cast<const char*>(bytes) + 8, size - 8);

  std::string source = "unchanged";
  const bool found = FindMountSource(text, mountId, major, minor, &source);
  if (!found) Check(source == "unchanged", "source written although no line matched");
  // Unescaping never lengthens a field.
  Check(source.size() <= text.size() || !found, "source longer than the text");
  const std::string unescaped = UnescapeMountField(text);
  Check(unescaped.size() <= text.size(), "unescaped field longer than the field");
  return 0;
}
