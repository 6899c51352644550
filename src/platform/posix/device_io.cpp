// DeviceIoControl for the two requests Dirometer makes: the reparse data of an
// entry and its object id. On ntfs-3g both come from the NTFS metadata that
// ntfs-3g exposes as extended attributes; elsewhere they are made from POSIX
// facts (symbolic links, mount points, device and inode numbers).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry_facts.h"
#include "error_mapping.h"
#include "layer_objects.h"
#include "little_endian.h"
#include "ntfs3g.h"
#include "reparse_data.h"
#include "text_codec.h"
#include "utf16.h"
#include "win32_posix.h"
#include "xattr_target.h"

namespace {

const char kNtfsReparseData[] = "system.ntfs_reparse_data";
const char kNtfsObjectId[] = "system.ntfs_object_id";
const size_t kReparseHeaderSize = 8;  // tag, data length, reserved
const size_t kObjectIdRecordSize = 64;
const size_t kObjectIdSize = 16;

// Both names shortened alike (never inside a surrogate pair) until the names,
// their terminators and the header fit the largest reparse buffer there is.
void FitNames(std::u16string* substitute, std::u16string* print, size_t headerSize, size_t terminators) {
  while (headerSize + 2 * (substitute->size() + print->size() + terminators) > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
    std::u16string* longer = substitute->size() >= print->size() ? substitute : print;
    longer->pop_back();
    if (!longer->empty() && longer->back() >= 0xD800 && longer->back() <= 0xDBFF) longer->pop_back();
  }
}

std::vector<uint8_t> BuildNameBuffer(uint32_t tag, const std::wstring& substituteName, const std::wstring& printName,
                                     bool withFlags, uint32_t flags, bool terminated) {
  std::u16string substitute = ToUtf16(substituteName);
  std::u16string print = ToUtf16(printName);
  const size_t pathBufferAt = withFlags ? 20 : 16;
  const size_t terminator = terminated ? 1 : 0;
  FitNames(&substitute, &print, pathBufferAt, 2 * terminator);

  const size_t substituteOffset = 0;
  const size_t printOffset = 2 * (substitute.size() + terminator);
  const size_t total = pathBufferAt + printOffset + 2 * (print.size() + terminator);
  std::vector<uint8_t> out(total, 0);
  WriteLittleEndian(&out[0], tag, 4);
  WriteLittleEndian(&out[4], total - kReparseHeaderSize, 2);
  WriteLittleEndian(&out[8], substituteOffset, 2);
  WriteLittleEndian(&out[10], 2 * substitute.size(), 2);
  WriteLittleEndian(&out[12], printOffset, 2);
  WriteLittleEndian(&out[14], 2 * print.size(), 2);
  if (withFlags) WriteLittleEndian(&out[16], flags, 4);
  for (size_t i = 0; i < substitute.size(); ++i) {
    WriteLittleEndian(&out[pathBufferAt + substituteOffset + 2 * i], substitute[i], 2);
  }
  for (size_t i = 0; i < print.size(); ++i) WriteLittleEndian(&out[pathBufferAt + printOffset + 2 * i], print[i], 2);
  return out;
}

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
bool OnNtfs3g(const FileObject& file, const struct stat& st, const XattrTarget& target) {
  uint64_t mountId = 0;
  struct statx info;
  if (file.Facts() != nullptr) {
    // The statx that the handle was opened with describes the same object.
    mountId = MountIdOf(*file.Facts());
  } else if (statx(file.fd(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatxMountIdBits, &info) == 0) {
    mountId = MountIdOf(info);
  }
  return IsNtfs3gVolume(st.st_dev, target.path.c_str(), target.follow, mountId);
}

// The whole value of an attribute.
int ReadXattr(const XattrTarget& target, const char* name, std::vector<uint8_t>* value) {
  return ReadWhole([&](void* buffer, size_t size) { return target.Get(name, buffer, size); }, value);
}

bool ReadLinkText(const FileObject& file, std::string* text) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t got = readlinkat(file.fd(), "", buffer.data(), buffer.size());
    if (got < 0) return false;
    if (static_cast<size_t>(got) < buffer.size()) {
      text->assign(buffer.data(), static_cast<size_t>(got));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Whether the handle's folder is a mount point (IsMountPoint), and then the id under
// which /proc/self/mountinfo lists its mount: the older kind (STATX_MNT_ID), 0 when the
// kernel does not tell it. Returns 0 or the errno.
int ReadMountPoint(const FileObject& file, bool* mountPoint, uint64_t* listedMountId) {
  struct statx self;
  if (statx(file.fd(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kEntryStatxMask, &self) != 0) return errno;
  *mountPoint = IsMountPointAt(self, file.fd(), "..");
  if (!*mountPoint) return 0;
  if (statx(file.fd(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &self) != 0) return errno;
  *listedMountId = (self.stx_mask & STATX_MNT_ID) != 0 ? self.stx_mnt_id : 0;
  return 0;
}

std::string ReadMountinfo() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

BOOL GetReparsePoint(FileObject& file, LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned) {
  // A lazy handle followed its last component to a file that is no folder on a volume
  // without NTFS metadata: neither a mount point, a link nor anything else with reparse data.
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

  if (OnNtfs3g(file, st, target)) {
    std::vector<uint8_t> raw;
    const int error = ReadXattr(target, kNtfsReparseData, &raw);
    if (error == ENODATA || (error == 0 && raw.empty())) return FailWith(ERROR_NOT_A_REPARSE_POINT);
    if (error != 0) return FailWith(ErrorCodeFromErrno(error));
    return CopyOut(raw, kReparseHeaderSize, outBuffer, outSize, bytesReturned);
  }

  if (S_ISLNK(st.st_mode)) {
    std::string text;
    if (!ReadLinkText(file, &text)) return FailWith(SetLastErrorFromErrno());
    const std::wstring name = DecodeUtf8(text);
    const uint32_t flags = (!text.empty() && text[0] == '/') ? 0 : 1;
    return CopyOut(BuildSymlinkReparseData(name, name, flags), kReparseHeaderSize, outBuffer, outSize,
                   bytesReturned);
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

std::vector<uint8_t> BuildSymlinkReparseData(const std::wstring& substituteName, const std::wstring& printName,
                                             uint32_t flags) {
  return BuildNameBuffer(IO_REPARSE_TAG_SYMLINK, substituteName, printName, true, flags, false);
}

std::vector<uint8_t> BuildMountPointReparseData(const std::wstring& substituteName, const std::wstring& printName) {
  return BuildNameBuffer(IO_REPARSE_TAG_MOUNT_POINT, substituteName, printName, false, 0, true);
}

std::array<uint8_t, 16> ObjectIdFromDevIno(uint64_t device, uint64_t inode) {
  std::array<uint8_t, 16> id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(device >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(inode >> (56 - 8 * i));
  }
  return id;
}

std::string UnescapeMountField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool FindMount(const std::string& mountinfo, uint64_t mountId, unsigned major, unsigned minor, MountEntry* entry) {
  std::istringstream lines(mountinfo);
  std::string line;
  const std::string device = std::to_string(major) + ":" + std::to_string(minor);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string part;
    while (fields >> part) parts.push_back(part);
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    if (parts.size() < 9) continue;
    bool matches;
    if (mountId != 0) {
      matches = parts[0] == std::to_string(mountId);
    } else {
      matches = parts[2] == device;
    }
    if (!matches) continue;
    for (size_t i = 6; i + 2 < parts.size(); ++i) {
      if (parts[i] == "-") {
        entry->fsType = UnescapeMountField(parts[i + 1]);
        entry->source = UnescapeMountField(parts[i + 2]);
        entry->superOptions = i + 3 < parts.size() ? UnescapeMountField(parts[i + 3]) : std::string();
        return true;
      }
    }
  }
  return false;
}

bool FindMountSource(const std::string& mountinfo, uint64_t mountId, unsigned major, unsigned minor,
                     std::string* source) {
  MountEntry entry;
  if (!FindMount(mountinfo, mountId, major, minor, &entry)) return false;
  *source = entry.source;
  return true;
}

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
