// The registry of open folders and the resolution of paths against them.
#include "folder_anchors.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "entry_calls.h"
#include "entry_facts.h"
#include "read_ahead.h"


namespace {

constexpr unsigned long kProcSuperMagic = 0x9fa0UL;
// The longest piece handed to one call: room is left for "/proc/self/fd/N/" in front.
constexpr size_t kPieceLimit = PATH_MAX - 64;

// The walk's thread's alone, as the listings that register their folders are: the
// read-ahead's helpers resolve no path (read_ahead.h), so it takes no lock.
// The hash of a registered path: of its length and its last bytes. The registered
// folders are the open listings', few, and they differ at their ends, so a deep
// path is not hashed whole each time a listing opens and closes.
struct FolderPathHash {
  size_t operator()(const std::string& path) const {
    constexpr size_t kHashedTail = 48;
    const size_t tail = path.size() < kHashedTail ? path.size() : kHashedTail;
    return std::hash<std::string_view>()(std::string_view(path.data() + path.size() - tail, tail)) ^
           (path.size() * static_cast<size_t>(0x9E3779B97F4A7C15ull));
  }
};

struct Registry {
  std::unordered_multimap<std::string, std::shared_ptr<FolderAnchor>, FolderPathHash> byPath;
  // How many registered paths have each length: most separators of a path are
  // passed over without hashing the prefix before them.
  std::unordered_map<size_t, size_t> lengths;
};

// Never destroyed: a search may still be closed while the process exits.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// The registry's key for a folder path: trailing separators removed, "/" kept. A path
// without them (nearly every one) is its own key; else the key is made in trimmed.
const std::string& FolderKey(const std::string& path, std::string* trimmed) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == path.size()) return path;
  trimmed->assign(path, 0, end);
  return *trimmed;
}

}  // namespace

FolderAnchor::~FolderAnchor() {
  if (fd_ >= 0) CloseFolderDescriptor(fd_);
}

std::shared_ptr<FolderAnchor> FolderAnchor::Pending(const std::shared_ptr<FolderAnchor>& base,
                                                    const std::string& name, uint64_t inode, const MountKey& mount) {
  std::shared_ptr<FolderAnchor> anchor = std::make_shared<FolderAnchor>(-1);
  anchor->base_ = base;
  anchor->name_ = name;
  anchor->inode_ = inode;
  anchor->mount_ = mount;
  return anchor;
}

int FolderAnchor::OpenPending() const {
  const int baseFd = base_->fd();
  if (baseFd < 0) return -1;
  bool sameMount = false;
  const int fd = OpenSubFolderMakingRoom(baseFd, name_.c_str(), &sameMount);
  if (fd < 0) {
    // A link or a mount now, or no folder: not the folder expected.
    if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV) errno = ENOENT;
    return -1;
  }
  struct statx now;
  ObjectKey expected;
  expected.inode = inode_;
  expected.mount = mount_;
  const int error = statx(fd, "", AT_EMPTY_PATH, STATX_INO | kStatxMountIdBits, &now) != 0 ? errno
                    : SameObject(ObjectKeyOf(now), expected)                                ? 0
                                                                                            : ENOENT;
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  fd_ = fd;
  base_.reset();
  return fd;
}

int FolderAnchor::OpenError() const {
  if (fd_ >= 0 || base_ == nullptr) return 0;
  return OpenPending() >= 0 ? 0 : errno;
}

void RegisterFolderAnchor(const std::string& folderPath, const std::shared_ptr<FolderAnchor>& anchor) {
  if (folderPath.empty() || folderPath[0] != '/' || anchor == nullptr) return;
  std::string trimmed;
  const std::string& key = FolderKey(folderPath, &trimmed);
  anchor->NotePath(key);
  Registry& registry = TheRegistry();
  registry.byPath.emplace(key, anchor);
  ++registry.lengths[key.size()];
}

void UnregisterFolderAnchor(const std::string& folderPath, const FolderAnchor* anchor) {
  if (folderPath.empty() || folderPath[0] != '/' || anchor == nullptr) return;
  std::string trimmed;
  const std::string& key = FolderKey(folderPath, &trimmed);
  Registry& registry = TheRegistry();
  auto range = registry.byPath.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.get() != anchor) continue;
    registry.byPath.erase(it);
    auto length = registry.lengths.find(key.size());
    if (length != registry.lengths.end() && --length->second == 0) registry.lengths.erase(length);
    return;
  }
}

bool ProcFdUsable() {
  static const bool usable = [] {
    struct statfs fs;
    return statfs("/proc", &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kProcSuperMagic &&
           access("/proc/self/fd", X_OK) == 0;
  }();
  return usable;
}

ResolvedPath::ResolvedPath(const std::string& path, bool exactFolder) : path_(path), name_(path) {
  {
    Registry& registry = TheRegistry();
    if (!registry.byPath.empty() && !path.empty() && path[0] == '/') {
      if (exactFolder) {
        std::string trimmed;
        const std::string& key = FolderKey(path, &trimmed);
        if (registry.lengths.count(key.size()) != 0) {
          const auto found = registry.byPath.find(key);
          if (found != registry.byPath.end()) {
            anchor_ = found->second;
            name_ = ".";
          }
        }
      }
      // The longest registered folder that the path continues with a separator and
      // a name (a rest that begins with another separator would be absolute).
      for (size_t at = path.size(); anchor_ == nullptr && at-- > 0;) {
        if (path[at] != '/' || at + 1 >= path.size() || path[at + 1] == '/') continue;
        const size_t prefixLength = at == 0 ? 1 : at;
        if (registry.lengths.count(prefixLength) == 0) continue;
        const auto found = registry.byPath.find(path.substr(0, prefixLength));
        if (found == registry.byPath.end()) continue;
        anchor_ = found->second;
        name_ = path.substr(at + 1);
      }
    }
  }

  // A rest too long for one call is opened piece by piece, each piece ending at a
  // separator; the pieces are folders passed through, so they are followed, as the
  // kernel follows every component before the last.
  while (name_.size() > kPieceLimit) {
    const size_t cut = name_.rfind('/', kPieceLimit);
    if (cut == std::string::npos) {
      error_ = ENAMETOOLONG;  // one component longer than any name can be
      return;
    }
    const std::string head = cut == 0 ? std::string("/") : name_.substr(0, cut);
    size_t next = cut + 1;
    while (next < name_.size() && name_[next] == '/') ++next;
    std::string tail = next < name_.size() ? name_.substr(next) : std::string(".");
    const int fd = OpenAtMakingRoom(dirfd(), head.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    anchor_ = std::make_shared<FolderAnchor>(fd);
    name_.swap(tail);
  }
}

int ResolvedPath::dirfd() const { return anchor_ != nullptr ? anchor_->fd() : AT_FDCWD; }

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string PathInFolder(const std::string& folderPath, const char* name) {
  std::string path;
  path.reserve(folderPath.size() + 1 + std::char_traits<char>::length(name));
  path = folderPath;
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path.append(name);
}

bool FolderOfEntryExists(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const ResolvedPath where(folder, true);
  struct stat st;
  return where.error() == 0 && fstatat(where.dirfd(), where.name(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

ResolvedPath ResolvedPath::WithSuffix(const std::string& suffix) const {
  ResolvedPath longer(*this);
  longer.path_ += suffix;
  longer.name_ += suffix;
  return longer;
}
