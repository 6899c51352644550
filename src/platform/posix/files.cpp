// CreateFileW and the calls on files and stream paths. A handle holds an O_PATH
// descriptor: enough for statx and the /proc/self/fd link, no data access.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "error_mapping.h"
#include "layer_objects.h"
#include "ntfs3g.h"
#include "stream_paths.h"
#include "text_codec.h"
#include "win32_posix.h"
#include "xattr_target.h"

namespace {

const wchar_t kDataTail[] = L":$DATA";
const wchar_t kUnnamedDataTail[] = L"::$DATA";

bool EndsWith(const std::wstring& text, const wchar_t* tail) {
  const size_t length = std::wcslen(tail);
  return text.size() >= length && text.compare(text.size() - length, length, tail) == 0;
}

// What a path names: a file or folder, or a named stream (user.* xattr) of one.
struct PathTarget {
  std::string file;  // UTF-8, as on disk
  bool isStream = false;
  std::string xattr;
};

// A path ending in ":$DATA" is a stream path unless an entry of that very name
// exists. False with the last error set for a path that cannot name anything.
bool ResolvePath(LPCWSTR path, PathTarget* target) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::wstring wide(path);
  target->file = EncodeUtf8(wide.c_str(), wide.size());
  if (target->file.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!EndsWith(wide, kDataTail)) return true;
  struct stat st;
  if (lstat(target->file.c_str(), &st) == 0) return true;

  std::wstring filePath;
  std::string xattr;
  if (SplitStreamPath(wide.c_str(), &filePath, &xattr)) {
    target->file = EncodeUtf8(filePath.c_str(), filePath.size());
    target->isStream = true;
    target->xattr = xattr;
  } else if (EndsWith(wide, kUnnamedDataTail) && wide.size() > std::wcslen(kUnnamedDataTail)) {
    // "<file>::$DATA" is the file's own data.
    const size_t length = wide.size() - std::wcslen(kUnnamedDataTail);
    target->file = EncodeUtf8(wide.c_str(), length);
  }
  return true;
}

