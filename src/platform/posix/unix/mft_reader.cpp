// Reading MFT records from the volume behind an ntfs-3g mount: read-only, without
// locks (ntfs-3g holds one for writing), one descriptor per mount for the run.
#include "mft_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "mft_record.h"
#include "mountinfo.h"

namespace {

// Bounds that no sound volume reaches, so that damaged numbers cannot make us read without end.
constexpr uint64_t kMaxAttributeListSize = 1 << 20;
constexpr size_t kMaxExtensionRecords = 4096;

struct Volume {
  ~Volume() {
    if (fd >= 0) close(fd);
  }
  int error = 0;  // why the volume cannot be read, or 0
  int fd = -1;
  NtfsGeometry geometry;
  std::vector<NtfsExtent> mftRuns;
};

std::mutex volumesMutex;
std::map<std::pair<dev_t, uint64_t>, std::shared_ptr<Volume>> volumes;

int ReadFully(int fd, uint64_t offset, uint8_t* out, size_t count) {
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

// Reads `count` bytes from byte `offset` of an attribute whose clusters `runs` map.
int ReadMapped(const Volume& volume, const std::vector<NtfsExtent>& runs, uint64_t offset, uint8_t* out,
               size_t count) {
  const uint64_t cluster = volume.geometry.clusterSize;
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
    if (lcn > (UINT64_MAX - within) / cluster) return EIO;
    const uint64_t left = (found->length - clusterInRun) * cluster - within;
    const size_t piece = left < count ? static_cast<size_t>(left) : count;
    const int error = ReadFully(volume.fd, lcn * cluster + within, out, piece);
    if (error != 0) return error;
    out += piece;
    offset += piece;
    count -= piece;
  }
  return 0;
}

int ReadRecord(const Volume& volume, uint64_t number, MftRecordFacts* facts) {
  const uint64_t size = volume.geometry.recordSize;
  if (number > UINT64_MAX / size) return EINVAL;
  std::vector<uint8_t> bytes(size);
  const int error = ReadMapped(volume, volume.mftRuns, number * size, bytes.data(), bytes.size());
  if (error != 0) return error;
  return ParseMftRecord(std::move(bytes), facts) ? 0 : ESTALE;
}

// The uid in a FUSE mount's "user_id=" option, or -1.
long MountOwner(const std::string& superOptions) {
  const std::string key = "user_id=";
  size_t at = 0;
  while (at < superOptions.size()) {
    size_t end = superOptions.find(',', at);
    if (end == std::string::npos) end = superOptions.size();
    if (superOptions.compare(at, key.size(), key) == 0) {
      const std::string digits = superOptions.substr(at + key.size(), end - at - key.size());
      if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
      return std::stol(digits);
    }
    at = end + 1;
  }
  return -1;
}

// The mount's source, opened read-only, when it can be the volume behind the mount;
// -1 with errno set otherwise. A source is only a name that whoever mounted chose:
// a block device is taken when it is the very device the kernel mounted (fuseblk),
// an image when root or we ourselves mounted it.
int OpenMountSource(dev_t device) {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  MountEntry mount;
  // A FUSE mount has a device number of its own (fuseblk: its block device's), so the
  // device names the mount.
  if (!FindMount(text.str(), 0, major(device), minor(device), &mount) || mount.source.empty() ||
      mount.source[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  const bool blockMount = mount.fsType == "fuseblk";
  if (!blockMount) {
    const long owner = MountOwner(mount.superOptions);
    if (mount.fsType != "fuse" || (owner != 0 && owner != static_cast<long>(geteuid()))) {
      errno = EPERM;
      return -1;
    }
  }
  // Never blocks (a fifo named as the source) and takes no lock.
  const int fd = open(mount.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || (blockMount ? !S_ISBLK(st.st_mode) || st.st_rdev != device : !S_ISREG(st.st_mode))) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

void OpenVolume(dev_t device, Volume* volume) {
  const int fd = OpenMountSource(device);
  if (fd < 0) {
    volume->error = errno;
    return;
  }
  volume->fd = fd;
  uint8_t boot[512];
  if ((volume->error = ReadFully(fd, 0, boot, sizeof(boot))) != 0) return;
  if (!ParseNtfsBootSector(boot, sizeof(boot), &volume->geometry)) {
    volume->error = EINVAL;
    return;
  }
  // The MFT's first record describes the MFT itself; it lies at the MFT's start.
  const NtfsGeometry& geometry = volume->geometry;
  const uint64_t recordClusters = (geometry.recordSize + geometry.clusterSize - 1) / geometry.clusterSize;
  volume->mftRuns = {NtfsExtent{0, recordClusters, static_cast<int64_t>(geometry.mftOffset / geometry.clusterSize)}};
  MftRecordFacts mft;
  if ((volume->error = ReadRecord(*volume, 0, &mft)) != 0) return;
  std::vector<NtfsExtent> runs;
  for (const NtfsDataAttribute& data : mft.data) {
    if (data.name.empty() && !data.resident) runs.insert(runs.end(), data.runs.begin(), data.runs.end());
  }
  if (runs.empty()) {
    volume->error = EINVAL;
    return;
  }
  volume->mftRuns = std::move(runs);
}

std::shared_ptr<Volume> VolumeFor(dev_t device, uint64_t mountKey) {
  std::lock_guard<std::mutex> lock(volumesMutex);
  std::shared_ptr<Volume>& volume = volumes[std::make_pair(device, mountKey)];
  if (volume == nullptr) {
    volume = std::make_shared<Volume>();
    OpenVolume(device, volume.get());
  }
  return volume;
}

int ReadAttributeList(const Volume& volume, const MftRecordFacts& base, std::vector<uint8_t>* list) {
  if (base.attributeListResident) {
    *list = base.attributeList;
    return 0;
  }
  if (base.attributeListSize > kMaxAttributeListSize) return EINVAL;
  list->assign(static_cast<size_t>(base.attributeListSize), 0);
  return ReadMapped(volume, base.attributeListRuns, 0, list->data(), list->size());
}

}  // namespace

uint64_t NtfsFileFacts::Stream::OnDisk() const {
  if (resident) return 0;
  return (flags & (kNtfsAttributeCompressed | kNtfsAttributeSparse)) != 0 ? compressed : allocated;
}

int ReadNtfsFileFacts(dev_t device, uint64_t mountKey, uint64_t record, uint64_t links, NtfsFileFacts* facts) {
  const std::shared_ptr<Volume> volume = VolumeFor(device, mountKey);
  if (volume->error != 0) return volume->error;

  MftRecordFacts base;
  int error = ReadRecord(*volume, record, &base);
  if (error != 0) return error;
  if (base.baseRecord != 0 || (base.hasRecordNumber && base.recordNumber != (record & 0xFFFFFFFFu))) return ESTALE;
  std::vector<uint8_t> nameSpaces = base.nameSpaces;
  std::vector<NtfsDataAttribute> data = base.data;

  // A file with many names or streams keeps some of its attributes in further records.
  if (base.hasAttributeList) {
    std::vector<uint8_t> list;
    if ((error = ReadAttributeList(*volume, base, &list)) != 0) return error;
    std::vector<uint64_t> others;
    if (!ParseAttributeList(list.data(), list.size(), &others) || others.size() > kMaxExtensionRecords) return EINVAL;
    for (uint64_t other : others) {
      if (other == record) continue;
      MftRecordFacts extension;
      if ((error = ReadRecord(*volume, other, &extension)) != 0) return error;
      if (extension.baseRecord != record) return ESTALE;
      nameSpaces.insert(nameSpaces.end(), extension.nameSpaces.begin(), extension.nameSpaces.end());
      for (NtfsDataAttribute& piece : extension.data) data.push_back(std::move(piece));
    }
  }

  // ntfs-3g reports the record's count of names (under its posix_nlink option, without a
  // separate DOS name); a record that disagrees is not (or no longer) the file ntfs-3g
  // described.
  const uint64_t longNames = static_cast<uint64_t>(
      nameSpaces.size() - static_cast<size_t>(std::count(nameSpaces.begin(), nameSpaces.end(), kNtfsNameDos)));
  if (links != 0 && !((base.linkCount == links && nameSpaces.size() == links) || longNames == links)) return ESTALE;
  *facts = NtfsFileFacts();
  facts->linkCount = base.linkCount;
  for (uint8_t space : nameSpaces) {
    if (space != kNtfsNameDos) ++facts->hardLinks;
  }
  for (const NtfsDataAttribute& piece : data) {
    if (!piece.resident && piece.lowestVcn != 0) continue;  // the sizes stand in the first piece
    NtfsFileFacts::Stream stream;
    stream.name = piece.name;
    stream.size = piece.dataSize;
    stream.resident = piece.resident;
    stream.flags = piece.flags;
    stream.allocated = piece.allocatedSize;
    stream.compressed = piece.compressedSize;
    if (!piece.name.empty()) {
      facts->streams.push_back(std::move(stream));
    } else {
      facts->hasData = true;
      facts->data = std::move(stream);
    }
  }
  return 0;
}
