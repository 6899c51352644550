// FindFirstStreamW / FindNextStreamW over user.* extended attributes. The list is
// read once when the search starts and handed out from the copy, so later
// changes to the attributes are not seen by an open search.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entry_calls.h"
#include "entry_facts.h"
#include "error_codes.h"
#include "error_mapping.h"
#include "folder_anchors.h"
#include "folder_search.h"
#include "layer_objects.h"
#include "ntfs3g.h"
#include "stream_paths.h"
#include "stream_collection.h"
#include "stream_records.h"
#include "stream_size.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

// cStreamName holds MAX_PATH + 36 characters, the last one for the terminator.
const size_t kMaxStreamNameChars = MAX_PATH + 36 - 1;

struct StreamSearchObject : LayerObject {
  static constexpr Kind kKind = Kind::StreamSearch;
  StreamSearchObject() : LayerObject(kKind) {}
  void Close() override { DeleteReusableObject(this); }
  void Recycle() { next = 0; }
  std::vector<StreamEntry> streams;
  size_t next = 0;
};

struct StreamSearchRelease {
  void operator()(StreamSearchObject* search) const { DeleteReusableObject(search); }
};

// The size, the name and its terminator: the room after the name is left as it was, as
// clearing all of it would cost more than the rest of the record.
void FillRecord(const StreamEntry& entry, WIN32_FIND_STREAM_DATA* record) {
  record->StreamSize.QuadPart = entry.size;
  const size_t count = entry.name.size() < kMaxStreamNameChars ? entry.name.size() : kMaxStreamNameChars;
  std::memcpy(record->cStreamName, entry.name.data(), count * sizeof(wchar_t));
  record->cStreamName[count] = L'\0';
}

StreamSearchObject* AsStreamSearch(HANDLE handle) { return AsLayerObject<StreamSearchObject>(handle); }

// The handle of a search whose streams are collected, its first record written; none
// when there are no streams.
HANDLE FirstStreamOf(std::unique_ptr<StreamSearchObject, StreamSearchRelease> search, LPVOID findStreamData) {
  if (search->streams.empty()) {
    SetLastError(ERROR_HANDLE_EOF);
    return INVALID_HANDLE_VALUE;
  }
  FillRecord(search->streams[0], static_cast<WIN32_FIND_STREAM_DATA*>(findStreamData));
  search->next = 1;
  return static_cast<HANDLE>(static_cast<LayerObject*>(search.release()));
}

// The search over the streams of the entry that st describes, its first record written.
// knownListSize: the size query of its names, when made already.
HANDLE StartStreamSearch(const XattrTarget& target, const struct stat& st, LPVOID findStreamData,
                         const ssize_t* knownListSize = nullptr) {
  std::unique_ptr<StreamSearchObject, StreamSearchRelease> search(NewReusableObject<StreamSearchObject>());
  const int error = CollectStreams(target, st, &search->streams, knownListSize);
  if (error != 0) {
    SetLastError(ErrorCodeFromErrno(error, S_ISDIR(st.st_mode)));
    return INVALID_HANDLE_VALUE;
  }
  return FirstStreamOf(std::move(search), findStreamData);
}

// The same search over the streams of a record of a volume's model (ntfs_records.h),
// as its look-up gave it.
HANDLE StartRecordStreamSearch(const NtfsVolumeModel& model, uint64_t reference, const NtfsVolumeModel::Entry& record,
                               LPVOID findStreamData) {
  std::unique_ptr<StreamSearchObject, StreamSearchRelease> search(NewReusableObject<StreamSearchObject>());
  CollectModelStreams(model, reference, record, &search->streams);
  return FirstStreamOf(std::move(search), findStreamData);
}

}  // namespace

HANDLE WINAPI FindFirstStreamW(LPCWSTR path, STREAM_INFO_LEVELS level, LPVOID findStreamData, DWORD flags) {
  if (path == nullptr || findStreamData == nullptr || level != FindStreamInfoStandard || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The entry that the deepest listing has just named (no link) is taken from there,
  // and reached without following a link that may have taken its place since.
  const ListedEntry* entry = ListedEntryNamed(path);
  if (entry != nullptr && entry->records != nullptr && ReachedAsListed(*entry)) {
    return StartRecordStreamSearch(*entry->records, entry->reference, entry->record, findStreamData);
  }
  if (entry != nullptr && ReachedAsListed(*entry)) {
    return StartStreamSearch(XattrTarget::InFolder(entry->listing->anchor().get(), entry->name.c_str(), false),
                             StatOf(entry->info), findStreamData,
                             entry->more.listError == 0 ? &entry->more.listSize : nullptr);
  }

  // Resolved against the open folders: the entries of a deep tree have long paths.
  // A final link is followed, as the system opens a path without the reparse flag,
  // unless NTFS holds it as no link (IsNtfs3gNoLink).
  const std::string bytes = EncodeUtf8(path);
  const ResolvedPath where(bytes);
  XattrTarget target = XattrTarget::At(where, true);
  struct statx info;
  int error = where.error();
  if (error == 0) error = StatEntry(where.dirfd(), where.name(), &info);
  if (error == 0 && S_ISLNK(info.stx_mode)) {
    XattrTarget link = target;
    link.set_follow(false);
    if (IsNtfs3gNoLink(MountKeyOf(info), link)) {
      target = link;
    } else {
      error = StatEntryFollowed(where.dirfd(), where.name(), &info);
    }
  }
  if (error != 0) {
    SetLastError(MissingEntryError(error, bytes));
    return INVALID_HANDLE_VALUE;
  }
  return StartStreamSearch(target, StatOf(info), findStreamData);
}

BOOL WINAPI FindNextStreamW(HANDLE handle, LPVOID findStreamData) {
  StreamSearchObject* search = AsStreamSearch(handle);
  if (search == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (findStreamData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (search->next >= search->streams.size()) {
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  FillRecord(search->streams[search->next], static_cast<WIN32_FIND_STREAM_DATA*>(findStreamData));
  ++search->next;
  return TRUE;
}
