// Reading MFT records from the volume behind an ntfs-3g mount: read-only, without
// locks (ntfs-3g holds one for writing), one descriptor per mount for the run.
#include "mft_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kernel_files.h"
#include "mft_record.h"
#include "mountinfo.h"
#include "volume_reads.h"

namespace {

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
std::unordered_map<MountKey, std::shared_ptr<Volume>, MountKeyHash> volumes;

int ReadRecord(const Volume& volume, uint64_t number, MftRecordFacts* facts) {
  const uint64_t size = volume.geometry.recordSize;
  if (number > UINT64_MAX / size) return EINVAL;
  std::vector<uint8_t> bytes(size);
  const int error =
      ReadMappedBytes(volume.fd, volume.geometry.clusterSize, volume.mftRuns, number * size, bytes.data(), bytes.size());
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

// The FUSE connection that a descriptor of /dev/fuse serves, as its fdinfo names it
// (the device number of the mount it serves, in the kernel's own encoding), or 0.
uint64_t FuseConnection(const std::string& fdinfoPath) {
  const std::string text = ReadKernelFile(fdinfoPath);
  const std::string key = "fuse_connection:";
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, key.size(), key) != 0) continue;
    const size_t at = line.find_first_not_of(" \t", key.size());
    if (at == std::string::npos || line.size() - at > 19 || line.find_first_not_of("0123456789", at) != std::string::npos) {
      return 0;
    }
    return std::stoull(line.substr(at));
  }
  return 0;
}

bool IsNumber(const char* name) { return name[0] != '\0' && std::strspn(name, "0123456789") == std::strlen(name); }

// What a symbolic link (here one of /proc) reads; empty when it cannot be read.
std::string LinkText(const std::string& path) {
  std::string text(PATH_MAX, '\0');
  const ssize_t length = readlink(path.c_str(), &text[0], text.size());
  if (length < 0 || static_cast<size_t>(length) >= text.size()) return std::string();
  text.resize(static_cast<size_t>(length));
  return text;
}

// The descriptor numbers of a process (its /proc/PID/fd/ folder given); *refused set
// when the walking user may not look at them.
std::vector<std::string> Descriptors(const std::string& fds, bool* refused) {
  std::vector<std::string> numbers;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(fds.c_str()), closedir);
  if (folder == nullptr) {
    if (errno == EACCES || errno == EPERM) *refused = true;
    return numbers;
  }
  while (const dirent* entry = readdir(folder.get())) {
    if (IsNumber(entry->d_name)) numbers.push_back(entry->d_name);
  }
  return numbers;
}

// Whether the process (its /proc/PID given) runs one of these programs (their file
// names). A kernel thread's or a finished process's has none. One whose program file
// is not ours to see sets *refused: its descriptors are not either (the same right
// guards both).
bool RunsOneOf(const std::string& process, const std::vector<std::string>& programs, bool* refused) {
  const std::string path = LinkText(process + "/exe");
  if (path.empty()) {
    if (errno == EACCES || errno == EPERM) *refused = true;
    return false;
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  return std::find(programs.begin(), programs.end(), name) != programs.end();
}

// The path under /proc of the one descriptor through which the process that serves
// the mount `device` holds the mount's volume (blockMount: the block device itself;
// else the regular file that it opened by the mount's source name and that still
// bears it); empty when no such process or no single such descriptor is found. The
// source named in mountinfo is only a name that may since lead elsewhere; the
// daemon's descriptor is the very volume it serves. *refused: some process's descriptors
// could not be looked at, so that the daemon may be among them.
std::string ServedVolume(dev_t device, bool blockMount, const std::string& source,
                         const std::vector<std::string>* programs, bool* refused) {
  const uint64_t connection = (static_cast<uint64_t>(major(device)) << 20) | minor(device);
  std::unique_ptr<DIR, int (*)(DIR*)> processes(opendir("/proc"), closedir);
  if (processes == nullptr) return std::string();
  while (const dirent* process = readdir(processes.get())) {
    if (!IsNumber(process->d_name)) continue;
    const std::string base = std::string("/proc/") + process->d_name;
    if (programs != nullptr && !RunsOneOf(base, *programs, refused)) continue;
    const std::vector<std::string> descriptors = Descriptors(base + "/fd/", refused);
    bool serves = false;
    for (const std::string& fd : descriptors) {
      if (LinkText(base + "/fd/" + fd) == "/dev/fuse" &&
          FuseConnection(base + "/fdinfo/" + fd) == connection) {
        serves = true;
        break;
      }
    }
    if (!serves) continue;
    // Only the serving daemon's descriptors are looked at: one on a file system that
    // hangs would hang its stat too.
    std::vector<std::string> volumes;
    for (const std::string& fd : descriptors) {
      struct stat st;
      const std::string path = base + "/fd/" + fd;
      if (stat(path.c_str(), &st) != 0) continue;
      if (blockMount ? S_ISBLK(st.st_mode) && st.st_rdev == device
                     : S_ISREG(st.st_mode) && LinkText(path) == source) {
        volumes.push_back(path);
      }
    }
    return volumes.size() == 1 ? volumes.front() : std::string();
  }
  return std::string();
}

// The volume behind the mount, opened read-only; -1 with errno set when it cannot be
// had. Only the very file or device that the mount's daemon holds is opened, with the
// walking user's own right to read it, and only where root or that user mounted it.
}  // namespace

