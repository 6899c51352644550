// FindFirstFileW / FindNextFileW / FindClose over getdents64, one statx per entry,
// each resolved relative to the open folder so that no path is looked up again.
// An open listing registers its folder, so that the calls on the entries it names
// are resolved against it too, however deep the tree (folder_anchors.h).
// A deep walk holds only its deepest listings' descriptors (folder_search.h).
//
// A folder that the walk descends into is opened without following a link, relative
// to the listing that named it, and must be the object that its entry described: a
// folder swapped for a link or covered by a mount since it was listed is not entered.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "entry_facts.h"
#include "error_mapping.h"
#include "folder_anchors.h"
#include "folder_search.h"
#include "layer_objects.h"
#include "ntfs3g.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

constexpr size_t kListingBufferSize = 32768;
// cFileName holds MAX_PATH characters, the last one for the terminator.
constexpr size_t kMaxNameChars = MAX_PATH - 1;
// The fixed part of a getdents64 record as the kernel writes it: inode (8 bytes),
// offset (8), record length (2), type (1), then the name with its terminator.
constexpr size_t kDirentOffsetOffset = 8;
constexpr size_t kDirentLengthOffset = 16;
constexpr size_t kDirentNameOffset = 19;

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
    search->anchor->NoteVolume(search->folderMount.device, search->folderMount.id);
  }
  return error;
}

constexpr DWORD kSkipEntry = 0xFFFFFFFFu;

// Fills the record for one name of the folder. ERROR_SUCCESS, kSkipEntry for an
// entry that vanished, or the error of the entry; the record is only written on success.
// known: the entry's statx, when it has been made already.
DWORD DescribeFolderEntry(FolderSearch& search, const std::string& name, WIN32_FIND_DATAW* findData,
                          const struct statx* known = nullptr) {
  struct statx info;
  if (known != nullptr) {
    info = *known;
  } else if (statx(search.fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryStatxMask, &info) != 0) {
    const int error = errno;
    if (error == ENOENT) return kSkipEntry;
    return ErrorCodeFromErrno(error);
  }
  const std::wstring wideName = DecodeName(name);
  if (wideName.size() > kMaxNameChars) return ERROR_FILENAME_EXCED_RANGE;

  // The listed folder is the entry's parent; its "." entry is the folder itself, never
  // a mount point, as a volume's root is none in its own listing.
  const bool mountPoint = IsMountPoint(info, search.folderMount);
  const std::string xattrPath = ProcFdUsable() ? ProcFdPath(search.fd) + "/" + name
                                               : search.folderPath + "/" + name;
  EntryAccess access;
  access.xattrPath = xattrPath.c_str();
  access.xattrFollow = false;
  access.targetFolderFd = search.fd;
  access.targetName = name.c_str();
  const EntryFacts facts = DescribeEntry(info, mountPoint, access);

  std::memset(findData, 0, sizeof(*findData));
  findData->dwFileAttributes = facts.attributes;
  StoreFileTime(facts.creationTime, &findData->ftCreationTime);
  StoreFileTime(facts.accessTime, &findData->ftLastAccessTime);
  StoreFileTime(facts.writeTime, &findData->ftLastWriteTime);
  findData->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  findData->nFileSizeLow = static_cast<DWORD>(facts.size & 0xFFFFFFFFu);
  std::memcpy(findData->cFileName, wideName.data(), wideName.size() * sizeof(wchar_t));
  findData->cFileName[wideName.size()] = L'\0';
  if (S_ISDIR(info.stx_mode)) {
    search.lastFolder.name = name;
    search.lastFolder.inode = info.stx_ino;
    search.lastFolder.mount = MountKeyOf(info);
  }
  return ERROR_SUCCESS;
}

// The record of an entry that could not be described: only its name, so that the
// caller sees that the listing has moved past it (the call itself fails).
void NameFailedEntry(const std::string& name, WIN32_FIND_DATAW* findData) {
  std::memset(findData, 0, sizeof(*findData));
  const std::wstring wideName = DecodeName(name);
  const size_t length = wideName.size() < kMaxNameChars ? wideName.size() : kMaxNameChars;
  std::memcpy(findData->cFileName, wideName.data(), length * sizeof(wchar_t));
  findData->cFileName[length] = L'\0';
}

uint16_t ReadUint16(const char* bytes) {
  uint16_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

int64_t ReadInt64(const char* bytes) {
  int64_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

// The next entry of the listing into the record: ERROR_SUCCESS, ERROR_NO_MORE_FILES or
// the error of an entry (the cursor has moved past it, so the next call goes on; the
// record holds the entry's name alone).
DWORD ReadNextEntry(FolderSearch* search, WIN32_FIND_DATAW* findData) {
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
      if (search->buffer == nullptr) search->buffer.reset(new char[kListingBufferSize]);
      const long got = syscall(SYS_getdents64, search->fd, search->buffer.get(), kListingBufferSize);
      if (got < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        // A broken listing is reported once; a retry would fail the same way for ever.
        search->finished = true;
        return ErrorCodeFromErrno(error, true);
      }
      if (got == 0) {
        search->finished = true;
        search->buffer.reset();
        return ERROR_NO_MORE_FILES;
      }
      search->position = 0;
      search->end = static_cast<uint32_t>(got);
    }

    const char* record = search->buffer.get() + search->position;
    const size_t remaining = search->end - search->position;
    if (remaining <= kDirentNameOffset) {
      search->position = search->end;
      continue;
    }
    const size_t length = ReadUint16(record + kDirentLengthOffset);
    if (length <= kDirentNameOffset || length > remaining) {
      search->position = search->end;  // a malformed record: nothing after it can be trusted
      search->finished = true;
      return ERROR_GEN_FAILURE;
    }
    search->position += static_cast<uint32_t>(length);
    search->resumeOffset = ReadInt64(record + kDirentOffsetOffset);
    const size_t nameLength = strnlen(record + kDirentNameOffset, length - kDirentNameOffset);
    if (nameLength == 0) continue;
    const std::string name(record + kDirentNameOffset, nameLength);
    if (search->dotGiven && name == ".") continue;
    const DWORD result = DescribeFolderEntry(*search, name, findData);
    if (result == kSkipEntry) continue;
    if (result != ERROR_SUCCESS) NameFailedEntry(name, findData);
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

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW findData) {
  if (pattern == nullptr || findData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::string bytes = EncodeUtf8(pattern);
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
      const DWORD code =
          listed != nullptr && (error == ELOOP || error == ENOTDIR) ? ERROR_PATH_NOT_FOUND : FolderOpenError(error, where);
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
    if (parent != nullptr) {
      search->parent = parent;
      const size_t separator = folder.size() - std::strlen(where.name()) - 1;
      search->parentPathLength = separator == 0 ? 1 : separator;
    }
    RegisterFolderAnchor(folder, search->anchor);
    search->registered = true;
    // The listing starts with the folder's own "." entry, as on NTFS: the folder opened,
    // so the listing exists even when its first name cannot be described.
    result = DescribeFolderEntry(*search, ".", findData, &dot);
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
    result = DescribeFolderEntry(*search, last, findData);
    if (result == kSkipEntry) result = ERROR_FILE_NOT_FOUND;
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
      delete object;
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
