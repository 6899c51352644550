// A folder listing from open to close: getdents64, one statx per entry, each resolved
// relative to the open folder so that no path is looked up again. An open listing
// registers its folder, so that the calls on the entries it names are resolved against
// it too, however deep the tree (folder_anchors.h).
//
// A folder that the walk descends into is opened without following a link, relative
// to the listing that named it, and must be the object that its entry described: a
// folder swapped for a link or covered by a mount since it was listed is not entered.
#include "folder_search.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <vector>

#include "dirent_records.h"
#include "entry_calls.h"
#include "ntfs3g.h"
#include "ntfs3g_names.h"
#include "text_codec.h"

namespace {

// cFileName holds MAX_PATH characters, the last one for the terminator.
constexpr size_t kMaxNameChars = MAX_PATH - 1;

// Whether a record's name is of ASCII units alone, none of them NUL or ':': then the
// bytes that ntfs-3g lists are those units as they are.
bool IsPlainName(const NtfsVolumeModel::Name& name) {
  if (name.wide) return false;
  for (size_t i = 0; i < name.length; ++i) {
    const uint8_t unit = name.bytes[i];
    if (unit == 0 || unit >= 0x80 || unit == ':') return false;
  }
  return true;
}

// Listings that keep their descriptor and buffer while deeper ones are open: enough
// for the depth of nearly every real tree, where taking a listing up again costs calls
// (an open, a statx and a seek on the way up, a close on the way down). Up to a quarter
// of what the helpers leave to the walk (an eighth of what the process may open), at
// least the fewer: the walk opens files besides. Below PATH_MAX, that is: a held
// listing also keeps its path, so a deeper walk holds few and its memory grows with
// its depth alone.
constexpr size_t kLeastHeldListings = 64;
constexpr size_t kMostHeldListings = 128;
constexpr size_t kHeldListingsOfLongPaths = 8;

size_t HeldListings() {
  static const size_t held = std::clamp(static_cast<size_t>(DescriptorCeiling() / 4), kLeastHeldListings,
                                        kMostHeldListings);
  return held;
}
// Parked listings that keep their buffer and read-ahead: the outermost ones, where the
// helpers work on the sub-folders that the walk goes into after the deep one it is in.
constexpr size_t kMostKeptAhead = 4;

// The open folder listings, in the order they were opened (a walk opens and closes
// them as a stack).
struct OpenListings {
  std::vector<FolderSearch*> searches;
  size_t held = 0;           // how many hold their descriptor
  size_t keptAhead = 0;      // parked ones that keep their read-ahead
  size_t firstUnparked = 0;  // every listing before it is parked
};

OpenListings& TheOpenListings() {
  static OpenListings* listings = new OpenListings;  // a search may be closed at exit
  return *listings;
}

ListedEntry& TheLastListedEntry() {
  static thread_local ListedEntry entry;
  return entry;
}

// A folder that ntfs-3g shows as a link for a reparse point that it cannot resolve
// (ntfs3g.h): it cannot be listed, and its open says nothing that fits.
bool IsNtfs3gDataReparseFolder(const ResolvedPath& where) {
  struct statx self;
  if (where.error() != 0 || StatEntry(where.dirfd(), where.name(), &self) != 0 || !S_ISLNK(self.stx_mode)) {
    return false;
  }
  return IsNtfs3gDataReparsePoint(MountKeyOf(self), XattrTarget::At(where, false));
}

// The errno of a folder that open() refused: ENOTDIR only when the folder itself is
// there and no folder; on a component before it, a missing path.
int FolderOpenError(int error, const ResolvedPath& folder) {
  if (error != ENOTDIR) return error;
  struct stat st;
  if (folder.error() == 0 && fstatat(folder.dirfd(), folder.name(), &st, 0) == 0 && !S_ISDIR(st.st_mode)) {
    return ENOTDIR;
  }
  return ENOENT;
}

// Whether the "." record among a folder's first records gives this inode.
bool DotRecordShows(const char* buffer, uint32_t size, uint64_t inode) {
  DirentRecord record;
  for (uint32_t at = 0; at < size && ReadDirentRecord(buffer, size, at, &record); at = record.next) {
    if (IsDotName(record.name, record.nameLength)) return record.inode == inode;
  }
  return false;
}

// The inode that libfuse's high-level interface gives every listed record.
constexpr uint64_t kUnlistedInode = 0xffffffff;
// What a folder's statx is made with where it is checked to be the one listed.
constexpr unsigned kListedFolderMask = STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME | kStatxMountIdBits;

bool SameTimestamp(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file system that lists no inodes numbers a node anew once the kernel has forgotten
// it, as it may between the listing's statx and the folder's open: there a folder now
// (buffer: its first records) is the one listed when it is unchanged on the same mount.
bool IsRenumberedFolder(const struct statx& now, const struct statx& listed, const char* buffer, uint32_t size) {
  return S_ISDIR(now.stx_mode) && SameMount(MountKeyOf(now), MountKeyOf(listed)) &&
         SameTimestamp(now.stx_mtime, listed.stx_mtime) && SameTimestamp(now.stx_ctime, listed.stx_ctime) &&
         DotRecordShows(buffer, size, kUnlistedInode);
}

}  // namespace

const ListedEntry& LastListedEntry() { return TheLastListedEntry(); }

const ListedEntry* ListedEntryNamed(const wchar_t* path, size_t length) {
  const std::vector<FolderSearch*>& searches = TheOpenListings().searches;
  if (searches.empty()) return nullptr;
  const FolderSearch* search = searches.back();
  const ListedEntry& entry = TheLastListedEntry();
  const std::wstring& prefix = search->widePrefix_;
  if (entry.listing != search || search->anchor_ == nullptr || prefix.empty()) return nullptr;
  if (length == kTerminatedPath) {
    // One pass over the path, which stops at its end: neither the prefix nor a name
    // holds a NUL, so a shorter path differs at its terminator, and one that matched
    // both has its terminator, or more, right after them.
    if (std::wcsncmp(path, prefix.data(), prefix.size()) != 0 ||
        std::wcsncmp(path + prefix.size(), entry.wideName, entry.wideLength) != 0 ||
        path[prefix.size() + entry.wideLength] != L'\0') {
      return nullptr;
    }
    return &entry;
  }
  if (length != prefix.size() + entry.wideLength ||
      std::wmemcmp(path + prefix.size(), entry.wideName, entry.wideLength) != 0 ||
      std::wmemcmp(path, prefix.data(), prefix.size()) != 0) {
    return nullptr;
  }
  return &entry;
}

bool ReachedAsListed(const ListedEntry& entry) {
  assert(entry.listing != nullptr);
  const mode_t mode = entry.info.stx_mode;
  return (S_ISREG(mode) || S_ISDIR(mode)) && SameMount(MountKeyOf(entry.info), entry.listing->folderMount());
}

FolderSearch::~FolderSearch() {
  RemoveFromOpenListings();
  EndReadAhead(&readAhead_);
  LetGoOfNextRecords(&nextRecords_);
  if (registered_) UnregisterFolderAnchor(folderPath_, anchor_.get());
  if (TheOpenListings().searches.empty()) {
    // The walk is over: the descriptors that helpers were to close are closed now, this one's too.
    anchor_.reset();
    CloseHandedOverDescriptors();
  }
}

void FolderSearch::HoldAnchor(const std::shared_ptr<FolderAnchor>& folder) {
  fd_ = folder->fd();
  anchor_ = folder;
}

// Holds a folder whose descriptor may still be pending (folder_anchors.h).
void FolderSearch::HoldPending(const std::shared_ptr<FolderAnchor>& folder) {
  anchor_ = folder;
  fd_ = folder->pending() ? -1 : folder->fd();
}

// The descriptor of a listing answered from the records, opened now if it was pending.
// 0 or the errno of that open.
int FolderSearch::EnsureDescriptor() {
  if (fd_ >= 0) return 0;
  if (anchor_ == nullptr) return ENOENT;
  const int error = anchor_->OpenError();
  if (error != 0) return error;
  fd_ = anchor_->fd();
  return 0;
}

void FolderSearch::Release() {
  if (registered_) UnregisterFolderAnchor(folderPath_, anchor_.get());
  registered_ = false;
  anchor_.reset();
  fd_ = -1;
}

void FolderSearch::Register() {
  anchor_->NoteVolume(folderKey_.mount);
  RegisterFolderAnchor(folderPath_, anchor_);
  registered_ = true;
}

// Remembers the listed folder's identity, against which entries are compared. info
// receives the statx of its "." entry when that can be made (as the entry's own would
// be: through "." it needs search permission, as every entry does). 0 when "." was
// described, else the errno of its statx.
int FolderSearch::NoteFolder(struct statx* info) {
  const int error = StatEntry(fd_, ".", info);
  if (error == 0 || statx(fd_, "", AT_EMPTY_PATH, STATX_INO | kStatxMountIdBits, info) == 0) {
    folderKey_ = ObjectKeyOf(*info);
    anchor_->NoteVolume(folderKey_.mount);
  }
  return error;
}

// Describes one name of the folder and makes it the listing's current entry. 0, or the
// errno of the entry (ENOENT: it vanished). fetched: its statx and more, when made
// already (by a helper, or when the listing opened). recorded: the attributes and
// reparse tag of the record of inode recordedInode, where the listing has its record.
int FolderSearch::Describe(const char* name, size_t nameLength, const FetchedFacts* fetched, const EntryFacts* recorded,
                           uint64_t recordedInode) {
  ListedEntry& entry = TheLastListedEntry();
  entry.listing = nullptr;
  entry.records = nullptr;
  entry.more = fetched != nullptr ? fetched->more : MoreFacts();
  entry.name.assign(name, nameLength);
  struct statx& info = entry.info;
  int error;
  if (fetched != nullptr) {
    error = fetched->statError;
    if (error == 0) info = fetched->info;
  } else {
    error = StatEntry(fd_, entry.name.c_str(), &info);
  }
  if (error != 0) return error;
  const size_t wideLength = DecodeNameInto(name, nameLength, entry.wideName, MAX_PATH);
  if (wideLength > kMaxNameChars) return ENAMETOOLONG;
  entry.wideLength = wideLength;

  // The listed folder is the entry's parent; its "." entry is the folder itself, never
  // a mount point, as a volume's root is none in its own listing.
  const bool mountPoint = IsMountPoint(info, folderKey_.mount);
  const XattrTarget xattrs = XattrTarget::InFolder(anchor_.get(), entry.name.c_str(), false);
  EntryAccess access;
  access.xattrs = &xattrs;
  access.targetFolderFd = fd_;
  access.targetName = entry.name.c_str();
  access.linkTarget = entry.more.linkTarget;
  // Only where the name still leads to that record on the listing's own mount.
  if (recorded != nullptr && info.stx_ino == recordedInode && !mountPoint &&
      SameMount(MountKeyOf(info), folderKey_.mount)) {
    access.recorded = recorded;
  }
  entry.facts = DescribeEntry(info, mountPoint, access);

  if (S_ISDIR(info.stx_mode)) {
    lastFolderName_ = entry.name;
    lastFolder_ = ObjectKeyOf(info);
  }
  entry.listing = this;
  return 0;
}

// Reads the next records of the listing into its buffer, or takes them from the helper
// that read them: 0, ENODATA at the end, or the errno.
int FolderSearch::FillBuffer() {
  EndReadAhead(&readAhead_);
  NextRecords next;
  if (TakeNextRecords(&nextRecords_, &next)) {
    if (next.readError != 0) return next.readError;
    position_ = 0;
    end_ = next.size;
    if (next.size == 0) return ENODATA;
    buffer_ = std::move(next.buffer);
    bufferCapacity_ = next.capacity;
    readAhead_ = AdoptReadAhead(std::move(next.readAhead));
    return 0;
  }
  if (buffer_ == nullptr || bufferCapacity_ < kListingBufferSize) {
    buffer_.reset(new char[kListingBufferSize]);
    bufferCapacity_ = kListingBufferSize;
  }
  const long got = ReadListing(fd_, buffer_.get(), kListingBufferSize);
  if (got < 0) return errno;
  position_ = 0;
  end_ = static_cast<uint32_t>(got);
  return got == 0 ? ENODATA : 0;
}

// Hands the buffer's records to the helpers; the one described already is left out.
void FolderSearch::StartReadingAhead() {
  readAhead_ = StartReadAhead(anchor_, buffer_.get(), end_, describedAt_, folderKey_.mount);
}

// Has a helper read the records after the buffer's while the walk takes these.
void FolderSearch::ReadOnAhead() {
  if (nextRecords_ == nullptr && !atEnd_ && !finished_ && openingReadError_ == 0) {
    nextRecords_ = ReadNextRecordsAhead(anchor_, end_, folderKey_.mount);
  }
}

Listed FolderSearch::Next(int* error) {
  ListedEntry& entry = TheLastListedEntry();
  if (entry.listing == this) entry.listing = nullptr;
  // Only the listing of a sub-folder, when it is closed, can take a parked one up.
  if (parked_ && !finished_) lostError_ = ENOENT;
  if (lostError_ != 0) {
    *error = lostError_;
    lostError_ = 0;
    finished_ = true;
    return Listed::Failed;
  }
  if (records_.model != nullptr) return NextFromRecords(error);
  for (;;) {
    if (position_ >= end_) {
      if (finished_ || fd_ < 0) return Listed::End;
      int readError = openingReadError_;
      if (readError == 0 && atEnd_) readError = ENODATA;
      openingReadError_ = 0;
      if (readError == 0) {
        readError = FillBuffer();
        if (readError == 0) {
          if (readAhead_.expired()) StartReadingAhead();
          ReadOnAhead();
        }
      }
      if (readError == ENODATA) {
        finished_ = true;
        buffer_.reset();
        return Listed::End;
      }
      if (readError != 0) {
        // A broken listing is reported once; a retry would fail the same way for ever.
        finished_ = true;
        *error = readError;
        return Listed::Failed;
      }
    }

    const uint32_t at = position_;
    DirentRecord record;
    if (!ReadDirentRecord(buffer_.get(), end_, at, &record)) {
      position_ = end_;  // a malformed record: nothing after it can be trusted
      finished_ = true;
      *error = EBADMSG;
      return Listed::Failed;
    }
    position_ = record.next;
    if (record.name != nullptr) resumeOffset_ = record.offset;
    const char* name = record.name;
    const size_t nameLength = record.nameLength;
    if (nameLength == 0) continue;
    if (IsDotName(name, nameLength)) {
      if (dotGiven_) continue;
      return Listed::Dot;
    }
    // Nothing reads the parent's facts from a listing.
    if (IsDotDotName(name, nameLength)) return Listed::DotDot;
    entry.position = at;
    int result;
    FetchedFacts fetched;
    if (TakeFetchedFacts(readAhead_, at, &fetched)) {
      result = Describe(name, nameLength, &fetched);
    } else if (at == describedAt_) {
      describedAt_ = UINT32_MAX;
      result = Describe(name, nameLength, described_.get());
      described_.reset();
    } else {
      result = Describe(name, nameLength, nullptr);
    }
    if (result == ENOENT) continue;
    if (result == 0) return Listed::Entry;
    *error = result;
    return Listed::FailedEntry;
  }
}

// Lists the folder from its volume's records where they are what the mount shows.
void FolderSearch::UseRecords(const struct statx& folder) {
  if (!S_ISDIR(folder.stx_mode)) return;
  NtfsRecords records = NtfsRecordsOf(MountKeyOf(folder));
  size_t count = 0;
  // A folder whose index is not sound is left to ntfs-3g, which reports what it finds.
  if (records.model == nullptr || records.model->Children(folder.stx_ino, &count) != 0) return;
  records_ = std::move(records);
  recordsFolder_ = folder;
  recordChildren_ = count;
}

Listed FolderSearch::NextFromRecords(int* error) {
  ListedEntry& entry = TheLastListedEntry();
  if (!dotDotGiven_) {
    dotDotGiven_ = true;
    return Listed::DotDot;
  }
  const NtfsVolumeModel& model = *records_.model;
  while (nextChild_ < recordChildren_) {
    const NtfsVolumeModel::Child child = model.ChildOf(recordsFolder_.stx_ino, nextChild_++);
    // The next children's facts are fetched from memory while this one is walked.
    if (nextChild_ < recordChildren_) model.PrefetchStreams(model.ChildOf(recordsFolder_.stx_ino, nextChild_).reference);
    if (nextChild_ + 1 < recordChildren_) {
      model.PrefetchRecord(model.ChildOf(recordsFolder_.stx_ino, nextChild_ + 1).reference);
    }
    const int result = DescribeRecord(child);
    if (result == ENOENT) continue;
    if (result == 0) return Listed::Entry;
    entry.listing = nullptr;
    *error = result;
    return Listed::FailedEntry;
  }
  finished_ = true;
  return Listed::End;
}

// Describes a child from its record, as ntfs-3g would show it; what the records cannot
// tell alone (links, reparse points, ntfs-3g's own special files, encrypted files, folders
// that may be mount points) is described through the mount. 0 or the errno, as Describe.
int FolderSearch::DescribeRecord(const NtfsVolumeModel::Child& child) {
  ListedEntry& entry = TheLastListedEntry();
  entry.listing = nullptr;
  entry.records = nullptr;
  if (IsPlainName(child.name)) {
    entry.name.assign(reinterpret_cast<const char*>(child.name.bytes), child.name.length);
  } else {
    const std::u16string units = child.name.ToUtf16();
    entry.name = Ntfs3gNameBytes(units.data(), units.size());
  }
  const NtfsVolumeModel& model = *records_.model;
  NtfsVolumeModel::Entry& record = entry.record;
  const int error = model.Look(child.reference, &record);
  // A record that is not sound cannot be read, as ntfs-3g says of it too.
  if (error == EINVAL || error == ESTALE) return EIO;
  if (error != 0) return error;
  const EntryFacts facts = RecordFacts(model, child.reference, record);
  const bool system = (record.attributes & FILE_ATTRIBUTE_SYSTEM) != 0 && !IsNtfs3gFileLinkRecord(record, facts.size);
  const bool special = record.reparseTag != 0 || system || (record.attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0 ||
                       (record.folder && records_.mountsInside);
  if (special) {
    // Described through the mount, which needs the folder's descriptor now.
    const int openError = EnsureDescriptor();
    if (openError != 0) return openError;
    const std::string name = entry.name;
    EntryFacts recorded = facts;
    recorded.reparseTag = record.reparseTag;
    return Describe(name.data(), name.size(), nullptr, &recorded, NtfsRecordNumber(child.reference));
  }

  const size_t wideLength = DecodeNameInto(entry.name.data(), entry.name.size(), entry.wideName, MAX_PATH);
  if (wideLength > kMaxNameChars) return ENAMETOOLONG;
  entry.wideLength = wideLength;
  entry.more = MoreFacts();
  entry.facts = facts;
  struct statx& info = entry.info;
  std::memset(&info, 0, sizeof(info));
  info.stx_mask = STATX_TYPE | STATX_INO | STATX_NLINK | STATX_SIZE | (recordsFolder_.stx_mask & kStatxMountIdBits);
  info.stx_mode = record.folder ? S_IFDIR : S_IFREG;
  info.stx_ino = NtfsRecordNumber(child.reference);
  info.stx_nlink = record.hardLinks;
  info.stx_size = entry.facts.size;
  info.stx_dev_major = recordsFolder_.stx_dev_major;
  info.stx_dev_minor = recordsFolder_.stx_dev_minor;
  info.stx_mnt_id = recordsFolder_.stx_mnt_id;
  info.stx_attributes_mask = STATX_ATTR_MOUNT_ROOT;  // no mount's root: none is mounted inside
  if (record.folder) {
    lastFolderName_ = entry.name;
    lastFolder_ = ObjectKeyOf(info);
  }
  entry.records = &model;
  entry.reference = child.reference;
  entry.listing = this;
  return 0;
}

// Whether the open folder is the one its parent's entry described: the inode of its
// "." record settles it when the kernel kept the open on the parent's mount; else, or
// when that record says otherwise, a statx of the folder does. *opened, the listed
// folder's key, becomes the one the kernel gives now where it renumbered the folder.
bool FolderSearch::IsListedFolder(const ListedEntry& listed, bool sameMount, ObjectKey* opened) const {
  const bool dotListed = sameMount && openingReadError_ == 0;
  if (dotListed && DotRecordShows(buffer_.get(), end_, listed.info.stx_ino)) return true;
  struct statx now;
  if (statx(fd_, "", AT_EMPTY_PATH, kListedFolderMask, &now) != 0) return false;
  if (SameObject(ObjectKeyOf(now), *opened)) return true;
  if (!dotListed || !IsRenumberedFolder(now, listed.info, buffer_.get(), end_)) return false;
  *opened = ObjectKeyOf(now);
  return true;
}

// Describes the first entry of a listing just opened, from its first records, which
// also shows that the folder can be searched: its facts come from the read-ahead when
// a helper has made them. 0, or the errno of a folder whose entries cannot be
// described (no search permission), then told by its "." as before.
int FolderSearch::DescribeFirstEntry() {
  DirentRecord record;
  for (uint32_t at = 0; openingReadError_ == 0 && at < end_ && ReadDirentRecord(buffer_.get(), end_, at, &record);
       at = record.next) {
    if (record.nameLength == 0 || IsDotName(record.name, record.nameLength) ||
        IsDotDotName(record.name, record.nameLength)) {
      continue;
    }
    describedAt_ = at;
    described_.reset(new FetchedFacts);
    FetchedFacts& described = *described_;
    if (!TakeFetchedFacts(readAhead_, at, &described)) {
      const std::string first(record.name, record.nameLength);
      described.statError = StatEntry(fd_, first.c_str(), &described.info);
      described.more = MoreFacts();
    }
    if (described.statError != EACCES) return 0;
    break;
  }
  // No entry to tell it (an empty folder), or one refused: the folder's "." decides.
  struct statx dot;
  return statx(fd_, ".", AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &dot) == 0 ? 0 : errno;
}

namespace {

// Whether a folder that a helper opened ahead is what the listed name leads to now,
// as the walk's own open would find it: the same folder, not covered by a mount, not
// replaced by a link or another folder since.
bool IsStillListedFolder(int parentFd, const ListedEntry& listed, const PrefetchedListing& prefetched) {
  struct statx now;
  if (statx(parentFd, listed.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kListedFolderMask, &now) != 0 ||
      !S_ISDIR(now.stx_mode)) {
    return false;
  }
  if (!SameObject(ObjectKeyOf(now), ObjectKeyOf(listed.info)) &&
      (prefetched.readError != 0 || !IsRenumberedFolder(now, listed.info, prefetched.buffer.get(), prefetched.size))) {
    return false;
  }
  // And the descriptor is of that folder: "." is listed first where the kernel has it;
  // where its record says otherwise (some FUSE file systems give it no inode), as where
  // there is none, a statx of the descriptor tells, as for the walk's own open.
  if (prefetched.readError == 0) {
    if (DotRecordShows(prefetched.buffer.get(), prefetched.size, now.stx_ino)) return true;
  }
  struct statx opened;
  return statx(prefetched.folder->fd(), "", AT_EMPTY_PATH, STATX_INO, &opened) == 0 && opened.stx_ino == now.stx_ino;
}

}  // namespace

// Opens the listed sub-folder and reads its first records, or takes them from a
// helper that has done so. 0 or the errno of the open.
int FolderSearch::OpenSubFolderOf(const FolderSearch& parent, const ListedEntry& listed, bool* sameMount) {
  if (records_.model != nullptr) {
    // Listed from the records: its descriptor is opened only for a call on its entries
    // that needs one, and then checked to be the folder listed.
    const ObjectKey folder = ObjectKeyOf(listed.info);
    HoldPending(FolderAnchor::Pending(parent.anchor_, listed.name, folder.inode, folder.mount));
    *sameMount = true;
    return 0;
  }
  std::unique_ptr<PrefetchedListing> prefetched = TakePrefetchedListing(parent.readAhead_, listed.position);
  if (prefetched != nullptr && !IsStillListedFolder(parent.fd_, listed, *prefetched)) prefetched.reset();
  if (prefetched != nullptr) {
    *sameMount = prefetched->sameMount;
    HoldAnchor(prefetched->folder);
    buffer_ = std::move(prefetched->buffer);
    bufferCapacity_ = prefetched->capacity;
    position_ = 0;
    end_ = prefetched->size;
    atEnd_ = prefetched->atEnd;
    if (prefetched->readError != 0) {
      openingReadError_ = prefetched->readError;
    } else if (prefetched->size == 0) {
      finished_ = true;
    }
    readAhead_ = AdoptReadAhead(std::move(prefetched->readAhead));
    nextRecords_ = std::move(prefetched->next);
    return 0;
  }
  const int fd = OpenSubFolderMakingRoom(parent.fd_, listed.name.c_str(), sameMount);
  if (fd < 0) return errno;
  Hold(fd);
  const int readError = FillBuffer();
  if (readError == ENODATA) {
    finished_ = true;
  } else {
    openingReadError_ = readError;
  }
  return 0;
}

int FolderSearch::OpenListedSubFolder(const ListedEntry& listed, const wchar_t* widePrefix, size_t prefixLength,
                                      std::unique_ptr<FolderSearch>* opened) {
  assert(listed.listing != nullptr && S_ISDIR(listed.info.stx_mode));
  FolderSearch* parent = listed.listing;
  bool sameMount = false;
  std::unique_ptr<FolderSearch> search(new FolderSearch);
  // Also a folder described through the mount (one that may be a mount point, and is none).
  if (parent->records_.model != nullptr) {
    search->UseRecords(listed.info);
    // One that is not listed from the records is opened from its parent's descriptor.
    if (search->records_.model == nullptr) {
      const int parentError = parent->EnsureDescriptor();
      if (parentError != 0) return parentError;
    }
  }
  const int error = search->OpenSubFolderOf(*parent, listed, &sameMount);
  if (error != 0) {
    // A link or a mount now, or no folder: not the folder listed.
    const bool replaced = error == ELOOP || error == ENOTDIR || error == EXDEV || error == ENOENT;
    return replaced ? ENOENT : error;
  }
  ObjectKey folder = ObjectKeyOf(listed.info);
  if (search->records_.model == nullptr && !search->IsListedFolder(listed, sameMount, &folder)) return ENOENT;
  const int searchError = search->records_.model != nullptr ? 0 : search->DescribeFirstEntry();
  if (searchError != 0) return searchError;

  search->folderKey_ = folder;
  search->folderFacts_ = listed.facts;
  search->folderPath_ = PathInFolder(parent->folderPath_, listed.name.c_str());
  search->widePrefix_.assign(widePrefix, prefixLength);
  search->parent_ = parent;
  search->parentPathLength_ = parent->folderPath_.size();
  search->parentWidePrefixLength_ = parent->widePrefix_.size();
  search->Register();
  // The listing starts with the folder's own "." entry, as on NTFS.
  search->dotGiven_ = true;
  search->AddToOpenListings();
  // Once the listing is set up, unless a helper has begun on it already.
  if (search->records_.model == nullptr && search->readAhead_.expired() && search->openingReadError_ == 0 &&
      !search->finished_) {
    search->StartReadingAhead();
  }
  if (search->records_.model == nullptr) search->ReadOnAhead();
  *opened = std::move(search);
  return 0;
}

namespace {

// The open listing whose descriptor a path was resolved against, or null.
FolderSearch* ListingOf(const FolderAnchor* anchor) {
  if (anchor == nullptr) return nullptr;
  const std::vector<FolderSearch*>& searches = TheOpenListings().searches;
  for (size_t i = searches.size(); i-- > 0;) {
    if (searches[i]->anchor().get() == anchor) return searches[i];
  }
  return nullptr;
}

}  // namespace

int FolderSearch::OpenFolder(const std::string& folderPath, const wchar_t* widePrefix, size_t prefixLength,
                             std::unique_ptr<FolderSearch>* opened) {
  std::unique_ptr<FolderSearch> search(new FolderSearch);
  search->folderPath_ = folderPath;
  // The folder is opened following its last component, so an open folder of that
  // very path may stand for it.
  const ResolvedPath where(folderPath, true);
  // A folder that an open listing holds directly; when that listing has just named
  // it, it is the very object the listing described or it is not listed.
  FolderSearch* parent = where.error() == 0 ? ListingOf(where.anchor()) : nullptr;
  if (parent != nullptr && (std::strchr(where.name(), '/') != nullptr || std::strcmp(where.name(), ".") == 0)) {
    parent = nullptr;
  }
  const bool listed = parent != nullptr && parent->lastFolderName_ == where.name();
  const int openFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (listed ? O_NOFOLLOW : 0);
  const int fd = where.error() != 0 ? (errno = where.error(), -1) : OpenAtMakingRoom(where.dirfd(), where.name(), openFlags);
  if (fd < 0) {
    const int error = errno;
    if (IsNtfs3gDataReparseFolder(where)) return ENOTSUP;
    // The listed folder is a link now, or no folder.
    if (listed && (error == ELOOP || error == ENOTDIR)) return ENOENT;
    return FolderOpenError(error, where);
  }
  search->Hold(fd);
  struct statx dot;
  // Its "." cannot be described, nor then any entry (a folder without search
  // permission): the folder cannot be listed.
  const int dotError = search->NoteFolder(&dot);
  if (dotError != 0) return dotError;
  // Another object took the listed folder's place (a mount over it, a swapped folder).
  if (listed && !SameObject(search->folderKey_, parent->lastFolder_)) return ENOENT;
  search->widePrefix_.assign(widePrefix, prefixLength);
  search->UseRecords(dot);
  if (parent != nullptr) {
    search->parent_ = parent;
    const size_t separator = folderPath.size() - std::strlen(where.name()) - 1;
    search->parentPathLength_ = separator == 0 ? 1 : separator;
    const std::wstring& parentPrefix = parent->widePrefix_;
    if (parentPrefix.size() < prefixLength + 1 &&
        std::wmemcmp(widePrefix, parentPrefix.data(), parentPrefix.size()) == 0) {
      search->parentWidePrefixLength_ = parentPrefix.size();
    }
  }
  RegisterFolderAnchor(folderPath, search->anchor_);
  search->registered_ = true;
  // The listing starts with the folder's own "." entry, as on NTFS: the folder opened,
  // so the listing exists even when its first name cannot be described.
  FetchedFacts described;
  described.info = dot;
  const int error = search->Describe(".", 1, &described);
  assert(error == 0);
  (void)error;
  search->folderFacts_ = TheLastListedEntry().facts;
  TheLastListedEntry().listing = nullptr;
  search->dotGiven_ = true;
  search->AddToOpenListings();
  *opened = std::move(search);
  return 0;
}

int FolderSearch::DescribeOne(const std::string& folderPath, const std::string& name,
                              std::unique_ptr<FolderSearch>* opened) {
  std::unique_ptr<FolderSearch> search(new FolderSearch);
  search->folderPath_ = folderPath;
  const ResolvedPath where(folderPath, true);
  const int fd = where.error() != 0 ? (errno = where.error(), -1)
                                    : OpenAtMakingRoom(where.dirfd(), where.name(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A missing folder is told as a path that leads through no folder.
    return errno == ENOENT ? ENOTDIR : errno;
  }
  search->Hold(fd);
  struct statx dot;
  search->NoteFolder(&dot);
  const int error = search->Describe(name.data(), name.size(), nullptr);
  TheLastListedEntry().listing = nullptr;
  search->Release();
  search->finished_ = true;
  if (error != 0) return error;
  *opened = std::move(search);
  return 0;
}

// Parks the outermost held listing that a deeper open listing lies in, while more than
// the limit above hold their descriptor.
void FolderSearch::ParkOuterListings() {
  OpenListings& listings = TheOpenListings();
  const FolderSearch* deepest = listings.searches.empty() ? nullptr : listings.searches.back();
  const size_t limit =
      deepest != nullptr && deepest->folderPath_.size() >= PATH_MAX ? kHeldListingsOfLongPaths : HeldListings();
  size_t at = listings.firstUnparked;
  while (listings.held > limit && at < listings.searches.size()) {
    FolderSearch* search = listings.searches[at];
    if (search->parked_) {
      if (at == listings.firstUnparked) ++listings.firstUnparked;
      ++at;
      continue;
    }
    if (search->openChildren_ == 0 || search->anchor_ == nullptr) {
      ++at;
      continue;
    }
    search->Park();
    --listings.held;
    if (at == listings.firstUnparked) ++listings.firstUnparked;
    ++at;
  }
}

void FolderSearch::Park() {
  // Taken up, the listing goes on from a descriptor of its own.
  LetGoOfNextRecords(&nextRecords_);
  Release();
  OpenListings& listings = TheOpenListings();
  if (!readAhead_.expired() && listings.keptAhead < kMostKeptAhead) {
    keptAhead_ = true;
    ++listings.keptAhead;
  } else {
    EndReadAhead(&readAhead_);
    buffer_.reset();
    // The records not taken yet are read again where the listing goes on; where none
    // are left before its end, nothing is.
    atEnd_ = atEnd_ && position_ >= end_;
    position_ = end_ = 0;
  }
  std::string().swap(folderPath_);
  std::wstring().swap(widePrefix_);
  if (TheLastListedEntry().listing == this) TheLastListedEntry().listing = nullptr;
  parked_ = true;
}

// Takes a parked listing up again from the descriptor of a folder that lies in it.
void FolderSearch::TakeUp(const FolderSearch& child) {
  OpenListings& listings = TheOpenListings();
  parked_ = false;
  if (listIndex_ < listings.firstUnparked) listings.firstUnparked = listIndex_;
  const bool kept = keptAhead_;
  if (kept) {
    keptAhead_ = false;
    --listings.keptAhead;
  }
  if (records_.model != nullptr) {
    // Its descriptor stays pending: the one its sub-folder would have been opened from,
    // or else its sub-folder's "..", from the sub-folder opened (no chain of them grows).
    const std::shared_ptr<FolderAnchor>& below = child.anchor_;
    std::shared_ptr<FolderAnchor> above = below != nullptr ? below->PendingParent() : nullptr;
    if (above == nullptr && below != nullptr && below->OpenError() == 0) {
      above = FolderAnchor::Pending(below, "..", folderKey_.inode, folderKey_.mount);
    }
    if (above == nullptr) {
      if (!finished_) lostError_ = ENOENT;
      finished_ = true;
      return;
    }
    HoldPending(above);
  } else {
    const int fd = child.fd_ < 0 ? -1 : OpenAtMakingRoom(child.fd_, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct statx now;
    bool same = fd >= 0 && statx(fd, "", AT_EMPTY_PATH, STATX_INO | kStatxMountIdBits, &now) == 0 &&
                SameObject(ObjectKeyOf(now), folderKey_);
    // A kept buffer goes on where its records end, the others where the last record taken
    // ends; one that has its last records taken goes on nowhere.
    if (same && !finished_ && !atEnd_) same = lseek(fd, kept ? OffsetAfter() : resumeOffset_, SEEK_SET) >= 0;
    if (!same) {
      // The folder is no longer where its sub-folder is: the rest of its listing is lost.
      if (kept) {
        EndReadAhead(&readAhead_);
        buffer_.reset();
        atEnd_ = false;
        position_ = end_ = 0;
      }
      if (fd >= 0) close(fd);
      if (!finished_) lostError_ = ENOENT;
      finished_ = true;
      return;
    }
    Hold(fd);
  }
  folderPath_ = child.folderPath_.substr(0, child.parentPathLength_);
  widePrefix_ = child.widePrefix_.substr(0, child.parentWidePrefixLength_);
  Register();
  ++listings.held;
}

// The offset at which the listing goes on after the records in its buffer.
int64_t FolderSearch::OffsetAfter() const {
  int64_t after = resumeOffset_;
  DirentRecord record;
  for (uint32_t at = position_; at < end_ && ReadDirentRecord(buffer_.get(), end_, at, &record); at = record.next) {
    if (record.name != nullptr) after = record.offset;
  }
  return after;
}

// A listing that has just opened its folder joins the open listings; outer ones may
// be parked.
void FolderSearch::AddToOpenListings() {
  OpenListings& listings = TheOpenListings();
  listIndex_ = listings.searches.size();
  listings.searches.push_back(this);
  ++listings.held;
  if (parent_ != nullptr) ++parent_->openChildren_;
  ParkOuterListings();
}

// A listing that is closed leaves them; its parent, when parked, is taken up again.
void FolderSearch::RemoveFromOpenListings() {
  OpenListings& listings = TheOpenListings();
  std::vector<FolderSearch*>& searches = listings.searches;
  if (TheLastListedEntry().listing == this) TheLastListedEntry().listing = nullptr;
  if (listIndex_ >= searches.size() || searches[listIndex_] != this) return;
  if (parent_ != nullptr) {
    assert(parent_->openChildren_ > 0);
    --parent_->openChildren_;
    if (parent_->parked_) parent_->TakeUp(*this);
  }
  // Listings opened inside this one lose it as their parent.
  for (size_t i = listIndex_ + 1; i < searches.size(); ++i) {
    if (searches[i]->parent_ == this) searches[i]->parent_ = nullptr;
  }
  if (!parked_ && anchor_ != nullptr) --listings.held;
  if (keptAhead_) --listings.keptAhead;
  searches.erase(searches.begin() + static_cast<std::ptrdiff_t>(listIndex_));
  for (size_t i = listIndex_; i < searches.size(); ++i) searches[i]->listIndex_ = i;
  if (listIndex_ < listings.firstUnparked) --listings.firstUnparked;
}
