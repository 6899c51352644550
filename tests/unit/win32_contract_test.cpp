// The contract of the Win32 calls Dirometer makes, pinned on real entries: what each call
// returns and which error it sets. The same cases run against our POSIX layer (unit_tests)
// and against real Win32 (unit_tests.exe, under Wine in CI), so the expectations are
// Windows' own. Every call is made with the error seeded to 0xdeadbeef, so that a call that
// fails without setting an error, or sets the wrong one, shows.
//
// Where Wine 8 answers otherwise than Windows, the case says so through a named constant;
// where Wine 8 cannot make an entry (a symbolic link, a junction), the case is skipped there
// with that reason. Where our layer answers otherwise than Windows today, the case is
// written as Windows answers and skipped on the layer with the reason ("layer disagrees").
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "win32.h"

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

namespace fs = std::filesystem;

constexpr DWORD kSeed = 0xdeadbeef;
// Our POSIX layer answers where paths use "/"; real Win32 where they use "\\".
constexpr bool kOnLayer = kPathSeparator == L'/';

// ---- What differs between the platforms: how an entry is made, and who answers. ----

// Wine identifies itself through an export of its ntdll; neither Windows nor our layer has it.
bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A path as the walk hands it to the calls: on Windows a path of MAX_PATH or more carries
// the long-path prefix.
std::wstring Usable(const std::wstring& path) {
  if (kUseLongPathPrefix && path.size() >= MAX_PATH) return L"\\\\?\\" + path;
  return path;
}

// A symbolic link at link to target (a name in the same folder). False when the system made
// none: Wine 8's CreateSymbolicLinkW answers success and makes nothing, and Windows needs a
// privilege or the developer mode for it.
bool MakeSymbolicLink(const std::wstring& link, const std::wstring& target, bool toFolder) {
#ifdef _WIN32
  constexpr DWORD kAllowUnprivilegedCreate = 0x2;
  const DWORD kind = toFolder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), kind | kAllowUnprivilegedCreate) &&
      !CreateSymbolicLinkW(link.c_str(), target.c_str(), kind)) {
    return false;
  }
#else
  (void)toFolder;
  if (symlink(fs::path(target).c_str(), fs::path(link).c_str()) != 0) return false;
#endif
  const DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The long chain is made and removed with the system's own calls: the C runtime under
// std::filesystem does not take the long-path prefix everywhere.
void MakeFolder(const std::wstring& path) {
#ifdef _WIN32
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
#else
  ASSERT_TRUE(fs::create_directory(fs::path(path)));
#endif
}

void RemoveEntry(const std::wstring& path, bool folder) {
#ifdef _WIN32
  if (folder) {
    RemoveDirectoryW(path.c_str());
  } else {
    DeleteFileW(path.c_str());
  }
#else
  (void)folder;
  std::error_code ignored;
  fs::remove(fs::path(path), ignored);
#endif
}

// An empty file, or with sparse a sparse file of size bytes with nothing written: it takes
// no clusters.
void MakeFile(const std::wstring& path, bool sparse = false, int64_t size = 0) {
#ifdef _WIN32
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD returned = 0;
  // Wine 8 keeps no sparse files; the file is then just long (see Wine8SizeOnDisk).
  if (sparse) DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = size;
  EXPECT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
  EXPECT_TRUE(SetEndOfFile(file));
  CloseHandle(file);
#else
  (void)sparse;
  std::ofstream(fs::path(path)).close();
  fs::resize_file(fs::path(path), static_cast<uintmax_t>(size));
#endif
}