int OpenMountSource(dev_t device, std::string* daemonArguments, const std::vector<std::string>* programs) {
  MountEntry mount;
  // A FUSE mount has a device number of its own (fuseblk: its block device's), so the
  // device names the mount.
  if (!FindMount(ReadMountinfo(), 0, major(device), minor(device), &mount)) {
    errno = ENOENT;
    return -1;
  }
  const bool blockMount = mount.fsType == "fuseblk";
  const long owner = MountOwner(mount.superOptions);
  if ((mount.fsType != "fuse" && !blockMount) || (owner != 0 && owner != static_cast<long>(geteuid()))) {
    errno = EPERM;
    return -1;
  }
  bool refused = false;
  const std::string served = ServedVolume(device, blockMount, mount.source, programs, &refused);
  if (served.empty()) {
    // Most often the daemon is another user's, whose descriptors are not ours to see.
    errno = refused ? EACCES : ENOENT;
    return -1;
  }
  struct stat seen;
  if (stat(served.c_str(), &seen) != 0) return -1;
  if (daemonArguments != nullptr) {
    // "/proc/PID/fd/N": the daemon's command line holds the options it was mounted with.
    *daemonArguments = ReadKernelFile(served.substr(0, served.find("/fd/")) + "/cmdline");
  }
  // Never blocks and takes no lock; the descriptor may have been closed and its number
  // reused since it was looked at, so what was opened is checked again.
  const int fd = open(served.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
      (blockMount ? !S_ISBLK(st.st_mode) || st.st_rdev != device : !S_ISREG(st.st_mode))) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

namespace {

void OpenVolume(dev_t device, Volume* volume) {
  const int fd = OpenMountSource(device, nullptr);
  if (fd < 0) {
    volume->error = errno;
    return;
  }
  volume->fd = fd;
  uint8_t boot[512];
  if ((volume->error = ReadVolumeBytes(fd, 0, boot, sizeof(boot))) != 0) return;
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

std::shared_ptr<Volume> VolumeFor(const MountKey& key) {
  std::lock_guard<std::mutex> lock(volumesMutex);
  std::shared_ptr<Volume>& volume = volumes[key];
  if (volume == nullptr) {
    volume = std::make_shared<Volume>();
    OpenVolume(key.device, volume.get());
  }
  return volume;
}

int ReadAttributeList(const Volume& volume, const MftRecordFacts& base, std::vector<uint8_t>* list) {
  if (base.attributeListResident) {
    *list = base.attributeList;
    return 0;
  }
  if (base.attributeListSize > kNtfsMaxAttributeListSize) return EINVAL;
  list->assign(static_cast<size_t>(base.attributeListSize), 0);
  return ReadMappedBytes(volume.fd, volume.geometry.clusterSize, base.attributeListRuns, 0, list->data(), list->size());
}

}  // namespace

uint64_t NtfsFileFacts::Stream::OnDisk() const {
  if (resident) return 0;
  return (flags & (kNtfsAttributeCompressed | kNtfsAttributeSparse)) != 0 ? compressed : allocated;
}

int ReadNtfsFileFacts(const MountKey& key, uint64_t record, uint64_t links, NtfsFileFacts* facts) {
  const std::shared_ptr<Volume> volume = VolumeFor(key);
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
    if (!ParseAttributeList(list.data(), list.size(), &others) || others.size() > kNtfsMaxExtensionRecords) return EINVAL;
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
  const long dosNames = std::count(nameSpaces.begin(), nameSpaces.end(), kNtfsNameDos);
  const uint64_t longNames = static_cast<uint64_t>(nameSpaces.size() - static_cast<size_t>(dosNames));
  if (links != 0 && !((base.linkCount == links && nameSpaces.size() == links) || longNames == links)) return ESTALE;
  // A short name stands only beside the long name it belongs to, and a file has at
  // most one; a record that says otherwise is no sound record of a file.
  if (dosNames > 1 ||
      (dosNames == 1 && std::find(nameSpaces.begin(), nameSpaces.end(), kNtfsNameWin32) == nameSpaces.end())) {
    return ESTALE;
  }
  *facts = NtfsFileFacts();
  facts->linkCount = base.linkCount;
  facts->hardLinks = static_cast<uint32_t>(nameSpaces.size() - static_cast<size_t>(dosNames));
  for (const NtfsDataAttribute& piece : data) {
    if (!piece.resident && piece.lowestVcn != 0) continue;  // the sizes stand in the first piece
    // No stream takes more than its volume holds, nor holds more unless it has holes.
    const uint64_t volumeSize = volume->geometry.volumeSize;
    const bool holes = (piece.flags & (kNtfsAttributeCompressed | kNtfsAttributeSparse)) != 0;
    if (piece.allocatedSize > volumeSize || piece.compressedSize > volumeSize ||
        (!holes && piece.dataSize > volumeSize)) {
      return ESTALE;
    }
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