// ENOENT means a missing file when its folder exists, else a missing path.
DWORD MissingEntryError(int error, const std::string& file) {
  if (error != ENOENT) return ErrorCodeFromErrno(error);
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  struct stat st;
  if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

// The size of a stream, or -1 with the last error set (a missing one is ERROR_FILE_NOT_FOUND).
int64_t StreamSize(const XattrTarget& target, const std::string& xattr) {
  const ssize_t size = target.Get(xattr.c_str(), nullptr, 0);
  if (size < 0) {
    const int error = errno;
    SetLastError(error == ENODATA ? ERROR_FILE_NOT_FOUND : ErrorCodeFromErrno(error));
    return -1;
  }
  return static_cast<int64_t>(size);
}

// A folder is a mount point when its ".." lies on another mount.
bool IsOtherMountThanParent(int folderFd, const char* parentPath, const struct statx& info) {
  if (!S_ISDIR(info.stx_mode)) return false;
  struct statx parent;
  if (statx(folderFd, parentPath, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMountIdBits, &parent) != 0) return false;
  const unsigned bits = info.stx_mask & kStatxMountIdBits;
  if (bits != 0 && (parent.stx_mask & kStatxMountIdBits) == bits) {
    return info.stx_mnt_id != parent.stx_mnt_id;
  }
  return info.stx_dev_major != parent.stx_dev_major || info.stx_dev_minor != parent.stx_dev_minor;
}

// A stream shows its carrying entry's attributes without the folder and reparse
// bits (on ntfs-3g those include the compression of the file, which covers its streams).
DWORD StreamAttributes(DWORD carrying) {
  const DWORD attributes = carrying & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// Facts of a path without following its last component.
bool DescribePath(const std::string& file, EntryFacts* facts, struct statx* info, bool streamCarrier) {
  if (statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryStatxMask, info) != 0) {
    SetLastError(MissingEntryError(errno, file));
    return false;
  }
  const std::string parent = file + "/..";
  // A stream belongs to the carrying folder's own metadata, also when that folder is a
  // volume's root: its compression then shows through, as on a drive root.
  const bool otherMount = !streamCarrier && IsOtherMountThanParent(AT_FDCWD, parent.c_str(), *info);
  EntryAccess access;
  access.xattrPath = file.c_str();
  access.xattrFollow = false;
  access.targetFolderFd = AT_FDCWD;
  access.targetName = file.c_str();
  *facts = DescribeEntry(*info, otherMount, access);
  return true;
}

void StoreFileTime(uint64_t value, FILETIME* time) {
  time->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
  (void)access;
  (void)share;
  (void)security;
  (void)templateFile;
  if (disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  PathTarget target;
  if (!ResolvePath(path, &target)) return INVALID_HANDLE_VALUE;

  const bool noFollow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  const int fd = open(target.file.c_str(), O_PATH | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) {
    SetLastError(MissingEntryError(errno, target.file));
    return INVALID_HANDLE_VALUE;
  }
  FileObject* file = new FileObject;
  file->fd = fd;
  file->path = target.file;
  file->noFollow = noFollow;
  if (target.isStream) {
    struct stat st;
    const int error = StatFileObject(*file, &st);
    if (error != 0) {
      SetLastError(ErrorCodeFromErrno(error));
      delete file;
      return INVALID_HANDLE_VALUE;
    }
    if (StreamSize(XattrTargetFor(*file, st), target.xattr) < 0) {
      delete file;
      return INVALID_HANDLE_VALUE;
    }
    file->isStream = true;
    file->streamXattr = target.xattr;
  }
  return static_cast<HANDLE>(static_cast<LayerObject*>(file));
}

BOOL CloseHandle(HANDLE handle) {
  FileObject* file = AsFileObject(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete file;
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION information) {
  FileObject* file = AsFileObject(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct statx info;
  const int result = file->fd >= 0
                         ? statx(file->fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kEntryStatxMask, &info)
                         : statx(AT_FDCWD, file->path.c_str(), file->noFollow ? AT_SYMLINK_NOFOLLOW : 0, kEntryStatxMask,
                                 &info);
  if (result != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  const dev_t device = makedev(info.stx_dev_major, info.stx_dev_minor);
  struct stat identity;
  std::memset(&identity, 0, sizeof(identity));
  identity.st_dev = device;
  identity.st_ino = info.stx_ino;
  const XattrTarget xattrs = XattrTargetFor(*file, identity);

  const bool otherMount = !file->isStream &&
                          (file->fd >= 0 ? IsOtherMountThanParent(file->fd, "..", info)
                                         : IsOtherMountThanParent(AT_FDCWD, (file->path + "/..").c_str(), info));
  EntryAccess access;
  access.xattrPath = xattrs.path.c_str();
  access.xattrFollow = xattrs.follow;
  access.targetFolderFd = AT_FDCWD;
  access.targetName = file->path.c_str();
  const EntryFacts facts = DescribeEntry(info, otherMount, access);

  DWORD attributes = facts.attributes;
  uint64_t size = facts.size;
  if (file->isStream) {
    const int64_t streamSize = StreamSize(xattrs, file->streamXattr);
    if (streamSize < 0) return FALSE;
    attributes = StreamAttributes(attributes);
    size = static_cast<uint64_t>(streamSize);
  }

  // ntfs-3g counts a separate DOS short name as a link of its own; Windows does not.
  // It only answers for the short name while the file has one long name, so a count
  // above one with a short name present is exactly one link.
  uint64_t links = info.stx_nlink;
  const uint64_t mountId = (info.stx_mask & kStatxMountIdBits) != 0 ? info.stx_mnt_id : 0;
  if (links > 1 && IsNtfs3gVolume(device, xattrs.path.c_str(), xattrs.follow, mountId) &&
      HasNtfsDosName(xattrs.path.c_str(), xattrs.follow)) {
    --links;
  }

  std::memset(information, 0, sizeof(*information));
  information->dwFileAttributes = attributes;
  StoreFileTime(facts.creationTime, &information->ftCreationTime);
  StoreFileTime(facts.accessTime, &information->ftLastAccessTime);
  StoreFileTime(facts.writeTime, &information->ftLastWriteTime);
  information->dwVolumeSerialNumber = static_cast<DWORD>(device & 0xFFFFFFFFu);
  information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  information->nNumberOfLinks = links > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(links);
  information->nFileIndexHigh = static_cast<DWORD>(info.stx_ino >> 32);
  information->nFileIndexLow = static_cast<DWORD>(info.stx_ino & 0xFFFFFFFFu);
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  PathTarget target;
  if (!ResolvePath(path, &target)) return INVALID_FILE_ATTRIBUTES;
  EntryFacts facts;
  struct statx info;
  if (!DescribePath(target.file, &facts, &info, target.isStream)) return INVALID_FILE_ATTRIBUTES;
  if (!target.isStream) return facts.attributes;
  if (StreamSize(XattrTarget{target.file, false}, target.xattr) < 0) return INVALID_FILE_ATTRIBUTES;
  return StreamAttributes(facts.attributes);
}

DWORD GetCompressedFileSizeW(LPCWSTR path, LPDWORD fileSizeHigh) {
  PathTarget target;
  if (!ResolvePath(path, &target)) return INVALID_FILE_SIZE;
  uint64_t size;
  if (target.isStream) {
    const int64_t streamSize = StreamSize(XattrTarget{target.file, false}, target.xattr);
    if (streamSize < 0) return INVALID_FILE_SIZE;
    size = static_cast<uint64_t>(streamSize);
  } else {
    struct stat st;
    if (stat(target.file.c_str(), &st) != 0) {
      SetLastError(MissingEntryError(errno, target.file));
      return INVALID_FILE_SIZE;
    }
    size = static_cast<uint64_t>(st.st_blocks) * 512u;
  }
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(size >> 32);
  // A low word of 0xFFFFFFFF is then told from a failure by the cleared last error.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}