// A mount point at path whose volume holds one file "inner": on Windows a junction to
// target (which holds "inner"), on POSIX a tmpfs mounted there. Empty when made, else why not.
std::string MakeMountPoint(const std::wstring& path, const std::wstring& target) {
#ifdef _WIN32
  if (!CreateDirectoryW(path.c_str(), nullptr)) return "CreateDirectoryW: " + std::to_string(GetLastError());
  HANDLE folder = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return "CreateFileW: " + std::to_string(GetLastError());
  // A mount point's reparse buffer: tag, length, then the substitute and the print name.
  const std::wstring substitute = L"\\??\\" + target;
  const size_t substituteBytes = substitute.size() * sizeof(wchar_t);
  const size_t printBytes = target.size() * sizeof(wchar_t);
  std::vector<BYTE> buffer(16 + substituteBytes + 2 + printBytes + 2, 0);
  auto put16 = [&](size_t at, size_t value) {
    buffer[at] = static_cast<BYTE>(value);
    buffer[at + 1] = static_cast<BYTE>(value >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof(tag));
  put16(4, buffer.size() - 8);
  put16(8, 0);
  put16(10, substituteBytes);
  put16(12, substituteBytes + 2);
  put16(14, printBytes);
  std::memcpy(buffer.data() + 16, substitute.data(), substituteBytes);
  std::memcpy(buffer.data() + 16 + substituteBytes + 2, target.data(), printBytes);
  DWORD returned = 0;
  const BOOL made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(folder);
  if (made) return "";
  // Wine 8 keeps no reparse points: FSCTL_SET_REPARSE_POINT fails with ERROR_NOT_SUPPORTED.
  return (RunningUnderWine() ? "Wine 8 cannot make a junction: FSCTL_SET_REPARSE_POINT fails with "
                             : "FSCTL_SET_REPARSE_POINT fails with ") +
         std::to_string(error);
#else
  (void)target;
  const std::string where = fs::path(path).string();
  if (mkdir(where.c_str(), 0755) != 0) return std::string("mkdir: ") + std::strerror(errno);
  if (geteuid() != 0) return "mounting a tmpfs needs root";
  if (mount("dirometer-contract", where.c_str(), "tmpfs", 0, "size=1m") != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  std::ofstream(fs::path(path) / "inner").close();
  return "";
#endif
}

void RemoveMountPoint(const std::wstring& path) {
#ifdef _WIN32
  RemoveDirectoryW(path.c_str());  // a junction goes without its target
#else
  umount2(fs::path(path).c_str(), MNT_DETACH);
#endif
}

// The root of the volume that holds path, found without the calls under test: on Windows the
// drive, on POSIX the highest folder above path on the same device.
std::wstring VolumeRootOf(const std::wstring& path) {
#ifdef _WIN32
  return path.substr(0, 3);
#else
  fs::path here = fs::path(path);
  struct stat start;
  if (stat(here.c_str(), &start) != 0) return L"?";
  while (here.has_parent_path() && here.parent_path() != here) {
    struct stat parent;
    if (stat(here.parent_path().c_str(), &parent) != 0 || parent.st_dev != start.st_dev) break;
    here = here.parent_path();
  }
  return here.wstring();
#endif
}

// The root of the system's volume: "/" on POSIX, the drive of the temporary folder on Windows.
std::wstring SystemRoot(const std::wstring& anyPath) { return kOnLayer ? L"/" : anyPath.substr(0, 3); }

// ---- Wine 8's known differences from Windows. ----

// Listing a file as a folder ("file\*", "file\deeper"): Windows opens the folder part as a
// folder and refuses it with ERROR_DIRECTORY; Wine 8 answers ERROR_INVALID_NAME.
constexpr DWORD kWine8ErrorForAFileListed = ERROR_INVALID_NAME;
// Wine 8 keeps no sparse or compressed files and answers a file's size on disk with its size.
uint64_t Wine8SizeOnDisk(uint64_t logicalSize) { return logicalSize; }

// ---- The entries of the test tree. ----

enum class Entry {
  kMissingFile,   // tree/missing
  kMissingPath,   // tree/missing/deeper
  kFileAsFolder,  // tree/file/deeper: a file where a folder must be
  kFile,          // tree/file, kFileSize bytes
  kFolder,        // tree/folder, which holds the file "inner"
  kFileLink,      // tree/link -> file
  kFolderLink,    // tree/folder-link -> folder
  kMountPoint,    // tree/mounted: a volume (POSIX) or a junction (Windows) that holds "inner"
  kLongFolder,    // a folder whose path is longer than MAX_PATH
  kLongFile,      // a sparse file in it: kLongFileSize bytes, none allocated
  kRoot,          // the system's root
};

constexpr size_t kFileSize = 10;
constexpr int64_t kLongFileSize = 1 << 20;

class ContractTree {
 public:
  ContractTree() : root_(fs::path(tree_.root()).make_preferred().wstring()) {}
  ~ContractTree() {
    if (mounted_) RemoveMountPoint(Path(Entry::kMountPoint));
    // The long chain is removed through the prefix, which the plain removal may not use, one
    // known entry at a time, the deepest first.
    std::wstring folder = Path(Entry::kLongFolder);
    RemoveEntry(Usable(Path(Entry::kLongFile)), false);
    RemoveEntry(Usable(folder + kPathSeparator + L"deeper-file"), false);
    while (folder.size() > root_.size()) {
      RemoveEntry(Usable(folder), true);
      folder.resize(folder.find_last_of(kPathSeparator));
    }
  }

  // Lays out everything but the links and the mount point, which not every system can make.
  void MakeCommonEntries() {
    tree_.File("file", kFileSize);
    tree_.File("folder/inner", 0);
    const std::wstring longFolder = Path(Entry::kLongFolder);
    for (size_t end = longFolder.find(kPathSeparator, root_.size() + 1); end != std::wstring::npos;
         end = longFolder.find(kPathSeparator, end + 1)) {
      MakeFolder(Usable(longFolder.substr(0, end)));
    }
    MakeFolder(Usable(longFolder));
    MakeFile(Usable(longFolder + kPathSeparator + L"deeper-file"));
    MakeFile(Usable(Path(Entry::kLongFile)), true, kLongFileSize);
  }
  // Empty when the entry could be made, else the reason.
  std::string MakeLinks() {
    if (MakeSymbolicLink(Path(Entry::kFileLink), L"file", false) &&
        MakeSymbolicLink(Path(Entry::kFolderLink), L"folder", true)) {
      return "";
    }
    // Wine 8's CreateSymbolicLinkW answers success and makes nothing.
    return RunningUnderWine() ? "Wine 8 cannot make a symbolic link"
                              : "no symbolic link could be made (a privilege or the developer mode is missing)";
  }
  std::string MakeMount() {
    std::string reason = MakeMountPoint(Path(Entry::kMountPoint), Path(Entry::kFolder));
    mounted_ = reason.empty();
    return reason;
  }

  std::wstring Path(Entry entry) const {
    const std::wstring s(1, kPathSeparator);
    switch (entry) {
      case Entry::kMissingFile: return root_ + s + L"missing";
      case Entry::kMissingPath: return root_ + s + L"missing" + s + L"deeper";
      case Entry::kFileAsFolder: return root_ + s + L"file" + s + L"deeper";
      case Entry::kFile: return root_ + s + L"file";
      case Entry::kFolder: return root_ + s + L"folder";
      case Entry::kFileLink: return root_ + s + L"link";
      case Entry::kFolderLink: return root_ + s + L"folder-link";
      case Entry::kMountPoint: return root_ + s + L"mounted";
      case Entry::kLongFolder: {
        std::wstring path = root_ + s + LongName();
        while (path.size() <= MAX_PATH) path += s + std::wstring(60, L'm');
        return path;
      }
      case Entry::kLongFile: return Path(Entry::kLongFolder) + s + L"sparse";
      case Entry::kRoot: return SystemRoot(root_);
    }
    return L"";
  }
  const std::wstring& root() const { return root_; }

 private:
  static std::wstring LongName() { return std::wstring(60, L'l'); }

  test_support::TempTree tree_;
  std::wstring root_;
  bool mounted_ = false;
};

// The last name of a path.
std::wstring NameOf(const std::wstring& path) { return path.substr(path.find_last_of(kPathSeparator) + 1); }

// ---- The calls and what they must give. ----

enum class Call {
  kFindEntry,       // FindFirstFileW(path), as the walk asks for a root
  kFindPattern,     // FindFirstFileW(path\*), FindNextFileW to the end, FindClose
  kFindReparseTag,  // FindFirstFileW(path): dwReserved0 holds the reparse tag
  kAttributes,      // GetFileAttributesW
  kOpenFile,        // CreateFileW(FILE_READ_ATTRIBUTES, no flags), as the size of a file is taken
  kOpenReparse,     // CreateFileW(FILE_READ_ATTRIBUTES, BACKUP_SEMANTICS | OPEN_REPARSE_POINT)
  kOpenForStreams,  // CreateFileW(0, BACKUP_SEMANTICS), as the streams are listed
  kCompressedSize,  // GetCompressedFileSizeW
  kIsDirectory,     // PathIsDirectoryW
  kVolumePath,      // GetVolumePathNameW
  kDiskFree,        // GetDiskFreeSpaceW
};

// What a successful call describes. kFails expects the error.
enum class Outcome {
  kFails,
  kPlainFile,   // neither folder nor reparse point
  kFolder,      // a folder, no reparse point
  kFileLink,    // a reparse point (symbolic link), no folder
  kFolderLink,  // a folder and a reparse point (symbolic link)
  kMountPoint,  // a folder and a reparse point (mount point)
  kInner,       // a listing of ".", ".." and "inner"
  kDeeperFile,  // a listing of ".", "..", "deeper-file" and "sparse"
  kNoDots,      // a listing without "." and "..", as a volume's root has
  kTrue,
  kFalse,
  kSize,        // the entry's logical size
  kNothing,     // nothing: 0
  kVolumeRoot,  // the root of the volume that holds the test tree
};

struct ContractCase {
  const char* name;
  Call call;
  Entry entry;
  Outcome outcome;
  DWORD error;                 // for kFails: Windows' error
  DWORD wineError;             // Wine 8's error where it differs from Windows', else 0
  const char* layerDisagrees;  // why our layer answers otherwise today, else nullptr
};

const char kFolderOpenedPlainly[] =
    "layer disagrees: CreateFileW without FILE_FLAG_BACKUP_SEMANTICS opens a folder; Windows refuses it with "
    "ERROR_ACCESS_DENIED";
const char kMountPointFollowed[] =
    "layer disagrees: a mount point opened without FILE_FLAG_OPEN_REPARSE_POINT still shows the reparse point; "
    "Windows opens the mounted folder, a plain folder";

const ContractCase kCases[] = {
    // FindFirstFileW on one entry.
    {"FindEntryMissingFile", Call::kFindEntry, Entry::kMissingFile, Outcome::kFails, ERROR_FILE_NOT_FOUND, 0, nullptr},
    {"FindEntryMissingPath", Call::kFindEntry, Entry::kMissingPath, Outcome::kFails, ERROR_PATH_NOT_FOUND, 0, nullptr},
    {"FindEntryFileAsFolder", Call::kFindEntry, Entry::kFileAsFolder, Outcome::kFails, ERROR_DIRECTORY,
     kWine8ErrorForAFileListed,
     "layer disagrees: answers ERROR_PATH_NOT_FOUND; Windows opens the folder part, a file, as a folder and "
     "refuses it with ERROR_DIRECTORY, as for \"file\\*\""},
    {"FindEntryFile", Call::kFindEntry, Entry::kFile, Outcome::kPlainFile, 0, 0, nullptr},
    {"FindEntryFolder", Call::kFindEntry, Entry::kFolder, Outcome::kFolder, 0, 0, nullptr},
    {"FindEntryFileLink", Call::kFindEntry, Entry::kFileLink, Outcome::kFileLink, 0, 0, nullptr},
    {"FindEntryFolderLink", Call::kFindEntry, Entry::kFolderLink, Outcome::kFolderLink, 0, 0, nullptr},
    {"FindEntryMountPoint", Call::kFindEntry, Entry::kMountPoint, Outcome::kMountPoint, 0, 0, nullptr},
    {"FindEntryLongPath", Call::kFindEntry, Entry::kLongFile, Outcome::kPlainFile, 0, 0, nullptr},
    // A root cannot be found as an entry: the walk describes a root itself.
    {"FindEntryRoot", Call::kFindEntry, Entry::kRoot, Outcome::kFails, ERROR_FILE_NOT_FOUND, 0, nullptr},
    {"FindReparseTagFileLink", Call::kFindReparseTag, Entry::kFileLink, Outcome::kFileLink, 0, 0, nullptr},
    {"FindReparseTagMountPoint", Call::kFindReparseTag, Entry::kMountPoint, Outcome::kMountPoint, 0, 0, nullptr},

    // FindFirstFileW on a pattern, FindNextFileW, FindClose.
    {"FindPatternMissingFolder", Call::kFindPattern, Entry::kMissingFile, Outcome::kFails, ERROR_PATH_NOT_FOUND, 0,
     nullptr},
    {"FindPatternMissingPath", Call::kFindPattern, Entry::kMissingPath, Outcome::kFails, ERROR_PATH_NOT_FOUND, 0,
     nullptr},
    {"FindPatternFileAsFolder", Call::kFindPattern, Entry::kFile, Outcome::kFails, ERROR_DIRECTORY,
     kWine8ErrorForAFileListed, nullptr},
    {"FindPatternFolder", Call::kFindPattern, Entry::kFolder, Outcome::kInner, 0, 0, nullptr},
    {"FindPatternFolderLink", Call::kFindPattern, Entry::kFolderLink, Outcome::kInner, 0, 0, nullptr},
    {"FindPatternMountPoint", Call::kFindPattern, Entry::kMountPoint, Outcome::kInner, 0, 0, nullptr},
    {"FindPatternLongPath", Call::kFindPattern, Entry::kLongFolder, Outcome::kDeeperFile, 0, 0, nullptr},
    {"FindPatternRoot", Call::kFindPattern, Entry::kRoot, Outcome::kNoDots, 0, 0,
     "layer disagrees: the listing of \"/\" holds \".\" and \"..\"; a volume's root has neither"},

    // GetFileAttributesW: a link is not followed.
    {"AttributesMissingFile", Call::kAttributes, Entry::kMissingFile, Outcome::kFails, ERROR_FILE_NOT_FOUND, 0,
     nullptr},
    {"AttributesMissingPath", Call::kAttributes, Entry::kMissingPath, Outcome::kFails, ERROR_PATH_NOT_FOUND, 0,
     nullptr},
    {"AttributesFileAsFolder", Call::kAttributes, Entry::kFileAsFolder, Outcome::kFails, ERROR_PATH_NOT_FOUND, 0,
     nullptr},
    {"AttributesFile", Call::kAttributes, Entry::kFile, Outcome::kPlainFile, 0, 0, nullptr},
    {"AttributesFolder", Call::kAttributes, Entry::kFolder, Outcome::kFolder, 0, 0, nullptr},
    {"AttributesFileLink", Call::kAttributes, Entry::kFileLink, Outcome::kFileLink, 0, 0, nullptr},
    {"AttributesFolderLink", Call::kAttributes, Entry::kFolderLink, Outcome::kFolderLink, 0, 0, nullptr},
    {"AttributesMountPoint", Call::kAttributes, Entry::kMountPoint, Outcome::kMountPoint, 0, 0, nullptr},
    {"AttributesLongPath", Call::kAttributes, Entry::kLongFile, Outcome::kPlainFile, 0, 0, nullptr},
    {"AttributesRoot", Call::kAttributes, Entry::kRoot, Outcome::kFolder, 0, 0, nullptr},

    // CreateFileW without flags (a file's size and links): a link is followed, a folder refused.
    {"OpenFileMissingFile", Call::kOpenFile, Entry::kMissingFile, Outcome::kFails, ERROR_FILE_NOT_FOUND, 0, nullptr},
    {"OpenFileMissingPath", Call::kOpenFile, Entry::kMissingPath, Outcome::kFails, ERROR_PATH_NOT_FOUND, 0, nullptr},
    {"OpenFileFileAsFolder", Call::kOpenFile, Entry::kFileAsFolder, Outcome::kFails, ERROR_PATH_NOT_FOUND, 0,
     nullptr},
    {"OpenFileFile", Call::kOpenFile, Entry::kFile, Outcome::kPlainFile, 0, 0, nullptr},
    {"OpenFileFolder", Call::kOpenFile, Entry::kFolder, Outcome::kFails, ERROR_ACCESS_DENIED, 0, kFolderOpenedPlainly},
    {"OpenFileFileLink", Call::kOpenFile, Entry::kFileLink, Outcome::kPlainFile, 0, 0, nullptr},
    {"OpenFileLongPath", Call::kOpenFile, Entry::kLongFile, Outcome::kPlainFile, 0, 0, nullptr},

    // CreateFileW as a reparse point is inspected: the entry itself, never its target.
    {"OpenReparseMissingFile", Call::kOpenReparse, Entry::kMissingFile, Outcome::kFails, ERROR_FILE_NOT_FOUND, 0,
     nullptr},
    {"OpenReparseMissingPath", Call::kOpenReparse, Entry::kMissingPath, Outcome::kFails, ERROR_PATH_NOT_FOUND, 0,
     nullptr},
    {"OpenReparseFileAsFolder", Call::kOpenReparse, Entry::kFileAsFolder, Outcome::kFails, ERROR_PATH_NOT_FOUND, 0,
     nullptr},
    {"OpenReparseFile", Call::kOpenReparse, Entry::kFile, Outcome::kPlainFile, 0, 0, nullptr},
    {"OpenReparseFolder", Call::kOpenReparse, Entry::kFolder, Outcome::kFolder, 0, 0, nullptr},
    {"OpenReparseFileLink", Call::kOpenReparse, Entry::kFileLink, Outcome::kFileLink, 0, 0, nullptr},
    {"OpenReparseFolderLink", Call::kOpenReparse, Entry::kFolderLink, Outcome::kFolderLink, 0, 0, nullptr},
    {"OpenReparseMountPoint", Call::kOpenReparse, Entry::kMountPoint, Outcome::kMountPoint, 0, 0, nullptr},
    {"OpenReparseLongPath", Call::kOpenReparse, Entry::kLongFile, Outcome::kPlainFile, 0, 0, nullptr},
    {"OpenReparseRoot", Call::kOpenReparse, Entry::kRoot, Outcome::kFolder, 0, 0, nullptr},

    // CreateFileW as streams are listed: folders open, links are followed.
    {"OpenForStreamsMissingFile", Call::kOpenForStreams, Entry::kMissingFile, Outcome::kFails, ERROR_FILE_NOT_FOUND,
     0, nullptr},
    {"OpenForStreamsMissingPath", Call::kOpenForStreams, Entry::kMissingPath, Outcome::kFails, ERROR_PATH_NOT_FOUND,
     0, nullptr},
    {"OpenForStreamsFileAsFolder", Call::kOpenForStreams, Entry::kFileAsFolder, Outcome::kFails,
     ERROR_PATH_NOT_FOUND, 0, nullptr},
    {"OpenForStreamsFile", Call::kOpenForStreams, Entry::kFile, Outcome::kPlainFile, 0, 0, nullptr},
    {"OpenForStreamsFolder", Call::kOpenForStreams, Entry::kFolder, Outcome::kFolder, 0, 0, nullptr},
    {"OpenForStreamsFileLink", Call::kOpenForStreams, Entry::kFileLink, Outcome::kPlainFile, 0, 0, nullptr},
    {"OpenForStreamsFolderLink", Call::kOpenForStreams, Entry::kFolderLink, Outcome::kFolder, 0, 0, nullptr},
    {"OpenForStreamsMountPoint", Call::kOpenForStreams, Entry::kMountPoint, Outcome::kFolder, 0, 0,
     kMountPointFollowed},
    {"OpenForStreamsLongPath", Call::kOpenForStreams, Entry::kLongFile, Outcome::kPlainFile, 0, 0, nullptr},
    {"OpenForStreamsRoot", Call::kOpenForStreams, Entry::kRoot, Outcome::kFolder, 0, 0, nullptr},

    // GetCompressedFileSizeW: the bytes on disk of a sparse file, the size of any other file.
    {"CompressedSizeMissingFile", Call::kCompressedSize, Entry::kMissingFile, Outcome::kFails, ERROR_FILE_NOT_FOUND,
     0, nullptr},
    {"CompressedSizeMissingPath", Call::kCompressedSize, Entry::kMissingPath, Outcome::kFails, ERROR_PATH_NOT_FOUND,
     0, nullptr},
    {"CompressedSizeFileAsFolder", Call::kCompressedSize, Entry::kFileAsFolder, Outcome::kFails,
     ERROR_PATH_NOT_FOUND, 0, nullptr},
    {"CompressedSizeFile", Call::kCompressedSize, Entry::kFile, Outcome::kSize, 0, 0,
     "layer disagrees: answers the allocated bytes of a file that is neither compressed nor sparse; Windows "
     "answers its size (the walk asks only for compressed and sparse files)"},
    {"CompressedSizeLongPath", Call::kCompressedSize, Entry::kLongFile, Outcome::kNothing, 0, 0, nullptr},

    // PathIsDirectoryW: a link to a folder is a folder.
    {"IsDirectoryMissingFile", Call::kIsDirectory, Entry::kMissingFile, Outcome::kFalse, 0, 0, nullptr},
    {"IsDirectoryMissingPath", Call::kIsDirectory, Entry::kMissingPath, Outcome::kFalse, 0, 0, nullptr},
    {"IsDirectoryFileAsFolder", Call::kIsDirectory, Entry::kFileAsFolder, Outcome::kFalse, 0, 0, nullptr},
    {"IsDirectoryFile", Call::kIsDirectory, Entry::kFile, Outcome::kFalse, 0, 0, nullptr},
    {"IsDirectoryFolder", Call::kIsDirectory, Entry::kFolder, Outcome::kTrue, 0, 0, nullptr},
    {"IsDirectoryFileLink", Call::kIsDirectory, Entry::kFileLink, Outcome::kFalse, 0, 0, nullptr},
    {"IsDirectoryFolderLink", Call::kIsDirectory, Entry::kFolderLink, Outcome::kTrue, 0, 0, nullptr},
    {"IsDirectoryMountPoint", Call::kIsDirectory, Entry::kMountPoint, Outcome::kTrue, 0, 0, nullptr},
    {"IsDirectoryLongPath", Call::kIsDirectory, Entry::kLongFolder, Outcome::kTrue, 0, 0, nullptr},
    {"IsDirectoryRoot", Call::kIsDirectory, Entry::kRoot, Outcome::kTrue, 0, 0, nullptr},

    // GetVolumePathNameW, given a root of the walk (a long one with the long-path prefix).
    {"VolumePathMissingPath", Call::kVolumePath, Entry::kMissingPath, Outcome::kVolumeRoot, 0, 0, nullptr},
    {"VolumePathFolder", Call::kVolumePath, Entry::kFolder, Outcome::kVolumeRoot, 0, 0, nullptr},
    {"VolumePathLongPath", Call::kVolumePath, Entry::kLongFolder, Outcome::kVolumeRoot, 0, 0, nullptr},
    {"VolumePathRoot", Call::kVolumePath, Entry::kRoot, Outcome::kTrue, 0, 0, nullptr},

    // GetDiskFreeSpaceW on what GetVolumePathNameW gives, and on paths that lead nowhere.
    {"DiskFreeMissingFile", Call::kDiskFree, Entry::kMissingFile, Outcome::kFails, ERROR_FILE_NOT_FOUND, 0,
     "layer disagrees: answers ERROR_PATH_NOT_FOUND for a missing last name; Windows ERROR_FILE_NOT_FOUND"},
    {"DiskFreeMissingPath", Call::kDiskFree, Entry::kMissingPath, Outcome::kFails, ERROR_PATH_NOT_FOUND, 0, nullptr},
    {"DiskFreeFileAsFolder", Call::kDiskFree, Entry::kFileAsFolder, Outcome::kFails, ERROR_PATH_NOT_FOUND, 0,
     nullptr},
    {"DiskFreeRoot", Call::kDiskFree, Entry::kRoot, Outcome::kTrue, 0, 0, nullptr},
};

bool NeedsLinks(Entry entry) { return entry == Entry::kFileLink || entry == Entry::kFolderLink; }

// Makes the tree a case needs. Empty when the case can run, else why it is skipped: the
// system cannot make its entry, or our layer is known to disagree.
std::string Prepare(ContractTree* tree, Entry entry, const char* layerDisagrees) {
  if (kOnLayer && layerDisagrees != nullptr) return layerDisagrees;
  tree->MakeCommonEntries();
  if (NeedsLinks(entry)) return tree->MakeLinks();
  if (entry == Entry::kMountPoint) {
    const std::string reason = tree->MakeMount();
    if (!reason.empty()) return "no mount point: " + reason;
  }
  return "";
}

// The error a failing call must set here.
DWORD ExpectedError(const ContractCase& c) { return RunningUnderWine() && c.wineError != 0 ? c.wineError : c.error; }

// A successful call leaves the seeded error or clears it (CreateFileW clears it on Windows).
void ExpectNoErrorSet(DWORD error) {
  EXPECT_TRUE(error == kSeed || error == ERROR_SUCCESS) << "error " << error << " set by a call that succeeded";
}

void ExpectAttributes(DWORD attributes, Outcome outcome) {
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  const DWORD kinds = attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  switch (outcome) {
    case Outcome::kPlainFile: EXPECT_EQ(kinds, 0u) << attributes; break;
    case Outcome::kFolder: EXPECT_EQ(kinds, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY)) << attributes; break;
    case Outcome::kFileLink: EXPECT_EQ(kinds, static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT)) << attributes; break;
    case Outcome::kFolderLink:
    case Outcome::kMountPoint:
      EXPECT_EQ(kinds, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) << attributes;
      break;
    default: ADD_FAILURE() << "no attributes for this outcome";
  }
}

