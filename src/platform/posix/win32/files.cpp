// CreateFileW and the calls on files and stream paths. A handle holds an O_PATH
// descriptor: enough for statx and the /proc/self/fd link, no data access; a handle
// for a file's attributes, or for a symbolic link itself, holds the statx alone
// (layer_objects.h). Every path is resolved against the open folder searches, so
// paths beyond PATH_MAX work.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "entry_calls.h"
#include "entry_facts.h"
#include "error_codes.h"
#include "error_mapping.h"
#include "folder_anchors.h"
#include "folder_search.h"
#include "layer_objects.h"
#include "mft_reader.h"
#include "mft_record.h"
#include "ntfs3g.h"
#include "ntfs_records.h"
#include "stream_paths.h"
#include "stream_size.h"
#include "text_codec.h"
#include "win32_posix.h"
#include "xattr_target.h"

namespace {

// What a path names: a file or folder, or a named stream (user.* xattr) of one.
struct PathTarget {
  std::string file;    // UTF-8, as on disk
  ResolvedPath where;  // file, resolved against the open folders
  bool isStream = false;
  std::string xattr;
  // The entry that the deepest listing has just named, when file is its path and it
  // is a file or a folder (no link, no mount point): its facts are the listing's.
  const ListedEntry* listed = nullptr;
};

// A path ending in ":NAME:$DATA" names that stream of the file before it, one ending
// in "::$DATA" the file's own data; every other path names a file or folder as it is.
// Told by the text alone: the names the layer hands out hold no ':' (DecodeName), so
// the file "g:s:$DATA" and the stream s of g are different paths. False with the
// last error set for a path that cannot name anything.
bool ResolvePath(LPCWSTR path, PathTarget* target) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::wstring filePath(path);
  if (SplitStreamPath(path, &filePath, &target->xattr)) {
    target->isStream = true;
  } else {
    StripUnnamedDataTail(&filePath);
  }
  const ListedEntry* listed = ListedEntryNamed(filePath.c_str(), filePath.size());
  if (listed != nullptr && ReachedAsListed(*listed)) {
    target->listed = listed;
    target->where.AssignInFolder(listed->listing->anchor(), listed->name);
    target->file = PathInFolder(listed->listing->folderPath(), listed->name.c_str());
    return true;
  }
  target->file = EncodeUtf8(filePath.c_str(), filePath.size());
  if (target->file.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  target->where = ResolvedPath(target->file);
  return true;
}

// The size of a stream, or -1 with the last error set (a missing one is ERROR_FILE_NOT_FOUND,
// one whose size cannot be learnt fails with EOVERFLOW's message). presenceOnly: only
// whether the stream exists matters, so its size is not learnt.
int64_t StreamSize(const XattrTarget& target, const std::string& xattr, bool presenceOnly = false) {
  int64_t size = 0;
  int error;
  const ssize_t answered = presenceOnly ? target.Get(xattr.c_str(), nullptr, 0) : -1;
  if (presenceOnly && answered >= 0) {
    error = 0;
    size = answered;
  } else {
    // Also where a stream that ntfs-3g does not show is to be found in the record.
    error = ReadStreamSize(target, xattr, &size);
  }
  if (error != 0) {
    SetLastError(error == ENODATA ? ERROR_FILE_NOT_FOUND : ErrorCodeFromErrno(error));
    return -1;
  }
  return size;
}

// A stream shows its carrying entry's attributes without the folder and reparse
// bits (on ntfs-3g those include the compression of the file, which covers its streams).
DWORD StreamAttributes(DWORD carrying) {
  const DWORD attributes = carrying & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// The most that ntfs-3g shows as allocated for data that the MFT record holds itself.
constexpr uint64_t kMaxResidentShown = 4096;

// GetCompressedFileSizeW of a stream as its MFT record holds it (NTFS answers so): what a
// compressed or sparse stream uses, nothing for data inside the record, else its size.
uint64_t CompressedSizeOf(const NtfsFileFacts::Stream& stream, uint64_t size) {
  if (stream.resident || (stream.flags & (kNtfsAttributeCompressed | kNtfsAttributeSparse)) != 0) {
    return stream.OnDisk();
  }
  return size;
}

// The attribute bits of a stream's own compression and sparseness.
DWORD StreamFlagAttributes(const NtfsFileFacts::Stream& stream) {
  DWORD attributes = 0;
  if (stream.flags & kNtfsAttributeCompressed) attributes |= FILE_ATTRIBUTE_COMPRESSED;
  if (stream.flags & kNtfsAttributeSparse) attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
  return attributes;
}

// The stream of its record that a path names, where the path's file is one that the
// deepest listing has just named from its volume's records: one of its named streams, or
// the unnamed stream of the file itself. False where the mount answers.
bool ListedRecordStream(const PathTarget& target, NtfsFileFacts::Stream* stream) {
  const ListedEntry* listed = target.listed;
  if (listed == nullptr || listed->records == nullptr || (!target.isStream && !S_ISREG(listed->info.stx_mode))) {
    return false;
  }
  return RecordStreamNamed(*listed->records, listed->reference, target.isStream ? target.xattr : std::string(),
                           stream);
}

// Facts of a path without following its last component; a stream's carrier is
// followed, as a stream path opened without the reparse flag is.
bool DescribePath(const PathTarget& target, EntryFacts* facts, struct statx* info, bool streamCarrier) {
  const ResolvedPath& where = target.where;
  if (where.error() != 0) {
    SetLastError(MissingEntryError(where.error(), target.file));
    return false;
  }
  if (streamCarrier && target.listed != nullptr) {
    // The carrier is no link, so following it changes nothing, nor is it a mount point.
    *info = target.listed->info;
    *facts = target.listed->facts;
    return true;
  }
  int error = StatEntry(where.dirfd(), where.name(), info);
  if (error != 0) {
    SetLastError(MissingEntryError(error, target.file));
    return false;
  }
  // A carrier that is a link is followed, unless NTFS holds it as none (IsNtfs3gNoLink):
  // then it carries its streams itself.
  bool followed = false;
  if (streamCarrier && S_ISLNK(info->stx_mode) &&
      !IsNtfs3gNoLink(MountKeyOf(*info), XattrTarget::At(where, false))) {
    error = StatEntryFollowed(where.dirfd(), where.name(), info);
    if (error != 0) {
      SetLastError(MissingEntryError(error, target.file));
      return false;
    }
    followed = true;
  }
  // A stream belongs to the carrying folder's own metadata, also when that folder is a
  // volume's root: its compression then shows through, as on a drive root.
  bool mountPoint = false;
  if (!streamCarrier) {
    const ResolvedPath parent = where.WithSuffix("/..");
    mountPoint = IsMountPointAt(*info, parent.dirfd(), parent.name());
  }
  const XattrTarget xattrs = XattrTarget::At(where, followed);
  EntryAccess access;
  access.xattrs = &xattrs;
  access.targetFolderFd = where.dirfd();
  access.targetName = where.name();
  *facts = DescribeEntry(*info, mountPoint, access);
  return true;
}

// Opens the handle's entry, set up in file: the stream xattr when isStream; listed:
// what the listing learnt of this very entry (its statx), when it is one it has just named.
HANDLE OpenFileObject(FileObject* object, bool isStream, const std::string& xattr, const ListedEntry* listed) {
  std::unique_ptr<FileObject, FileObjectRelease> file(object);
  const int dirfd = file->where().dirfd();
  const char* name = file->where().name();

  // A file's attributes need no descriptor where the volume holds no NTFS metadata:
  // one statx (with the same search permission needed on the way as the open) gives
  // all that the handle will be asked.
  const FolderAnchor* folder = file->where().anchor();
  const bool folderOnNtfs3g =
      folder != nullptr && folder->volumeKnown() && KnownNtfs3gVolume(folder->volume()) == 1;
  const bool forAttributes = !isStream && !file->noFollow() && file->where().stable();
  // Only a stream or a link opened itself may be answered from the listing alone.
  const bool listedOffNtfs3g =
      listed != nullptr && (isStream || file->noFollow()) && !folderOnNtfs3g &&
      KnownNtfs3gVolume(MountKeyOf(listed->info)) == 0;
  if (isStream && listedOffNtfs3g && S_ISREG(listed->info.stx_mode)) {
    // A stream of a file just listed, on a volume without NTFS metadata: its handle needs
    // no descriptor either, only the stream to exist.
    if (StreamSize(XattrTarget::At(file->where(), false), xattr, true) < 0) return INVALID_HANDLE_VALUE;
    file->KeepFacts(listed->info);
    file->OpenedAsStream(xattr);
    return static_cast<HANDLE>(static_cast<LayerObject*>(file.release()));
  }
  if (!isStream && file->noFollow() && listedOffNtfs3g && S_ISLNK(listed->info.stx_mode) && file->where().stable()) {
    // A symbolic link just listed, opened itself, on a volume without NTFS metadata: no
    // descriptor either; its reparse data is read by its name when asked.
    file->KeepFacts(listed->info);
    const MoreFacts& more = listed->more;
    if (more.linkTextLength >= 0) file->KeepLinkText(more.linkText, static_cast<size_t>(more.linkTextLength));
    return static_cast<HANDLE>(static_cast<LayerObject*>(file.release()));
  }
  // A link is left to the open below, which decides whether to follow it.
  struct statx info;
  if (forAttributes && !folderOnNtfs3g) {
    if (listed != nullptr) {
      info = listed->info;
    } else if (const int error = StatEntry(dirfd, name, &info)) {
      SetLastError(MissingEntryError(error, file->path()));
      return INVALID_HANDLE_VALUE;
    }
  }
  if (forAttributes && !folderOnNtfs3g && !S_ISLNK(info.stx_mode)) {
    const MountKey volume = MountKeyOf(info);
    int knownNtfs3g = S_ISDIR(info.stx_mode) ? -1 : KnownNtfs3gVolume(volume);
    // A volume met for the first time is probed once, on the entry just described.
    if (!S_ISDIR(info.stx_mode) && knownNtfs3g < 0) {
      IsNtfs3gVolume(volume, XattrTarget::At(file->where(), listed == nullptr));
      // It may not have learnt it from this entry (one that vanished, say).
      knownNtfs3g = KnownNtfs3gVolume(volume);
    }
    if (!S_ISDIR(info.stx_mode) && knownNtfs3g == 0) {
      // And no descriptor. Off NTFS a file's facts follow from its statx alone, so the
      // listing's description of this very statx is the handle's.
      if (listed != nullptr) {
        file->KeepFacts(info, listed->facts);
      } else {
        file->KeepFacts(info);
      }
      return static_cast<HANDLE>(static_cast<LayerObject*>(file.release()));
    }
  }

  // The statx is kept for GetFileInformationByHandle, which the attributes are opened for.
  // A file or folder just listed is opened itself, never a link that took its place.
  const bool listedItself = listed != nullptr && !S_ISLNK(listed->info.stx_mode);
  bool described = false;
  const int fd =
      OpenEntry(file->where(), file->noFollow() || listedItself, forAttributes ? &info : nullptr, &described);
  if (fd < 0) {
    SetLastError(MissingEntryError(errno, file->path()));
    return INVALID_HANDLE_VALUE;
  }
  file->TakeDescriptor(fd);
  if (described) file->KeepFacts(info);
  if (isStream) {
    if (StreamSize(XattrTargetFor(*file), xattr, true) < 0) return INVALID_HANDLE_VALUE;
    file->OpenedAsStream(xattr);
  }
  return static_cast<HANDLE>(static_cast<LayerObject*>(file.release()));
}

// The statx of the handle's object: the one made when the handle was opened answers the
// first query; later ones look again, as the object may have changed meanwhile. False
// with the last error set.
bool StatHandle(FileObject* file, struct statx* info) {
  if (file->TakeFreshFacts(info)) return true;
  const int error = file->EnsureDescriptor();
  if (error != 0) {
    SetLastError(ErrorCodeFromErrno(error));
    return false;
  }
  const int statError = StatObject(file->fd(), info);
  if (statError != 0) {
    SetLastError(ErrorCodeFromErrno(statError));
    return false;
  }
  return true;
}

// The record of GetFileInformationByHandle; info: the statx of the object (its device and
// inode are the volume serial and the file index).
void FillFileInformation(const EntryFacts& facts, DWORD attributes, uint64_t size, uint64_t links,
                         const struct statx& info, LPBY_HANDLE_FILE_INFORMATION information) {
  const dev_t device = makedev(info.stx_dev_major, info.stx_dev_minor);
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
  const bool noFollow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  // The entry that the deepest listing has just named is opened from there.
  const ListedEntry* entry = path != nullptr ? ListedEntryNamed(path) : nullptr;
  if (entry != nullptr) {
    FileObject* file = NewReusableObject<FileObject>();
    file->OpenInFolder(entry->listing->anchor(), entry->name, noFollow);
    if (entry->records != nullptr && ReachedAsListed(*entry)) {
      // Its record answers the handle's first query: no descriptor, no call through the mount.
      file->KeepFacts(entry->info, entry->facts);
      file->KeepRecord(entry->records, entry->reference);
      return static_cast<HANDLE>(static_cast<LayerObject*>(file));
    }
    return OpenFileObject(file, false, std::string(), entry);
  }

  PathTarget target;
  if (!ResolvePath(path, &target)) return INVALID_HANDLE_VALUE;
  NtfsFileFacts::Stream stream;
  if (target.isStream && ListedRecordStream(target, &stream)) {
    // A stream that the record holds: its handle needs no descriptor until asked more.
    FileObject* file = NewReusableObject<FileObject>();
    file->Open(target.file, target.where, noFollow);
    file->OpenedAsStream(target.xattr);
    return static_cast<HANDLE>(static_cast<LayerObject*>(file));
  }
  if (target.where.error() != 0) {
    SetLastError(MissingEntryError(target.where.error(), target.file));
    return INVALID_HANDLE_VALUE;
  }
  FileObject* file = NewReusableObject<FileObject>();
  file->Open(target.file, target.where, noFollow);
  return OpenFileObject(file, target.isStream, target.xattr, target.listed);
}

BOOL CloseHandle(HANDLE handle) {
  FileObject* file = AsFileObject(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DeleteReusableObject(file);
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
  EntryFacts facts;
  if (file->records() != nullptr && !file->isStream() && file->TakeFreshDescription(&info, &facts)) {
    // From the handle's MFT record, as its listing described it; the listing's statx
    // holds the record's hard links. Links as Windows counts them (ntfs-3g shows a
    // folder with one).
    FillFileInformation(facts, facts.attributes, facts.size, S_ISDIR(info.stx_mode) ? 1 : info.stx_nlink, info,
                        information);
    return TRUE;
  }
  if (file->records() == nullptr && file->TakeFreshDescription(&info, &facts)) {
    // A file off NTFS that the listing has just described: nothing but its statx is
    // asked, for its links neither.
    if (facts.unknownSizeError != 0) {
      SetLastError(ErrorCodeFromErrno(facts.unknownSizeError));
      return FALSE;
    }
    FillFileInformation(facts, facts.attributes, facts.size, EntryLinks(info, EntryAccess()), info, information);
    return TRUE;
  }
  if (!StatHandle(file, &info)) return FALSE;
  const XattrTarget xattrs = XattrTargetFor(*file);

  // Only a folder can be a mount point, and a handle for a folder holds its descriptor.
  const bool mountPoint = !file->isStream() && S_ISDIR(info.stx_mode) && IsMountPointAt(info, file->fd(), "..");
  EntryAccess access;
  access.xattrs = &xattrs;
  access.targetFolderFd = file->where().dirfd();
  access.targetName = file->where().name();
  facts = DescribeEntry(info, mountPoint, access);
  if (facts.unknownSizeError != 0) {
    SetLastError(ErrorCodeFromErrno(facts.unknownSizeError));
    return FALSE;
  }

  DWORD attributes = facts.attributes;
  uint64_t size = facts.size;
  if (file->isStream()) {
    const int64_t streamSize = StreamSize(xattrs, file->streamXattr());
    if (streamSize < 0) return FALSE;
    attributes = StreamAttributes(attributes);
    size = static_cast<uint64_t>(streamSize);
  }

  FillFileInformation(facts, attributes, size, EntryLinks(info, access), info, information);
  return TRUE;
}

BOOL WINAPI GetFileInformationByHandleEx(HANDLE handle, int informationClass, LPVOID record, DWORD size) {
  FileObject* file = AsFileObject(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (informationClass != FileIdInfo || record == nullptr || size < sizeof(FILE_ID_INFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct statx info;
  // A handle answered from its record lies on a read-only volume: its identity stays.
  if (file->records() != nullptr && file->Facts() != nullptr) {
    info = *file->Facts();
  } else if (!StatHandle(file, &info)) {
    return FALSE;
  }
  // The volume is the device, the identity the inode number (on ntfs-3g the MFT record's),
  // in the low half, little-endian, as NTFS lays out its 64-bit file reference there.
  FILE_ID_INFO* identity = static_cast<FILE_ID_INFO*>(record);
  std::memset(identity, 0, sizeof(*identity));
  identity->VolumeSerialNumber = makedev(info.stx_dev_major, info.stx_dev_minor);
  for (int i = 0; i < 8; ++i) identity->FileId.Identifier[i] = static_cast<BYTE>(info.stx_ino >> (8 * i));
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  PathTarget target;
  if (!ResolvePath(path, &target)) return INVALID_FILE_ATTRIBUTES;
  NtfsFileFacts::Stream recordStream;
  if (target.isStream && ListedRecordStream(target, &recordStream)) {
    return StreamAttributes(target.listed->facts.attributes) | StreamFlagAttributes(recordStream);
  }
  EntryFacts facts;
  struct statx info;
  if (!DescribePath(target, &facts, &info, target.isStream)) return INVALID_FILE_ATTRIBUTES;
  if (!target.isStream) return facts.attributes;
  // A listed entry is reached itself, never through a link.
  const XattrTarget carrier = XattrTarget::At(target.where, target.listed == nullptr);
  if (StreamSize(carrier, target.xattr) < 0) return INVALID_FILE_ATTRIBUTES;
  DWORD attributes = StreamAttributes(facts.attributes);
  // A stream may be sparse, or compressed, where its file is not: NTFS shows the file as so.
  NtfsFileFacts::Stream stream;
  if (KnownNtfs3gVolume(MountKeyOf(info)) == 1 &&
      ReadStreamRecord(info, target.xattr, &stream)) {
    attributes |= StreamFlagAttributes(stream);
  }
  return attributes;
}

DWORD GetCompressedFileSizeW(LPCWSTR path, LPDWORD fileSizeHigh) {
  PathTarget target;
  if (!ResolvePath(path, &target)) return INVALID_FILE_SIZE;
  uint64_t size;
  NtfsFileFacts::Stream recordStream;
  if (ListedRecordStream(target, &recordStream)) {
    // What ntfs-3g shows allocated for a file is what its record says it takes.
    size = target.isStream ? CompressedSizeOf(recordStream, recordStream.size) : recordStream.OnDisk();
  } else if (target.where.error() != 0) {
    SetLastError(MissingEntryError(target.where.error(), target.file));
    return INVALID_FILE_SIZE;
  } else if (target.isStream) {
    const XattrTarget carrier = XattrTarget::At(target.where, target.listed == nullptr);
    const int64_t streamSize = StreamSize(carrier, target.xattr);
    if (streamSize < 0) return INVALID_FILE_SIZE;
    size = static_cast<uint64_t>(streamSize);
    // NTFS compresses, and leaves holes in, each stream on its own: only the record tells.
    NtfsFileFacts::Stream stream;
    if (ReadStreamRecord(carrier, target.xattr, &stream)) size = CompressedSizeOf(stream, size);
  } else {
    struct statx info;
    bool described = false;
    const int fd = OpenEntry(target.where, target.listed != nullptr, &info, &described);
    const int error = fd < 0 ? errno : described ? 0 : EIO;
    if (fd >= 0) close(fd);
    if (error != 0) {
      SetLastError(MissingEntryError(error, target.file));
      return INVALID_FILE_SIZE;
    }
    size = static_cast<uint64_t>(info.stx_blocks) * 512u;
    // ntfs-3g shows data kept inside the MFT record as one block.
    NtfsFileFacts record;
    if (size > 0 && size <= kMaxResidentShown &&
        KnownNtfs3gVolume(MountKeyOf(info)) == 1 &&
        ReadNtfs3gRecord(info, &record) == 0 && record.hasData) {
      size = CompressedSizeOf(record.data, size);
    }
  }
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(size >> 32);
  // A low word of 0xFFFFFFFF is then told from a failure by the cleared last error.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}
