// Whether a mount is answered from its records, settled once per mount for the run.
#include "ntfs_records.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel_files.h"
#include "mountinfo.h"
#include "ntfs3g_names.h"
#include "stream_paths.h"
#include "text_codec.h"
#include "utf16.h"

namespace {

constexpr bool kRecordsByDefault = true;

// The names under which ntfs-3g runs: its program files and the links to them.
const std::vector<std::string>& Ntfs3gPrograms() {
  static const auto* programs = new std::vector<std::string>{"ntfs-3g", "mount.ntfs-3g", "mount.ntfs", "lowntfs-3g"};
  return *programs;
}

bool RecordsWanted() {
  const char* setting = std::getenv("DIROMETER_NTFS_RECORDS");
  if (setting == nullptr || *setting == '\0') return kRecordsByDefault;
  return std::strcmp(setting, "0") != 0;
}

// Whether a comma-separated option list holds this option (before any "=").
bool HoldsOption(const std::string& options, const char* name, std::string* value = nullptr) {
  std::istringstream items(options);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t equals = item.find('=');
    if (item.compare(0, equals, name) == 0) {
      if (value != nullptr) *value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
      return true;
    }
  }
  return false;
}

// Whether the daemon's command line (NUL-separated) is ntfs-3g's with options under which
// it shows every entry and stream the records hold, and only those.
bool ShowsWhatRecordsHold(const std::string& arguments) {
  if (arguments.empty()) return false;
  const std::string program = arguments.substr(0, arguments.find('\0'));
  const size_t slash = program.rfind('/');
  const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  const std::vector<std::string>& programs = Ntfs3gPrograms();
  if (std::find(programs.begin(), programs.end(), base) == programs.end()) return false;
  std::string options;
  size_t at = 0;
  while (at < arguments.size()) {
    size_t end = arguments.find('\0', at);
    if (end == std::string::npos) end = arguments.size();
    const std::string argument = arguments.substr(at, end - at);
    if (argument == "-o" && end + 1 < arguments.size()) {
      const size_t next = arguments.find('\0', end + 1);
      options += "," + arguments.substr(end + 1, (next == std::string::npos ? arguments.size() : next) - end - 1);
      end = next == std::string::npos ? arguments.size() : next;
    } else if (argument.compare(0, 2, "-o") == 0) {
      options += "," + argument.substr(2);
    }
    at = end + 1;
  }
  for (const char* hiding : {"hide_hid_files", "hide_dot_files", "show_sys_files", "efs_raw", "posix_nlink"}) {
    if (HoldsOption(options, hiding)) return false;
  }
  // Streams are extended attributes unless said otherwise.
  std::string streams;
  return !HoldsOption(options, "streams_interface", &streams) || streams == "xattr";
}

// Whether any mount lies on a mount of this device (a FUSE mount's device is its own):
// a line whose parent id (its second field) is such a mount's id (its first).
bool HasMountsInside(const std::string& mountinfo, dev_t device) {
  const std::string deviceField = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::vector<std::pair<uint64_t, uint64_t>> ids;  // own, parent
  std::vector<uint64_t> ofDevice;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    uint64_t own = 0;
    uint64_t parent = 0;
    std::string numbers;
    if (!(fields >> own >> parent >> numbers)) continue;
    ids.emplace_back(own, parent);
    if (numbers == deviceField) ofDevice.push_back(own);
  }
  for (const auto& mount : ids) {
    for (const uint64_t id : ofDevice) {
      if (mount.second == id && mount.first != id) return true;
    }
  }
  return false;
}

NtfsRecords Settle(const MountKey& key) {
  NtfsRecords records;
  if (!RecordsWanted()) return records;
  const std::string mountinfo = ReadMountinfo();
  MountEntry mount;
  // A FUSE mount's device number is its own, so the device names the mount.
  if (!FindMount(mountinfo, 0, major(key.device), minor(key.device), &mount)) return records;
  if (mount.fsType != "fuse" && mount.fsType != "fuseblk") return records;
  if (!HoldsOption(mount.superOptions, "ro")) return records;
  std::string arguments;
  // Only ntfs-3g's processes are looked at: the records serve no other daemon.
  const int fd = OpenMountSource(key.device, &arguments, &Ntfs3gPrograms());
  if (fd < 0) return records;
  std::unique_ptr<NtfsVolumeModel> model;
  const bool shown = ShowsWhatRecordsHold(arguments);
  if (shown && NtfsVolumeModel::Open(fd, &model) != 0) model.reset();
  close(fd);
  if (model == nullptr) return records;
  records.model = std::move(model);
  records.mountsInside = HasMountsInside(mountinfo, key.device);
  return records;
}