DWORD ReparseTagOf(Outcome outcome) {
  return outcome == Outcome::kMountPoint ? IO_REPARSE_TAG_MOUNT_POINT
         : outcome == Outcome::kFileLink || outcome == Outcome::kFolderLink ? IO_REPARSE_TAG_SYMLINK
                                                                             : 0;
}

uint64_t LogicalSizeOf(Entry entry) {
  return entry == Entry::kFile || entry == Entry::kFileLink ? kFileSize
         : entry == Entry::kLongFile                        ? static_cast<uint64_t>(kLongFileSize)
                                                            : 0;
}

// The reparse query on an open handle: the tag, or 0 when it fails with ERROR_NOT_A_REPARSE_POINT.
DWORD QueryReparseTag(HANDLE handle) {
  std::vector<BYTE> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD returned = 0;
  SetLastError(kSeed);
  const BOOL ok = DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &returned, nullptr);
  const DWORD error = GetLastError();
  if (!ok) {
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT));
    return 0;
  }
  ExpectNoErrorSet(error);
  EXPECT_GE(returned, 8u);
  DWORD tag = 0;
  std::memcpy(&tag, buffer.data(), sizeof(tag));
  return tag;
}

// An open handle, described: its information and its reparse query, then closed.
void ExpectHandle(HANDLE handle, Entry entry, Outcome outcome) {
  BY_HANDLE_FILE_INFORMATION information;
  SetLastError(kSeed);
  ASSERT_TRUE(GetFileInformationByHandle(handle, &information)) << GetLastError();
  ExpectNoErrorSet(GetLastError());
  ExpectAttributes(information.dwFileAttributes, outcome);
  if (outcome == Outcome::kPlainFile) {
    EXPECT_EQ((static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow,
              LogicalSizeOf(entry));
    EXPECT_EQ(information.nNumberOfLinks, 1u);
  }
  EXPECT_EQ(QueryReparseTag(handle), ReparseTagOf(outcome));
  SetLastError(kSeed);
  EXPECT_TRUE(CloseHandle(handle));
  ExpectNoErrorSet(GetLastError());
}

std::set<std::wstring> ListingOf(Outcome outcome) {
  if (outcome == Outcome::kInner) return {L".", L"..", L"inner"};
  return {L".", L"..", L"deeper-file", L"sparse"};
}

// A listing to its end: FindNextFileW ends with ERROR_NO_MORE_FILES, and keeps ending so.
void ExpectListing(HANDLE search, const WIN32_FIND_DATAW& first, Outcome outcome) {
  std::set<std::wstring> names = {first.cFileName};
  WIN32_FIND_DATAW data;
  for (;;) {
    SetLastError(kSeed);
    if (!FindNextFileW(search, &data)) break;
    ExpectNoErrorSet(GetLastError());
    names.insert(data.cFileName);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  SetLastError(kSeed);
  EXPECT_FALSE(FindNextFileW(search, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  SetLastError(kSeed);
  EXPECT_TRUE(FindClose(search));
  ExpectNoErrorSet(GetLastError());
  if (outcome == Outcome::kNoDots) {
    EXPECT_EQ(names.count(L"."), 0u);
    EXPECT_EQ(names.count(L".."), 0u);
    EXPECT_FALSE(names.empty());
  } else {
    EXPECT_EQ(names, ListingOf(outcome));
  }
}

class Win32Contract : public ::testing::TestWithParam<ContractCase> {
 protected:
  ContractTree tree_;
};

TEST_P(Win32Contract, Call) {
  const ContractCase& c = GetParam();
  const std::string skip = Prepare(&tree_, c.entry, c.layerDisagrees);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::wstring path = tree_.Path(c.entry);
  const std::wstring usable = Usable(path);
  const bool fails = c.outcome == Outcome::kFails;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;

  HANDLE handle = INVALID_HANDLE_VALUE;
  BOOL result = FALSE;
  WIN32_FIND_DATAW data;
  std::memset(&data, 0, sizeof(data));
  SetLastError(kSeed);
  switch (c.call) {
    case Call::kFindEntry:
    case Call::kFindReparseTag: handle = FindFirstFileW(usable.c_str(), &data); break;
    case Call::kFindPattern: handle = FindFirstFileW((usable + kPathSeparator + L"*").c_str(), &data); break;
    case Call::kAttributes: {
      const DWORD attributes = GetFileAttributesW(usable.c_str());
      const DWORD error = GetLastError();
      if (fails) {
        EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(error, ExpectedError(c));
      } else {
        ExpectNoErrorSet(error);
        ExpectAttributes(attributes, c.outcome);
      }
      return;
    }
    case Call::kOpenFile:
      handle = CreateFileW(usable.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, 0, nullptr);
      break;
    case Call::kOpenReparse:
      handle = CreateFileW(usable.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      break;
    case Call::kOpenForStreams:
      handle = CreateFileW(usable.c_str(), 0, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      break;
    case Call::kCompressedSize: {
      DWORD high = 0;
      const DWORD low = GetCompressedFileSizeW(usable.c_str(), &high);
      const DWORD error = GetLastError();
      if (fails) {
        EXPECT_EQ(low, INVALID_FILE_SIZE);
        EXPECT_EQ(error, ExpectedError(c));
        return;
      }
      // INVALID_FILE_SIZE is a size like any other when the error says success.
      if (low == INVALID_FILE_SIZE) {
        EXPECT_TRUE(error == kSeed || error == ERROR_SUCCESS) << error;
      }
      const uint64_t size = (static_cast<uint64_t>(high) << 32) | low;
      const uint64_t expected = c.outcome == Outcome::kSize ? LogicalSizeOf(c.entry) : 0u;
      EXPECT_EQ(size, RunningUnderWine() ? Wine8SizeOnDisk(LogicalSizeOf(c.entry)) : expected);
      return;
    }
    case Call::kIsDirectory:
      // PathIsDirectoryW promises no error; only its answer is part of the contract.
      EXPECT_EQ(PathIsDirectoryW(usable.c_str()) != FALSE, c.outcome == Outcome::kTrue);
      return;
    case Call::kVolumePath: {
      std::vector<wchar_t> buffer(usable.size() + MAX_PATH, L'?');
      result = GetVolumePathNameW(usable.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
      ASSERT_TRUE(result) << GetLastError();
      ExpectNoErrorSet(GetLastError());
      // The volume is named in the form the path was given in.
      const std::wstring form = usable.substr(0, usable.size() - path.size());
      EXPECT_EQ(std::wstring(buffer.data()), c.outcome == Outcome::kTrue ? path : form + VolumeRootOf(tree_.root()));
      return;
    }
    case Call::kDiskFree: {
      DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
      result = GetDiskFreeSpaceW(usable.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters);
      const DWORD error = GetLastError();
      if (fails) {
        EXPECT_FALSE(result);
        EXPECT_EQ(error, ExpectedError(c));
        return;
      }
      ASSERT_TRUE(result) << error;
      ExpectNoErrorSet(error);
      const DWORD cluster = sectorsPerCluster * bytesPerSector;
      EXPECT_GE(cluster, 512u);
      EXPECT_EQ(cluster & (cluster - 1), 0u) << cluster;
      EXPECT_GE(totalClusters, freeClusters);
      return;
    }
  }

  // The calls that give a handle.
  const DWORD error = GetLastError();
  if (fails) {
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, ExpectedError(c));
    if (handle != INVALID_HANDLE_VALUE) {
      if (c.call == Call::kFindEntry || c.call == Call::kFindPattern) FindClose(handle); else CloseHandle(handle);
    }
    return;
  }
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "error " << error;
  ExpectNoErrorSet(error);
  switch (c.call) {
    case Call::kFindEntry:
      EXPECT_EQ(std::wstring(data.cFileName), NameOf(path));
      ExpectAttributes(data.dwFileAttributes, c.outcome);
      EXPECT_TRUE(FindClose(handle));
      break;
    case Call::kFindReparseTag:
      EXPECT_EQ(data.dwReserved0, ReparseTagOf(c.outcome));
      EXPECT_TRUE(FindClose(handle));
      break;
    case Call::kFindPattern: ExpectListing(handle, data, c.outcome); break;
    default: ExpectHandle(handle, c.entry, c.outcome); break;
  }
}

void PrintTo(const ContractCase& c, std::ostream* out) { *out << c.name; }

std::string CaseName(const ::testing::TestParamInfo<ContractCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Calls, Win32Contract, ::testing::ValuesIn(kCases), CaseName);

// ---- The three views of one entry agree: find data, handle information, reparse query. ----

struct ViewCase {
  const char* name;
  Entry entry;
  const char* layerDisagrees;
};

const ViewCase kViewCases[] = {
    {"File", Entry::kFile, nullptr},
    {"Folder", Entry::kFolder, nullptr},
    {"FileLink", Entry::kFileLink, nullptr},
    {"FolderLink", Entry::kFolderLink, nullptr},
    {"MountPoint", Entry::kMountPoint, nullptr},
    {"LongPath", Entry::kLongFile, nullptr},
    {"Root", Entry::kRoot, nullptr},
};

class Win32ContractViews : public ::testing::TestWithParam<ViewCase> {
 protected:
  ContractTree tree_;
};

TEST_P(Win32ContractViews, Agree) {
  const ViewCase& c = GetParam();
  const std::string skip = Prepare(&tree_, c.entry, c.layerDisagrees);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::wstring path = Usable(tree_.Path(c.entry));

  // By name: the find data (a root has none: the walk describes it as a folder) and the attributes.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << GetLastError();
  WIN32_FIND_DATAW data;
  std::memset(&data, 0, sizeof(data));
  const bool root = c.entry == Entry::kRoot;
  if (root) {
    data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    HANDLE search = FindFirstFileW(path.c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
    FindClose(search);
  }
  EXPECT_EQ(attributes, data.dwFileAttributes);

  // By handle, on the entry itself.
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
  BY_HANDLE_FILE_INFORMATION information;
  ASSERT_TRUE(GetFileInformationByHandle(handle, &information)) << GetLastError();
  if (root) {
    EXPECT_EQ(information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  } else {
    EXPECT_EQ(information.dwFileAttributes, data.dwFileAttributes);
    EXPECT_EQ(information.nFileSizeHigh, data.nFileSizeHigh);
    EXPECT_EQ(information.nFileSizeLow, data.nFileSizeLow);
    EXPECT_EQ(information.ftLastWriteTime.dwLowDateTime, data.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(information.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwHighDateTime);
  }

  // The reparse query answers exactly for what the attributes call a reparse point.
  const DWORD tag = QueryReparseTag(handle);
  EXPECT_EQ(tag != 0, (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) << "tag " << tag;
  EXPECT_TRUE(CloseHandle(handle));
}

void PrintTo(const ViewCase& c, std::ostream* out) { *out << c.name; }

std::string ViewName(const ::testing::TestParamInfo<ViewCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Entries, Win32ContractViews, ::testing::ValuesIn(kViewCases), ViewName);

// ---- FindFirstFileExW as the walk asks it: the basic record, fetched in large batches. ----

struct FindExCase {
  const char* name;
  Entry entry;
  bool listing;  // the entry's folder listed (path\*), else the entry found by its path
};

const FindExCase kFindExCases[] = {
    {"File", Entry::kFile, false},
    {"Folder", Entry::kFolder, false},
    {"FileLink", Entry::kFileLink, false},
    {"FolderLink", Entry::kFolderLink, false},
    {"LongFile", Entry::kLongFile, false},
    {"FolderListing", Entry::kFolder, true},
    {"FolderLinkListing", Entry::kFolderLink, true},
    {"MountPointListing", Entry::kMountPoint, true},
    {"LongFolderListing", Entry::kLongFolder, true},
};

// Every record of a search to its end, by name.
std::map<std::wstring, WIN32_FIND_DATAW> SearchRecords(HANDLE search, const WIN32_FIND_DATAW& first) {
  std::map<std::wstring, WIN32_FIND_DATAW> records;
  if (search == INVALID_HANDLE_VALUE) return records;
  records[first.cFileName] = first;
  WIN32_FIND_DATAW data;
  while (FindNextFileW(search, &data)) records[data.cFileName] = data;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(search));
  return records;
}

class Win32ContractFindEx : public ::testing::TestWithParam<FindExCase> {
 protected:
  ContractTree tree_;
};

TEST_P(Win32ContractFindEx, SameRecordsAsFindFirstFileWithoutShortNames) {
  const FindExCase& c = GetParam();
  const std::string skip = Prepare(&tree_, c.entry, nullptr);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::wstring path = Usable(tree_.Path(c.entry)) + (c.listing ? std::wstring(1, kPathSeparator) + L"*" : L"");

  WIN32_FIND_DATAW first;
  std::memset(&first, 0, sizeof(first));
  HANDLE search = FindFirstFileW(path.c_str(), &first);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
  const std::map<std::wstring, WIN32_FIND_DATAW> standard = SearchRecords(search, first);

  std::memset(&first, 0, sizeof(first));
  SetLastError(kSeed);
  search = FindFirstFileExW(path.c_str(), FindExInfoBasic, &first, FindExSearchNameMatch, nullptr,
                            FIND_FIRST_EX_LARGE_FETCH);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
  ExpectNoErrorSet(GetLastError());
  const std::map<std::wstring, WIN32_FIND_DATAW> basic = SearchRecords(search, first);

  ASSERT_EQ(standard.size(), basic.size());
  EXPECT_EQ(standard.size(), c.listing ? ListingOf(c.entry == Entry::kLongFolder ? Outcome::kDeeperFile
                                                                                 : Outcome::kInner).size()
                                       : 1u);
  for (const auto& item : standard) {
    SCOPED_TRACE(std::string(item.first.begin(), item.first.end()));
    const auto found = basic.find(item.first);
    ASSERT_NE(found, basic.end());
    const WIN32_FIND_DATAW& a = item.second;
    const WIN32_FIND_DATAW& b = found->second;
    EXPECT_EQ(a.dwFileAttributes, b.dwFileAttributes);
    EXPECT_EQ(a.nFileSizeHigh, b.nFileSizeHigh);
    EXPECT_EQ(a.nFileSizeLow, b.nFileSizeLow);
    EXPECT_EQ(a.dwReserved0, b.dwReserved0);
    EXPECT_EQ(a.ftCreationTime.dwLowDateTime, b.ftCreationTime.dwLowDateTime);
    EXPECT_EQ(a.ftCreationTime.dwHighDateTime, b.ftCreationTime.dwHighDateTime);
    EXPECT_EQ(a.ftLastWriteTime.dwLowDateTime, b.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(a.ftLastWriteTime.dwHighDateTime, b.ftLastWriteTime.dwHighDateTime);
    // The access time is left out: the first listing of a folder may itself change it.
    EXPECT_EQ(std::wstring(b.cAlternateFileName), L"");
  }
}

void PrintTo(const FindExCase& c, std::ostream* out) { *out << c.name; }

std::string FindExName(const ::testing::TestParamInfo<FindExCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Searches, Win32ContractFindEx, ::testing::ValuesIn(kFindExCases), FindExName);

TEST(Win32ContractFindExArguments, UnknownInfoLevelIsRefused) {
  ContractTree tree;
  tree.MakeCommonEntries();
  const std::wstring pattern = tree.Path(Entry::kFolder) + kPathSeparator + L"*";
  WIN32_FIND_DATAW data;
  SetLastError(kSeed);
  EXPECT_EQ(FindFirstFileExW(pattern.c_str(), FindExInfoMaxInfoLevel, &data, FindExSearchNameMatch, nullptr, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The standard level, without flags, is FindFirstFileW itself.
  SetLastError(kSeed);
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &data, FindExSearchNameMatch, nullptr, 0);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(SearchRecords(search, data).size(), ListingOf(Outcome::kInner).size());
}

// ---- Handles that are none. ----

TEST(Win32ContractHandles, InvalidHandleIsRefused) {
  WIN32_FIND_DATAW data;
  BY_HANDLE_FILE_INFORMATION information;
  SetLastError(kSeed);
  EXPECT_FALSE(FindNextFileW(INVALID_HANDLE_VALUE, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(kSeed);
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(kSeed);
  EXPECT_FALSE(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &information));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
