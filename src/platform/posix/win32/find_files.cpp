// FindFirstFileW / FindNextFileW / FindClose over getdents64, one statx per entry,
// each resolved relative to the open folder so that no path is looked up again.
// An open listing registers its folder, so that the calls on the entries it names
// are resolved against it too, however deep the tree (folder_anchors.h).
// A deep walk holds only its deepest listings' descriptors (folder_search.h).
//
// A listing keeps the entry it handed out last (ListedEntry), so that the calls on
// that entry which the walk makes next are answered without looking it up again.
//
// A folder that the walk descends into is opened without following a link, relative
// to the listing that named it, and must be the object that its entry described: a
// folder swapped for a link or covered by a mount since it was listed is not entered.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/openat2.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "entry_facts.h"
#include "error_mapping.h"
#include "folder_anchors.h"
#include "folder_search.h"
#include "dirent_records.h"
#include "layer_objects.h"
#include "ntfs3g.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

// cFileName holds MAX_PATH characters, the last one for the terminator.
constexpr size_t kMaxNameChars = MAX_PATH - 1;

// Remembers the listed folder's identity, device and mount, against which entries are
// compared. info receives the statx of its "." entry when that can be made (as the
// entry's own would be: through "." it needs search permission, as every entry does).
// 0 when "." was described, else the errno of its statx.
int NoteFolder(FolderSearch* search, struct statx* info) {
  const int error =
      statx(search->fd, ".", AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryStatxMask, info) == 0 ? 0 : errno;
  if (error == 0 || statx(search->fd, "", AT_EMPTY_PATH, STATX_INO | kStatxMountIdBits, info) == 0) {
    search->folderInode = info->stx_ino;
    search->folderMount = MountKeyOf(*info);
    search->anchor->NoteVolume(search->folderMount);
  }
  return error;
}

constexpr DWORD kSkipEntry = 0xFFFFFFFFu;

