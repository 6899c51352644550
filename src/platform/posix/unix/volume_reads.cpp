// Reads of a volume's image or device.
#include "volume_reads.h"

#include <unistd.h>

#include <cerrno>

// Both readers fill the whole buffer or return an errno, in which case part of it may already be
// written. ReadMappedBytes splits its range at run ends and passes each contiguous piece to
// ReadVolumeBytes, whose pread loop continues after short reads and leaves the descriptor's file
// position alone.
int ReadVolumeBytes(int fd, uint64_t offset, uint8_t* out, size_t count) {
  while (count > 0) {
    const ssize_t got = pread(fd, out, count, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return EIO;  // the volume ends before the structure does
    out += got;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<size_t>(got);
  }
  return 0;
}

int ReadMappedBytes(int fd, uint32_t clusterSize, const std::vector<NtfsExtent>& runs, uint64_t offset, uint8_t* out,
                    size_t count) {
  const uint64_t cluster = clusterSize;
  while (count > 0) {
    const uint64_t vcn = offset / cluster;
    const NtfsExtent* found = nullptr;
    for (const NtfsExtent& run : runs) {
      if (vcn >= run.vcn && vcn - run.vcn < run.length) found = &run;
    }
    if (found == nullptr || found->lcn < 0) return EIO;
    const uint64_t clusterInRun = vcn - found->vcn;
    const uint64_t within = offset % cluster;
    const uint64_t lcn = static_cast<uint64_t>(found->lcn) + clusterInRun;
    // Keeps lcn * cluster + within from wrapping round to an unrelated place on the volume.
    if (lcn > (UINT64_MAX - within) / cluster) return EIO;
    // Bytes from here to the run's end: with 4096-byte clusters and a run of 3 from vcn 10, offset
    // 45156 gives vcn 11, within 100 and left 2 * 4096 - 100 = 8092.
    const uint64_t left = (found->length - clusterInRun) * cluster - within;
    const size_t piece = left < count ? static_cast<size_t>(left) : count;
    const int error = ReadVolumeBytes(fd, lcn * cluster + within, out, piece);
    if (error != 0) return error;
    out += piece;
    offset += piece;
    count -= piece;
  }
  return 0;
}