// The mounts settled so far in the run.
std::unordered_map<MountKey, NtfsRecords, MountKeyHash>& SettledMounts() {
  static auto* settled = new std::unordered_map<MountKey, NtfsRecords, MountKeyHash>;
  return *settled;
}

}  // namespace

NtfsRecords NtfsRecordsOf(const MountKey& mount) {
  auto& settled = SettledMounts();
  const auto found = settled.find(mount);
  if (found != settled.end()) return found->second;
  NtfsRecords records = Settle(mount);
  settled.emplace(mount, records);
  return records;
}

bool SettledRecordReparseData(const MountKey& mount, uint64_t inode, std::vector<uint8_t>* data) {
  const auto& settled = SettledMounts();
  const auto found = settled.find(mount);
  if (found == settled.end() || found->second.model == nullptr) return false;
  NtfsVolumeModel::Entry entry;
  // Its inode is its record's number; the record in place is the one the mount shows.
  if (found->second.model->Look(inode, &entry) != 0 || entry.reparseData.size == 0) return false;
  data->assign(entry.reparseData.data, entry.reparseData.data + entry.reparseData.size);
  return true;
}

EntryFacts RecordFacts(const NtfsVolumeModel& model, uint64_t reference, const NtfsVolumeModel::Entry& entry) {
  EntryFacts facts;
  uint32_t attributes = entry.attributes;
  attributes = entry.folder ? attributes | FILE_ATTRIBUTE_DIRECTORY : attributes & ~FILE_ATTRIBUTE_DIRECTORY;
  facts.attributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  facts.creationTime = entry.creationTime;
  facts.accessTime = entry.accessTime;
  facts.writeTime = entry.writeTime;
  if (!entry.folder) {
    for (size_t i = 0; i < entry.streams; ++i) {
      const NtfsVolumeModel::Stream stream = model.StreamOf(reference, i);
      if (stream.name.length == 0) {
        facts.size = stream.size;
        break;
      }
    }
  }
  return facts;
}

bool IsNtfs3gFileLinkRecord(const NtfsVolumeModel::Entry& entry, uint64_t dataSize) {
  static const uint8_t kLinkTag[8] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
  return !entry.folder && entry.reparseTag == 0 && (entry.attributes & FILE_ATTRIBUTE_SYSTEM) != 0 &&
         (entry.attributes & FILE_ATTRIBUTE_ENCRYPTED) == 0 && entry.dataHeadKnown &&
         entry.dataHeadSize == sizeof(kLinkTag) && std::memcmp(entry.dataHead, kLinkTag, sizeof(kLinkTag)) == 0 &&
         dataSize > sizeof(kLinkTag);
}

bool RecordStreamNamed(const NtfsVolumeModel& model, uint64_t reference, const std::string& xattr,
                       NtfsFileFacts::Stream* found) {
  const bool unnamed = xattr.empty();
  if (!unnamed && xattr.compare(0, kUserPrefixLength, kUserPrefix) != 0) return false;
  NtfsVolumeModel::Entry entry;
  if (model.Look(reference, &entry) != 0) return false;
  for (size_t i = 0; i < entry.streams; ++i) {
    const NtfsVolumeModel::Stream stream = model.StreamOf(reference, i);
    if (unnamed != (stream.name.length == 0)) continue;
    std::u16string units;
    if (!unnamed) {
      units = stream.name.ToUtf16();
      // Named as the listing names it, and as the record is searched by that name.
      const std::string listed = Ntfs3gNameBytes(units.data(), units.size());
      if (xattr.compare(kUserPrefixLength, std::string::npos, listed) != 0) continue;
      const std::wstring wide = FromUtf16(units.data(), units.size());
      if (EncodeUtf8(wide.data(), wide.size()) != listed) return false;
    }
    found->name = units;
    found->size = stream.size;
    found->resident = stream.resident;
    found->flags = stream.flags;
    found->allocated = stream.allocated;
    found->compressed = stream.compressed;
    return true;
  }
  return false;
}