// A folder that ntfs-3g shows as a link for a reparse point that it cannot resolve
// (ntfs3g.h): it cannot be listed, and its open says nothing that fits.
bool IsNtfs3gDataReparseFolder(const ResolvedPath& where) {
  struct statx self;
  if (where.error() != 0 ||
      statx(where.dirfd(), where.name(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryStatxMask, &self) != 0 ||
      !S_ISLNK(self.stx_mode)) {
    return false;
  }
  return IsNtfs3gDataReparsePoint(MountKeyOf(self), XattrTarget::At(where, false));
}

// The record of an entry from its facts.
void FillRecord(const EntryFacts& facts, WIN32_FIND_DATAW* findData) {
  std::memset(findData, 0, sizeof(*findData));
  findData->dwFileAttributes = facts.attributes;
  findData->dwReserved0 = facts.reparseTag;
  StoreFileTime(facts.creationTime, &findData->ftCreationTime);
  StoreFileTime(facts.accessTime, &findData->ftLastAccessTime);
  StoreFileTime(facts.writeTime, &findData->ftLastWriteTime);
  findData->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  findData->nFileSizeLow = static_cast<DWORD>(facts.size & 0xFFFFFFFFu);
}

// The record of the folder's own "." or "..": the folder's facts, as NTFS shows them.
void FillDotRecord(const FolderSearch& search, const wchar_t* name, WIN32_FIND_DATAW* findData) {
  FillRecord(search.folderFacts, findData);
  std::wcscpy(findData->cFileName, name);
}

// Fills the record for one name of the folder and makes it the listing's current
// entry. ERROR_SUCCESS, kSkipEntry for an entry that vanished, or the error of the
// entry; the record is only written on success.
// known: the entry's statx, when it has been made already; knownError: the errno of
// that statx when it failed.
DWORD DescribeFolderEntry(FolderSearch& search, const char* name, size_t nameLength, WIN32_FIND_DATAW* findData,
                          const struct statx* known = nullptr, int knownError = 0,
                          const FetchedFacts* fetched = nullptr) {
  ListedEntry& entry = LastListedEntry();
  entry.listing = nullptr;
  entry.listSizeKnown = fetched != nullptr && fetched->listError == 0;
  entry.listSize = entry.listSizeKnown ? fetched->listSize : 0;
  entry.linkTextLength = fetched != nullptr ? fetched->linkTextLength : -1;
  if (entry.linkTextLength > 0) std::memcpy(entry.linkText, fetched->linkText, static_cast<size_t>(entry.linkTextLength));
  entry.name.assign(name, nameLength);
  struct statx& info = entry.info;
  int error = knownError;
  if (known != nullptr) {
    info = *known;
  } else if (error == 0 &&
             statx(search.fd, entry.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryStatxMask, &info) != 0) {
    error = errno;
  }
  if (error != 0) return error == ENOENT ? kSkipEntry : ErrorCodeFromErrno(error);
  const size_t wideLength = DecodeNameInto(name, nameLength, entry.wideName, MAX_PATH);
  if (wideLength > kMaxNameChars) return ERROR_FILENAME_EXCED_RANGE;
  entry.wideLength = wideLength;

  // The listed folder is the entry's parent; its "." entry is the folder itself, never
  // a mount point, as a volume's root is none in its own listing.
  const bool mountPoint = IsMountPoint(info, search.folderMount);
  const XattrTarget xattrs = XattrTarget::InFolder(search.anchor.get(), entry.name.c_str(), false);
  EntryAccess access;
  access.xattrs = &xattrs;
  access.targetFolderFd = search.fd;
  access.targetName = entry.name.c_str();
  if (fetched != nullptr) access.linkTarget = fetched->linkTarget;
  entry.facts = DescribeEntry(info, mountPoint, access);

  FillRecord(entry.facts, findData);
  std::wmemcpy(findData->cFileName, entry.wideName, wideLength + 1);
  if (S_ISDIR(info.stx_mode)) {
    search.lastFolder.name = entry.name;
    search.lastFolder.inode = info.stx_ino;
    search.lastFolder.mount = MountKeyOf(info);
  }
  entry.listing = &search;
  return ERROR_SUCCESS;
}

// The record of an entry that could not be described: only its name, so that the
// caller sees that the listing has moved past it (the call itself fails).
void NameFailedEntry(const char* name, size_t nameLength, WIN32_FIND_DATAW* findData) {
  std::memset(findData, 0, sizeof(*findData));
  DecodeNameInto(name, nameLength, findData->cFileName, MAX_PATH);
  findData->cFileName[MAX_PATH - 1] = L'\0';
}

// Reads the next records of the listing into its buffer: 0, ENODATA at the end, or the errno.
int FillListingBuffer(FolderSearch* search) {
  EndReadAhead(&search->readAhead);
  if (search->buffer == nullptr || search->bufferCapacity < kListingBufferSize) {
    search->buffer.reset(new char[kListingBufferSize]);
    search->bufferCapacity = kListingBufferSize;
  }
  for (;;) {
    const long got = syscall(SYS_getdents64, search->fd, search->buffer.get(), kListingBufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    search->position = 0;
    search->end = static_cast<uint32_t>(got);
    return got == 0 ? ENODATA : 0;
  }
}

// Hands the buffer's records to the helpers; the one described already is left out.
void StartReadingAhead(FolderSearch* search) {
  search->readAhead =
      StartReadAhead(search->anchor, search->buffer.get(), search->end, search->describedAt, search->folderMount);
}

// The next entry of the listing into the record: ERROR_SUCCESS, ERROR_NO_MORE_FILES or
// the error of an entry (the cursor has moved past it, so the next call goes on; the
// record holds the entry's name alone).
DWORD ReadNextEntry(FolderSearch* search, WIN32_FIND_DATAW* findData) {
  if (LastListedEntry().listing == search) LastListedEntry().listing = nullptr;
  if (search->parked && !search->finished) {
    // Only the listing of a sub-folder, when it is closed, can take a parked one up.
    search->lostError = ERROR_PATH_NOT_FOUND;
  }
  if (search->lostError != ERROR_SUCCESS) {
    const DWORD lost = search->lostError;
    search->lostError = ERROR_SUCCESS;
    search->finished = true;
    return lost;
  }
  for (;;) {
    if (search->position >= search->end) {
      if (search->finished || search->fd < 0) return ERROR_NO_MORE_FILES;
      int error = search->openingReadError;
      if (error == 0 && search->atEnd) error = ENODATA;
      search->openingReadError = 0;
      if (error == 0) {
        error = FillListingBuffer(search);
        if (error == 0) StartReadingAhead(search);
      }
      if (error == ENODATA) {
        search->finished = true;
        search->buffer.reset();
        return ERROR_NO_MORE_FILES;
      }
      if (error != 0) {
        // A broken listing is reported once; a retry would fail the same way for ever.
        search->finished = true;
        return ErrorCodeFromErrno(error, true);
      }
    }

    const uint32_t at = search->position;
    DirentRecord record;
    if (!ReadDirentRecord(search->buffer.get(), search->end, at, &record)) {
      search->position = search->end;  // a malformed record: nothing after it can be trusted
      search->finished = true;
      return ERROR_GEN_FAILURE;
    }
    search->position = record.next;
    if (record.name != nullptr) search->resumeOffset = record.offset;
    const char* name = record.name;
    const size_t nameLength = record.nameLength;
    if (nameLength == 0) continue;
    if (IsDotName(name, nameLength)) {
      if (search->dotGiven) continue;
      FillDotRecord(*search, L".", findData);
      return ERROR_SUCCESS;
    }
    if (IsDotDotName(name, nameLength)) {
      // Nothing reads the parent's facts from a listing.
      FillDotRecord(*search, L"..", findData);
      return ERROR_SUCCESS;
    }
    LastListedEntry().position = at;
    DWORD result;
    FetchedFacts fetched;
    if (TakeFetchedFacts(search->readAhead, at, &fetched)) {
      result = DescribeFolderEntry(*search, name, nameLength, findData,
                                   fetched.statError == 0 ? &fetched.info : nullptr, fetched.statError, &fetched);
    } else if (at == search->describedAt) {
      search->describedAt = UINT32_MAX;
      const FetchedFacts& described = *search->described;
      result = DescribeFolderEntry(*search, name, nameLength, findData,
                                   described.statError == 0 ? &described.info : nullptr, described.statError,
                                   &described);
      search->described.reset();
    } else {
      result = DescribeFolderEntry(*search, name, nameLength, findData);
    }
    if (result == kSkipEntry) continue;
    if (result != ERROR_SUCCESS) NameFailedEntry(name, nameLength, findData);
    return result;
  }
}

// The error for a folder that open() refused; ENOTDIR on the folder itself is
// ERROR_DIRECTORY, on a component before it a missing path.
DWORD FolderOpenError(int error, const ResolvedPath& folder) {
  if (error == ENOENT) return ERROR_PATH_NOT_FOUND;
  if (error == ENOTDIR) {
    struct stat st;
    if (folder.error() == 0 && fstatat(folder.dirfd(), folder.name(), &st, 0) == 0 && !S_ISDIR(st.st_mode)) {
      return ERROR_DIRECTORY;
    }
    return ERROR_PATH_NOT_FOUND;
  }
  return ErrorCodeFromErrno(error, true);
}

HANDLE Fail(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

// Opens the folder that the listing's current entry names, without following a link
// and without crossing into a mount: the object listed, another one that took its
// place on the same mount, or nothing. *sameMount tells whether the kernel made sure
// of the mount (openat2). A descriptor, or -1 with errno set.
int OpenListedFolder(const FolderSearch& parent, bool* sameMount) {
  static std::atomic<bool> openat2Missing{false};
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  *sameMount = false;
  if (!openat2Missing.load(std::memory_order_relaxed)) {
    struct open_how how;
    std::memset(&how, 0, sizeof(how));
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, parent.fd, LastListedEntry().name.c_str(), &how, sizeof(how));
    if (fd >= 0 || errno != ENOSYS) {
      *sameMount = true;
      return static_cast<int>(fd);
    }
    openat2Missing.store(true, std::memory_order_relaxed);
  }
  return openat(parent.fd, LastListedEntry().name.c_str(), flags);
}

// Whether the open folder is the one its parent's entry described: the inode of its
// "." record settles it when the kernel kept the open on the parent's mount; else, or
// when that record says otherwise, a statx of the folder does.
bool IsListedFolder(const FolderSearch& search, const ListedEntry& listed, bool sameMount) {
  if (sameMount && search.openingReadError == 0) {
    DirentRecord record;
    for (uint32_t at = 0; at < search.end && ReadDirentRecord(search.buffer.get(), search.end, at, &record);
         at = record.next) {
      if (IsDotName(record.name, record.nameLength)) {
        if (record.inode == listed.info.stx_ino) return true;
        break;
      }
    }
  }
  struct statx now;
  if (statx(search.fd, "", AT_EMPTY_PATH, STATX_INO | kStatxMountIdBits, &now) != 0) return false;
  const MountKey listedMount = MountKeyOf(listed.info);
  const MountKey mount = MountKeyOf(now);
  return now.stx_ino == listed.info.stx_ino && mount.device == listedMount.device && SameMount(mount, listedMount);
}

// Describes the first entry of a listing just opened, from its first records, which
// also shows that the folder can be searched: its facts come from the read-ahead when
// a helper has made them. 0, or the errno of a folder whose entries cannot be
// described (no search permission), then told by its "." as before.
int DescribeFirstEntry(FolderSearch* search) {
  DirentRecord record;
  for (uint32_t at = 0; search->openingReadError == 0 && at < search->end &&
                        ReadDirentRecord(search->buffer.get(), search->end, at, &record);
       at = record.next) {
    if (record.nameLength == 0 || IsDotName(record.name, record.nameLength) ||
        IsDotDotName(record.name, record.nameLength)) {
      continue;
    }
    search->describedAt = at;
    search->described.reset(new FetchedFacts);
    FetchedFacts& described = *search->described;
    if (!TakeFetchedFacts(search->readAhead, at, &described)) {
      const std::string first(record.name, record.nameLength);
      described.statError = statx(search->fd, first.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryStatxMask,
                                  &described.info) == 0
                                ? 0
                                : errno;
      described.listError = -1;
    }
    if (described.statError != EACCES) return 0;
    break;
  }
  // No entry to tell it (an empty folder), or one refused: the folder's "." decides.
  struct statx dot;
  return statx(search->fd, ".", AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &dot) == 0 ? 0 : errno;
}

// Whether a folder that a helper opened ahead is what the listed name leads to now,
// as the walk's own open would find it: the same folder, not covered by a mount, not
// replaced by a link or another folder since.
bool IsStillListedFolder(const FolderSearch& parent, const PrefetchedListing& prefetched) {
  const ListedEntry& listed = LastListedEntry();
  struct statx now;
  if (statx(parent.fd, listed.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | kStatxMountIdBits,
            &now) != 0 ||
      !S_ISDIR(now.stx_mode)) {
    return false;
  }
  const MountKey listedMount = MountKeyOf(listed.info);
  const MountKey mount = MountKeyOf(now);
  if (now.stx_ino != listed.info.stx_ino || mount.device != listedMount.device || !SameMount(mount, listedMount)) {
    return false;
  }
  // And the descriptor is of that folder: "." is listed first where the kernel has it;
  // where its record says otherwise (some FUSE file systems give it no inode), as where
  // there is none, a statx of the descriptor tells, as for the walk's own open.
  DirentRecord record;
  for (uint32_t at = 0; prefetched.readError == 0 && at < prefetched.size &&
                        ReadDirentRecord(prefetched.buffer.get(), prefetched.size, at, &record);
       at = record.next) {
    if (IsDotName(record.name, record.nameLength)) {
      if (record.inode == now.stx_ino) return true;
      break;
    }
  }
  struct statx opened;
  return statx(prefetched.folder->fd(), "", AT_EMPTY_PATH, STATX_INO, &opened) == 0 && opened.stx_ino == now.stx_ino;
}

// Opens the listed sub-folder and reads its first records, or takes them from a
// helper that has done so. 0 or the errno of the open.
int OpenListedSubFolder(FolderSearch* parent, FolderSearch* search, bool* sameMount) {
  const ListedEntry& listed = LastListedEntry();
  std::unique_ptr<PrefetchedListing> prefetched = TakePrefetchedListing(parent->readAhead, listed.position);
  if (prefetched != nullptr && !IsStillListedFolder(*parent, *prefetched)) prefetched.reset();
  if (prefetched != nullptr) {
    *sameMount = true;
    search->HoldAnchor(prefetched->folder);
    search->buffer = std::move(prefetched->buffer);
    search->bufferCapacity = prefetched->capacity;
    search->position = 0;
    search->end = prefetched->size;
    search->atEnd = prefetched->atEnd;
    if (prefetched->readError != 0) {
      search->openingReadError = prefetched->readError;
    } else if (prefetched->size == 0) {
      search->finished = true;
    }
    search->readAhead = AdoptReadAhead(std::move(prefetched->readAhead));
    return 0;
  }
  int fd = OpenListedFolder(*parent, sameMount);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && GiveBackHeldFolders()) fd = OpenListedFolder(*parent, sameMount);
  if (fd < 0) return errno;
  search->Hold(fd);
  const int readError = FillListingBuffer(search);
  if (readError == ENODATA) {
    search->finished = true;
  } else {
    search->openingReadError = readError;
  }
  return 0;
}

// FindFirstFileW for the sub-folder that the deepest listing has just named.
HANDLE ListListedFolder(FolderSearch* parent, LPCWSTR pattern, size_t patternLength, LPWIN32_FIND_DATAW findData) {
  const ListedEntry& listed = LastListedEntry();
  bool sameMount = false;
  std::unique_ptr<FolderSearch> search(new FolderSearch);
  const int error = OpenListedSubFolder(parent, search.get(), &sameMount);
  if (error != 0) {
    // A link or a mount now, or no folder: not the folder listed.
    const bool replaced = error == ELOOP || error == ENOTDIR || error == EXDEV || error == ENOENT;
    return Fail(replaced ? ERROR_PATH_NOT_FOUND : ErrorCodeFromErrno(error, true));
  }
  if (!IsListedFolder(*search, listed, sameMount)) return Fail(ERROR_PATH_NOT_FOUND);
  const int searchError = DescribeFirstEntry(search.get());
  if (searchError != 0) return Fail(ErrorCodeFromErrno(searchError, true));

  search->folderInode = listed.info.stx_ino;
  search->folderMount = MountKeyOf(listed.info);
  search->anchor->NoteVolume(search->folderMount);
  search->folderFacts = listed.facts;
  search->folderPath = PathInFolder(parent->folderPath, listed.name.c_str());
  search->widePrefix.assign(pattern, patternLength - 1);
  search->parent = parent;
  search->parentPathLength = parent->folderPath.size();
  search->parentWidePrefixLength = parent->widePrefix.size();
  RegisterFolderAnchor(search->folderPath, search->anchor);
  search->registered = true;
  search->dotGiven = true;
  // The listing starts with the folder's own "." entry, as on NTFS.
  FillDotRecord(*search, L".", findData);
  AddOpenListing(search.get());
  // Once the listing is set up, unless a helper has begun on it already.
  if (search->readAhead.expired() && search->openingReadError == 0 && !search->finished) {
    StartReadingAhead(search.get());
  }
  return static_cast<HANDLE>(static_cast<LayerObject*>(search.release()));
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW findData) {
  if (pattern == nullptr || findData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const size_t patternLength = std::wcslen(pattern);
  if (patternLength > 2 && pattern[patternLength - 1] == L'*' && pattern[patternLength - 2] == L'/') {
    // The listing of a sub-folder that the deepest listing has just named.
    FolderSearch* parent = ListingNaming(pattern, patternLength - 2);
    const ListedEntry& entry = LastListedEntry();
    if (parent != nullptr && S_ISDIR(entry.info.stx_mode) && SameMount(MountKeyOf(entry.info), parent->folderMount)) {
      return ListListedFolder(parent, pattern, patternLength, findData);
    }
  }
  const std::string bytes = EncodeUtf8(pattern, patternLength);
  if (bytes.empty()) return Fail(ERROR_PATH_NOT_FOUND);

  const size_t slash = bytes.rfind('/');
  std::string folder;
  std::string last;
  if (slash == std::string::npos) {
    folder = ".";
    last = bytes;
  } else {
    folder = slash == 0 ? std::string("/") : bytes.substr(0, slash);
    last = bytes.substr(slash + 1);
  }
  // A path that ends in a separator names no entry.
  if (last.empty()) return Fail(ERROR_FILE_NOT_FOUND);

  FolderSearch* search = new FolderSearch;
  search->folderPath = folder;
  // The folder is opened following its last component, so an open folder of that
  // very path may stand for it.
  const ResolvedPath where(folder, true);
  DWORD result;
  if (last == "*") {
    // A folder that an open listing holds directly; when that listing has just named
    // it, it is the very object the listing described or it is not listed.
    FolderSearch* parent = where.error() == 0 ? ListingOf(where.anchor()) : nullptr;
    if (parent != nullptr && (std::strchr(where.name(), '/') != nullptr || std::strcmp(where.name(), ".") == 0)) {
      parent = nullptr;
    }
    const ListedFolder* listed =
        parent != nullptr && parent->lastFolder.name == where.name() ? &parent->lastFolder : nullptr;
    const int openFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (listed != nullptr ? O_NOFOLLOW : 0);
    const int fd = where.error() != 0 ? (errno = where.error(), -1) : openat(where.dirfd(), where.name(), openFlags);
    if (fd < 0) {
      const int error = errno;
      // The listed folder is a link now, or no folder.
      const DWORD code = IsNtfs3gDataReparseFolder(where) ? ERROR_NOT_SUPPORTED
                         : listed != nullptr && (error == ELOOP || error == ENOTDIR) ? ERROR_PATH_NOT_FOUND
                                                                                      : FolderOpenError(error, where);
      delete search;
      return Fail(code);
    }
    search->Hold(fd);
    struct statx dot;
    const int dotError = NoteFolder(search, &dot);
    if (dotError != 0) {
      // Its "." cannot be described, nor then any entry (a folder without search
      // permission): the folder cannot be listed.
      const DWORD code = ErrorCodeFromErrno(dotError, true);
      delete search;
      return Fail(code);
    }
    if (listed != nullptr && !(search->folderInode == listed->inode && search->folderMount.device == listed->mount.device &&
                               SameMount(search->folderMount, listed->mount))) {
      // Another object took the listed folder's place (a mount over it, a swapped folder).
      delete search;
      return Fail(ERROR_PATH_NOT_FOUND);
    }
    search->widePrefix.assign(pattern, patternLength - 1);
    if (parent != nullptr) {
      search->parent = parent;
      const size_t separator = folder.size() - std::strlen(where.name()) - 1;
      search->parentPathLength = separator == 0 ? 1 : separator;
      const std::wstring& parentPrefix = parent->widePrefix;
      if (parentPrefix.size() < patternLength && std::wmemcmp(pattern, parentPrefix.data(), parentPrefix.size()) == 0) {
        search->parentWidePrefixLength = parentPrefix.size();
      }
    }
    RegisterFolderAnchor(folder, search->anchor);
    search->registered = true;
    // The listing starts with the folder's own "." entry, as on NTFS: the folder opened,
    // so the listing exists even when its first name cannot be described.
    result = DescribeFolderEntry(*search, ".", 1, findData, &dot);
    search->folderFacts = LastListedEntry().facts;
    LastListedEntry().listing = nullptr;
    search->dotGiven = true;
    AddOpenListing(search);
  } else {
    // One entry, described as its folder's listing would show it.
    const int fd = where.error() != 0 ? (errno = where.error(), -1)
                                      : openat(where.dirfd(), where.name(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      delete search;
      return Fail(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorCodeFromErrno(error, true));
    }
    search->Hold(fd);
    struct statx dot;
    NoteFolder(search, &dot);
    result = DescribeFolderEntry(*search, last.data(), last.size(), findData);
    if (result == kSkipEntry) result = ERROR_FILE_NOT_FOUND;
    LastListedEntry().listing = nullptr;
    search->Release();
    search->finished = true;
  }
  if (result != ERROR_SUCCESS) {
    delete search;
    return Fail(result);
  }
  return static_cast<HANDLE>(static_cast<LayerObject*>(search));
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW findData) {
  FolderSearch* search = AsFolderSearch(handle);
  if (search == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (findData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD result = ReadNextEntry(search, findData);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}

void AnnounceWalk(bool entersSubFolders, bool stopsAtFirstFailure) {
  PlanReadAhead(entersSubFolders, !stopsAtFirstFailure);
}

BOOL FindClose(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  LayerObject* object = static_cast<LayerObject*>(handle);
  switch (object->kind) {
    case LayerObject::Kind::FolderSearch:
      RemoveOpenListing(static_cast<FolderSearch*>(object));
      delete static_cast<FolderSearch*>(object);
      return TRUE;
    case LayerObject::Kind::StreamSearch:
      object->Close();
      return TRUE;
    case LayerObject::Kind::File:
      break;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// FindFirstFileW with the arguments checked as Windows checks them. The basic record differs
// from the standard one only in its short name, which this layer never fills. The layer
// reads a folder in large batches anyway and compares names exactly, so a large fetch and
// a case-sensitive search ask for nothing more; a search limited to folders is advisory,
// as on a file system that cannot filter.
HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID findData, FINDEX_SEARCH_OPS searchOp,
                        LPVOID searchFilter, DWORD flags) {
  constexpr DWORD kKnownFlags = FIND_FIRST_EX_CASE_SENSITIVE | FIND_FIRST_EX_LARGE_FETCH;
  if ((level != FindExInfoStandard && level != FindExInfoBasic) ||
      (searchOp != FindExSearchNameMatch && searchOp != FindExSearchLimitToDirectories) || searchFilter != nullptr ||
      (flags & ~kKnownFlags) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  return FindFirstFileW(pattern, static_cast<LPWIN32_FIND_DATAW>(findData));
}
