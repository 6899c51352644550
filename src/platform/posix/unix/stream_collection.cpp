// The stream list of an entry: its unnamed stream, then its user.* extended attributes.
#include "stream_collection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "entry_facts.h"
#include "mft_reader.h"
#include "ntfs3g.h"
#include "ntfs3g_names.h"
#include "text_codec.h"
#include "utf16.h"
#include "stream_paths.h"
#include "stream_size.h"

namespace {

// The NUL-separated attribute names.
int ReadXattrNames(const XattrTarget& target, std::string* names) {
  return ReadWhole([&](void* buffer, size_t size) { return target.List(static_cast<char*>(buffer), size); }, names);
}

// Fills the entries of a list one by one, reusing the ones it holds already (and the
// room their names hold), so that listing a walk's files allocates nothing.
class StreamList {
 public:
  explicit StreamList(std::vector<StreamEntry>* streams) : streams_(streams) {}
  ~StreamList() { streams_->resize(used_); }
  void Add(const wchar_t* name, size_t length, int64_t size) {
    if (used_ == streams_->size()) streams_->emplace_back();
    StreamEntry& entry = (*streams_)[used_++];
    entry.name.assign(name, length);
    entry.size = size;
  }
  void Add(const std::wstring& name, int64_t size) { Add(name.data(), name.size(), size); }

 private:
  std::vector<StreamEntry>* streams_;
  size_t used_ = 0;
};

const wchar_t kUnnamedStream[] = L"::$DATA";
constexpr size_t kUnnamedStreamLength = sizeof(kUnnamedStream) / sizeof(wchar_t) - 1;

// A size from the volume, which a record may give beyond what the signed size holds.
int64_t ClampedSize(uint64_t size) { return size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size); }

// The streams of a data reparse point (ntfs3g.h), which ntfs-3g does not list: those of its
// MFT record. A folder has no unnamed stream. 0 or the errno why they are not known.
int CollectRecordStreams(const XattrTarget& self, StreamList* list) {
  struct statx info;
  if (self.Stat(STATX_TYPE | STATX_INO | STATX_NLINK | kStatxMountIdBits, &info) != 0) return errno;
  NtfsFileFacts record;
  const int error = ReadNtfs3gRecord(info, &record);
  if (error != 0) return error;
  if (record.hasData) list->Add(kUnnamedStream, kUnnamedStreamLength, ClampedSize(record.data.size));
  for (const NtfsFileFacts::Stream& stream : record.streams) {
    const std::wstring name = FromUtf16(stream.name.data(), stream.name.size());
    list->Add(StreamNameFromXattr(kUserPrefix + EncodeUtf8(name.data(), name.size())), ClampedSize(stream.size));
  }
  return 0;
}

}  // namespace

int CollectStreams(const XattrTarget& target, const struct stat& st, std::vector<StreamEntry>* streams,
                   const ssize_t* knownListSize) {
  StreamList list(streams);
  if (S_ISLNK(st.st_mode)) {
    XattrTarget self = target;
    self.set_follow(false);
    const MountKey volume = MountKeyAt(self, st.st_dev);
    if (IsNtfs3gDataReparsePoint(volume, self)) return CollectRecordStreams(self, &list);
    // A link that ntfs-3g made is a file on the volume; its data is its one stream.
    if (IsNtfs3gFileLink(volume, target)) {
      const uint64_t size = Ntfs3gFileLinkSize(target, static_cast<uint64_t>(st.st_size));
      list.Add(kUnnamedStream, kUnnamedStreamLength, static_cast<int64_t>(size));
      return 0;
    }
    // The link itself, opened with the reparse flag: a link to a folder stands for a
    // junction, a folder, which has no unnamed stream.
    XattrTarget followed = target;
    followed.set_follow(true);
    struct statx to;
    if (followed.Stat(STATX_TYPE, &to) == 0 && S_ISDIR(to.stx_mode)) return 0;
    list.Add(kUnnamedStream, kUnnamedStreamLength, 0);
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    list.Add(kUnnamedStream, kUnnamedStreamLength, static_cast<int64_t>(st.st_size));
    // Devices, fifos and sockets carry no user attributes on Linux.
    if (!S_ISREG(st.st_mode)) return 0;
  }

  if (knownListSize != nullptr && *knownListSize == 0) return 0;
  // Kept from entry to entry: most have no names, and the others few.
  static thread_local std::string names;
  const int error = ReadXattrNames(target, &names);
  if (error == ENOTSUP || error == EOPNOTSUPP) return 0;  // a file system without xattrs
  if (error != 0) return error;

  // ntfs-3g names a stream once for every MFT record that holds a piece of it. Kept from
  // entry to entry, as the names are; a file has few streams.
  static thread_local std::vector<std::string_view> listed;
  listed.clear();
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find('\0', start);
    if (end == std::string::npos) end = names.size();
    const size_t nameStart = start;
    start = end + 1;
    if (end - nameStart <= kUserPrefixLength || names.compare(nameStart, kUserPrefixLength, kUserPrefix) != 0) continue;
    const std::string_view listedName = std::string_view(names).substr(nameStart, end - nameStart);
    if (std::find(listed.begin(), listed.end(), listedName) != listed.end()) continue;
    listed.push_back(listedName);
    const std::string name = names.substr(nameStart, end - nameStart);
    int64_t size = 0;
    const int sizeError = ReadStreamSize(target, name, &size);
    if (sizeError == ENODATA || sizeError == ENOTSUP || sizeError == EOPNOTSUPP) continue;  // removed meanwhile
    // A stream whose size is not known is listed at the size that is; the calls on
    // its stream path report it.
    if (sizeError != 0 && sizeError != EOVERFLOW) return sizeError;
    list.Add(StreamNameFromXattr(name), size);
  }
  return 0;
}

void CollectModelStreams(const NtfsVolumeModel& model, uint64_t reference, const NtfsVolumeModel::Entry& entry,
                         std::vector<StreamEntry>* streams) {
  StreamList list(streams);
  if (!entry.folder) {
    uint64_t size = 0;
    for (size_t i = 0; i < entry.streams; ++i) {
      const NtfsVolumeModel::Stream stream = model.StreamOf(reference, i);
      if (stream.name.length == 0) size = stream.size;
    }
    list.Add(kUnnamedStream, kUnnamedStreamLength, ClampedSize(size));
  }
  for (size_t i = 0; i < entry.streams; ++i) {
    const NtfsVolumeModel::Stream stream = model.StreamOf(reference, i);
    if (stream.name.length == 0) continue;
    const std::u16string units = stream.name.ToUtf16();
    list.Add(StreamNameFromXattr(kUserPrefix + Ntfs3gNameBytes(units.data(), units.size())), ClampedSize(stream.size));
  }
}
