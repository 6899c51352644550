// ParseReparseData over raw bytes, as FSCTL_GET_REPARSE_POINT hands them over: at most
// the size of the real buffer, copied to a block of exactly that size so that any
// read past the returned bytes is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "size/reparse_points.h"

#include "fuzz_check.h"

namespace {


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const size_t length = size < kReparseBufferSize ? size : kReparseBufferSize;
  std::unique_ptr<uint8_t[]> data(new uint8_t[length]);
  if (length != 0) memcpy(data.get(), bytes, length);
  // Of exactly their capacities, made once (a fresh 128 KiB block per input is slow
  // under the sanitizer); filled with non-zero values so that a missing terminator shows.
  static const std::unique_ptr<wchar_t[]> label(new wchar_t[kReparseLabelCapacity]);
  static const std::unique_ptr<wchar_t[]> target(new wchar_t[kReparseTargetCapacity]);
  wmemset(label.get(), L'#', kReparseLabelCapacity);
  wmemset(target.get(), L'#', kReparseTargetCapacity);

  ParseReparseData(data.get(), length, label.get(), target.get());

  const size_t labelLength = wcsnlen(label.get(), kReparseLabelCapacity);
  const size_t targetLength = wcsnlen(target.get(), kReparseTargetCapacity);
  Check(labelLength < kReparseLabelCapacity, "label not terminated within its capacity");
  Check(targetLength < kReparseTargetCapacity, "target not terminated within its capacity");
  // Every character of the target comes from at least one UTF-16 unit of the data.
  Check(targetLength <= length / 2, "target longer than the data can hold");

  uint32_t tag = 0;
  if (length >= 4) tag = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
  if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    Check(wcscmp(label.get(), L"VERBINDUNG") == 0, "junction label");
  } else if (tag == IO_REPARSE_TAG_SYMLINK) {
    Check(wcscmp(label.get(), L"SYMLINK") == 0, "symbolic link label");
  } else {
    Check(wcsncmp(label.get(), L"REPARSE POINT [0x", 17) == 0, "label of another tag");
    Check(targetLength == 0, "a target for a tag without names");
  }
  return 0;
}
