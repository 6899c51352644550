// DeviceIoControl for the two requests Dirometer makes: the reparse data of an
// entry and its object id. On ntfs-3g both come from the NTFS metadata that
// ntfs-3g exposes as extended attributes; elsewhere they are made from POSIX
// facts (symbolic links, mount points, device and inode numbers).
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "entry_calls.h"
#include "entry_facts.h"
#include "error_codes.h"
#include "error_mapping.h"
#include "kernel_files.h"
#include "layer_objects.h"
#include "ntfs3g.h"
#include "ntfs_records.h"
#include "ntfs_volume_model.h"
#include "mountinfo.h"
#include "reparse_data.h"
#include "text_codec.h"
#include "win32_posix.h"
#include "xattr_target.h"

namespace {

const char kNtfsReparseData[] = "system.ntfs_reparse_data";
const char kNtfsObjectId[] = "system.ntfs_object_id";
const size_t kReparseHeaderSize = 8;  // tag, data length, reserved
const size_t kObjectIdRecordSize = 64;
const size_t kObjectIdSize = 16;

// Copies the answer out as the system does: what fits, ERROR_MORE_DATA when not all
// of it did, ERROR_INSUFFICIENT_BUFFER when not even the header fits.
BOOL CopyOut(const std::vector<uint8_t>& data, size_t minimum, LPVOID outBuffer, DWORD outSize,
             LPDWORD bytesReturned) {
  if (outSize < minimum) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (outBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const size_t count = data.size() < outSize ? data.size() : outSize;
  if (count > 0) std::memcpy(outBuffer, data.data(), count);
  if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(count);
  if (count < data.size()) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  return TRUE;
}

BOOL FailWith(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Whether the handle's object lies on an ntfs-3g volume, probed on the object itself.
// The mount id tells a volume from an earlier one that had the same device number.
// The handle holds its descriptor (StatFileObject has opened it).
// The volume of the handle's object, st a stat of it.
MountKey VolumeOf(const FileObject& file, const struct stat& st) {
  MountKey volume;
  volume.device = st.st_dev;
  struct statx info;
  if (file.Facts() != nullptr) {
    // The statx that the handle was opened with describes the same object.
    volume = MountKeyOf(*file.Facts());
  } else if (StatObject(file.fd(), &info) == 0) {
    volume = MountKeyOf(info);
  }
  return volume;
}

bool OnNtfs3g(const FileObject& file, const struct stat& st, const XattrTarget& target) {
  return IsNtfs3gVolume(VolumeOf(file, st), target);
}

// The whole value of an attribute.
int ReadXattr(const XattrTarget& target, const char* name, std::vector<uint8_t>* value) {
  return ReadWhole([&](void* buffer, size_t size) { return target.Get(name, buffer, size); }, value);
}

// The reparse data of a symbolic link with this text: both names are the text, flag 1
// when it is relative.
BOOL SymlinkReparseData(const std::string& text, LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned) {
  const std::wstring name = DecodeUtf8(text);
  const uint32_t flags = (!text.empty() && text[0] == '/') ? 0 : 1;
  return CopyOut(BuildSymlinkReparseData(name, name, flags), kReparseHeaderSize, outBuffer, outSize, bytesReturned);
}

// The reparse data of a lazy link handle, from the text its listing read, else from the
// link read by its name now.
BOOL LazyLinkReparseData(const FileObject& file, LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned) {
  if (const std::string* kept = file.KeptLinkText()) return SymlinkReparseData(*kept, outBuffer, outSize, bytesReturned);
  std::string text;
  const int error = file.where().error() != 0 ? file.where().error()
                                               : ReadLinkText(file.where().dirfd(), file.where().name(), &text);
  // No link any more: as for any other entry that is none off ntfs-3g.
  if (error == EINVAL) return FailWith(ERROR_NOT_A_REPARSE_POINT);
  // Gone: as an open of the entry would have failed.
  if (error != 0) return FailWith(MissingEntryError(error, file.path()));
  return SymlinkReparseData(text, outBuffer, outSize, bytesReturned);
}

// Whether the handle's folder is a mount point (IsMountPoint), and then the id under
// which /proc/self/mountinfo lists its mount: the older kind (STATX_MNT_ID), 0 when the
// kernel does not tell it. Returns 0 or the errno.
int ReadMountPoint(const FileObject& file, bool* mountPoint, uint64_t* listedMountId) {
  struct statx self;
  const int error = StatObject(file.fd(), &self);
  if (error != 0) return error;
  *mountPoint = IsMountPointAt(self, file.fd(), "..");
  if (!*mountPoint) return 0;
  return ListedMountIdOf(file.fd(), listedMountId);
}

BOOL GetReparsePoint(FileObject& file, LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned) {
  if (file.lazyLink()) return LazyLinkReparseData(file, outBuffer, outSize, bytesReturned);
  // Any other lazy handle followed its last component to a file that is no folder on a
  // volume without NTFS metadata: neither a mount point, a link nor anything else with
  // reparse data.
  if (file.lazy()) return FailWith(ERROR_NOT_A_REPARSE_POINT);
  struct stat st;
  const int statError = StatFileObject(file, &st);
  if (statError != 0) return FailWith(ErrorCodeFromErrno(statError));
  const XattrTarget target = XattrTargetFor(file);

  // A mounted volume comes first: the root of an ntfs-3g volume mounted inside
  // the tree is a mount point, whatever its own metadata says.
  if (S_ISDIR(st.st_mode)) {
    bool mountPoint = false;
    uint64_t mountId = 0;
    const int error = ReadMountPoint(file, &mountPoint, &mountId);
    if (error != 0) return FailWith(ErrorCodeFromErrno(error, true));
    if (mountPoint) {
      std::string source;
      FindMountSource(ReadMountinfo(), mountId, major(st.st_dev), minor(st.st_dev), &source);
      const std::wstring name = DecodeUtf8(source);
      return CopyOut(BuildMountPointReparseData(name, name), kReparseHeaderSize, outBuffer, outSize, bytesReturned);
    }
  }

  const MountKey volume = VolumeOf(file, st);
  if (IsNtfs3gVolume(volume, target)) {
    std::vector<uint8_t> raw;
    if (SettledRecordReparseData(volume, st.st_ino, &raw)) {
      return CopyOut(raw, kReparseHeaderSize, outBuffer, outSize, bytesReturned);
    }
    const int error = ReadXattr(target, kNtfsReparseData, &raw);
    if (error == ENODATA || (error == 0 && raw.empty())) return FailWith(ERROR_NOT_A_REPARSE_POINT);
    if (error != 0) return FailWith(ErrorCodeFromErrno(error));
    return CopyOut(raw, kReparseHeaderSize, outBuffer, outSize, bytesReturned);
  }

  if (S_ISLNK(st.st_mode)) {
    std::string text;
    const int error = ReadLinkText(file.fd(), "", &text);
    if (error != 0) return FailWith(ErrorCodeFromErrno(error));
    return SymlinkReparseData(text, outBuffer, outSize, bytesReturned);
  }
  return FailWith(ERROR_NOT_A_REPARSE_POINT);
}

int RandomBytes(uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = getrandom(out + done, count - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(got);
  }
  return 0;
}

BOOL CreateOrGetObjectId(FileObject& file, LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned) {
  if (outSize < kObjectIdRecordSize) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  if (outBuffer == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> record(kObjectIdRecordSize, 0);
  if (file.records() != nullptr) {
    // A file without an id would get one, which a read-only volume refuses; one that has
    // an id is asked through the mount, which gives its birth ids too.
    NtfsVolumeModel::Entry entry;
    const int error = file.records()->Look(file.reference(), &entry);
    if (error != 0) return FailWith(ErrorCodeFromErrno(error));
    if (!entry.hasObjectId) return FailWith(ErrorCodeFromErrno(EROFS));
    const int openError = file.EnsureDescriptor();
    if (openError != 0) return FailWith(ErrorCodeFromErrno(openError));
  }
  if (file.lazy()) {
    // Off ntfs-3g the id is the device and inode, which the handle's statx holds.
    const struct statx& facts = *file.Facts();
    const std::array<uint8_t, 16> id = ObjectIdFromDevIno(makedev(facts.stx_dev_major, facts.stx_dev_minor), facts.stx_ino);
    std::memcpy(record.data(), id.data(), id.size());
    return CopyOut(record, kObjectIdRecordSize, outBuffer, outSize, bytesReturned);
  }
  struct stat st;
  const int statError = StatFileObject(file, &st);
  if (statError != 0) return FailWith(ErrorCodeFromErrno(statError));
  const XattrTarget target = XattrTargetFor(file);

  if (OnNtfs3g(file, st, target)) {
    std::vector<uint8_t> stored;
    int error = ReadXattr(target, kNtfsObjectId, &stored);
    if (error == ENODATA) {
      // As NTFS does: a new random id, kept on the volume. XATTR_CREATE never
      // replaces an id that appeared meanwhile; that one is read instead.
      uint8_t fresh[kObjectIdSize];
      error = RandomBytes(fresh, sizeof(fresh));
      if (error != 0) return FailWith(ErrorCodeFromErrno(error));
      if (target.Set(kNtfsObjectId, fresh, sizeof(fresh), XATTR_CREATE) == 0) {
        stored.assign(fresh, fresh + sizeof(fresh));
      } else if (errno == EEXIST) {
        error = ReadXattr(target, kNtfsObjectId, &stored);
      } else {
        error = errno;
      }
    }
    if (error != 0) return FailWith(ErrorCodeFromErrno(error));
    std::memcpy(record.data(), stored.data(), stored.size() < record.size() ? stored.size() : record.size());
  } else {
    const std::array<uint8_t, 16> id = ObjectIdFromDevIno(st.st_dev, st.st_ino);
    std::memcpy(record.data(), id.data(), id.size());
  }
  return CopyOut(record, kObjectIdRecordSize, outBuffer, outSize, bytesReturned);
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  (void)inBuffer;
  (void)inSize;
  (void)overlapped;  // every request here completes at once
  if (bytesReturned != nullptr) *bytesReturned = 0;
  FileObject* file = AsFileObject(device);
  if (file == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  switch (controlCode) {
    case FSCTL_GET_REPARSE_POINT:
      return GetReparsePoint(*file, outBuffer, outSize, bytesReturned);
    case FSCTL_CREATE_OR_GET_OBJECT_ID:
      return CreateOrGetObjectId(*file, outBuffer, outSize, bytesReturned);
    default:
      return FailWith(ERROR_INVALID_FUNCTION);
  }
}
