// The floor of a parallel walk: the least a walk that lists, sizes and looks for named streams
// of every entry must ask of the kernel, and nothing else.
//
//     floor [-j THREADS] [-d DEPTH] [-s SHARE] ROOT
//
// THREADS walkers (default: the processors this process may run on) share one queue of folders
// still to list, so work is handed out by sub-tree. With SHARE, a folder of more entries is
// listed by one walker and its entries sized by several, SHARE entries each. Per entry: its share of a getdents64, one
// statx and one listxattr asking for the names' length (listxattrat by the folder's descriptor where the kernel has it). Built
// with FLOOR_IO_URING, each walker sends a listed folder's statx calls to its own io_uring, up
// to DEPTH at a time (default 256), and waits for their answers. The only output is the total:
// entries, and the space they take (blocks of 512 bytes, every name counted, hard links too).
// Entries with named streams get a second listxattr for the names. Links are not followed and no file system boundary is crossed.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef FLOOR_IO_URING
#include <liburing.h>
#endif

namespace {

#ifndef SYS_listxattrat
#if defined(__x86_64__) || defined(__aarch64__)
#define SYS_listxattrat 465
#endif
#endif

constexpr unsigned kStatxMask =
    STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_BLOCKS;
constexpr int kStatxFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;

struct LinuxDirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// A listed folder whose entries several walkers size, each a share.
struct Listed {
  std::string folder;
  int fd = -1;
  std::string names;
  std::vector<std::size_t> starts;
  ~Listed() { close(fd); }
};

// A folder to list, or a share of a listed one's entries to size.
struct Task {
  std::string folder;
  std::shared_ptr<Listed> listed;
  std::size_t first = 0;
  std::size_t end = 0;
};

// Work still to do; a walker that finds the queue empty waits while others may add to it.
class FolderQueue {
 public:
  explicit FolderQueue(std::string root) { folders_.push_back(Task{std::move(root), nullptr}); }

  bool pop(Task& folder) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !folders_.empty() || busy_ == 0; });
    if (folders_.empty()) return false;
    folder = std::move(folders_.back());
    folders_.pop_back();
    ++busy_;
    return true;
  }

  // A walker's folder is done; FOUND are the sub-folders it listed.
  void finish(std::vector<Task>& found) {
    std::size_t added = found.size();
    bool over;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& folder : found) folders_.push_back(std::move(folder));
      --busy_;
      over = busy_ == 0 && folders_.empty();
    }
    found.clear();
    if (over || added > 1)
      ready_.notify_all();
    else if (added == 1)
      ready_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Task> folders_;
  int busy_ = 0;
};

std::atomic<bool> has_listxattrat{true};

long list_streams(int folder, const char* name, const std::string& path, char* buffer,
                  std::size_t size) {
#ifdef SYS_listxattrat
  if (has_listxattrat.load(std::memory_order_relaxed)) {
    long got = syscall(SYS_listxattrat, folder, name, AT_SYMLINK_NOFOLLOW, buffer, size);
    if (got >= 0 || errno != ENOSYS) return got;
    has_listxattrat.store(false, std::memory_order_relaxed);
  }
#else
  (void)folder;
  (void)name;
#endif
  return llistxattr(path.c_str(), buffer, size);
}

struct Totals {
  std::uint64_t entries = 0;
  std::uint64_t blocks = 0;
  std::uint64_t failures = 0;
};

class Walker {
 public:
  Walker(FolderQueue& queue, unsigned depth, std::size_t share)
      : queue_(queue), depth_(depth), share_(share) {
#ifdef FLOOR_IO_URING
    if (io_uring_queue_init(depth_, &ring_, 0) != 0) {
      std::fprintf(stderr, "floor: io_uring refused\n");
      std::exit(2);
    }
#endif
  }
  ~Walker() {
#ifdef FLOOR_IO_URING
    io_uring_queue_exit(&ring_);
#endif
  }

  Totals run() {
    Task task;
    while (queue_.pop(task)) {
      if (task.listed) {
        const Listed& listed = *task.listed;
        size_folder(listed.folder, listed.fd, listed.names, listed.starts, task.first, task.end);
      } else {
        list(task.folder);
      }
      task.listed.reset();
      queue_.finish(found_);
    }
    return totals_;
  }

 private:
  void count(const std::string& folder, int fd, const char* name, const struct statx& st) {
    ++totals_.entries;
    totals_.blocks += st.stx_blocks;
    std::string path = folder + "/" + name;
    // Asked for the length first: the kernel allocates as much as the buffer offered, per
    // call, and a large allocation on every entry costs more than the call itself.
    long length = list_streams(fd, name, path, nullptr, 0);
    if (length > 0) length = list_streams(fd, name, path, streams_, sizeof streams_);
    if (length < 0 && errno != ENOTSUP) ++totals_.failures;
    if (S_ISDIR(st.stx_mode)) found_.push_back(Task{std::move(path), nullptr});
  }

  void list(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      ++totals_.failures;
      return;
    }
    names_.clear();
    starts_.clear();
    for (;;) {
      long got = syscall(SYS_getdents64, fd, listing_, sizeof listing_);
      if (got <= 0) {
        if (got < 0) ++totals_.failures;
        break;
      }
      for (long at = 0; at < got;) {
        auto* entry = reinterpret_cast<LinuxDirent64*>(listing_ + at);
        at += entry->reclen;
        const char* name = entry->name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        starts_.push_back(names_.size());
        names_.append(name, std::strlen(name) + 1);
      }
    }
    if (share_ == 0 || starts_.size() <= share_) {
      size_folder(folder, fd, names_, starts_, 0, starts_.size());
      close(fd);
      return;
    }
    auto listed = std::make_shared<Listed>();
    listed->folder = folder;
    listed->fd = fd;
    listed->names.swap(names_);
    listed->starts.swap(starts_);
    const std::size_t count = listed->starts.size();
    for (std::size_t first = share_; first < count; first += share_)
      found_.push_back(Task{std::string(), listed, first, std::min(count, first + share_)});
    size_folder(folder, fd, listed->names, listed->starts, 0, share_);
  }

#ifndef FLOOR_IO_URING
  void size_folder(const std::string& folder, int fd, const std::string& names,
                   const std::vector<std::size_t>& starts, std::size_t from, std::size_t to) {
    struct statx st;
    for (std::size_t i = from; i < to; ++i) {
      const char* name = names.data() + starts[i];
      if (statx(fd, name, kStatxFlags, kStatxMask, &st) != 0) {
        ++totals_.failures;
        continue;
      }
      count(folder, fd, name, st);
    }
  }
#else
  void size_folder(const std::string& folder, int fd, const std::string& names,
                   const std::vector<std::size_t>& starts, std::size_t from, std::size_t to) {
    answers_.resize(depth_);
    for (std::size_t first = from; first < to; first += depth_) {
      std::size_t batch = std::min<std::size_t>(depth_, to - first);
      for (std::size_t i = 0; i < batch; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        io_uring_prep_statx(sqe, fd, names.data() + starts[first + i], kStatxFlags,
                            kStatxMask, &answers_[i]);
        io_uring_sqe_set_data64(sqe, i);
      }
      io_uring_submit_and_wait(&ring_, static_cast<unsigned>(batch));
      for (std::size_t seen = 0; seen < batch;) {
        io_uring_cqe* cqe;
        if (io_uring_wait_cqe(&ring_, &cqe) != 0) continue;
        std::size_t i = io_uring_cqe_get_data64(cqe);
        int result = cqe->res;
        io_uring_cqe_seen(&ring_, cqe);
        ++seen;
        if (result < 0) {
          ++totals_.failures;
          continue;
        }
        count(folder, fd, names.data() + starts[first + i], answers_[i]);
      }
    }
  }
  io_uring ring_;
  std::vector<struct statx> answers_;
#endif

  FolderQueue& queue_;
  unsigned depth_;
  std::size_t share_;
  Totals totals_;
  std::vector<Task> found_;
  std::string names_;
  std::vector<std::size_t> starts_;
  alignas(8) char listing_[1 << 16];
  char streams_[1 << 16];
};

unsigned usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned number_after(const char* option, const char* text) {
  char* end = nullptr;
  unsigned long value = text ? std::strtoul(text, &end, 10) : 0;
  if (!text || *end || value == 0 || value > 4096) {
    std::fprintf(stderr, "floor: %s wants a number from 1 to 4096\n", option);
    std::exit(2);
  }
  return static_cast<unsigned>(value);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = usable_processors();
  unsigned depth = 256;
  std::size_t share = 0;
  const char* root = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-j") == 0) {
      threads = number_after("-j", argv[++i]);
    } else if (std::strcmp(argv[i], "-d") == 0) {
      depth = number_after("-d", argv[++i]);
    } else if (std::strcmp(argv[i], "-s") == 0) {
      share = number_after("-s", argv[++i]);
    } else if (!root) {
      root = argv[i];
    } else {
      root = nullptr;
      break;
    }
  }
  if (!root) {
    std::fprintf(stderr, "usage: floor [-j THREADS] [-d DEPTH] [-s SHARE] ROOT\n");
    return 2;
  }

  FolderQueue queue(root);
  std::vector<Totals> totals(threads);
  std::vector<std::thread> walkers;
  for (unsigned i = 0; i < threads; ++i)
    walkers.emplace_back([&, i] {
      auto walker = std::make_unique<Walker>(queue, depth, share);
      totals[i] = walker->run();
    });
  Totals sum;
  for (unsigned i = 0; i < threads; ++i) {
    walkers[i].join();
    sum.entries += totals[i].entries;
    sum.blocks += totals[i].blocks;
    sum.failures += totals[i].failures;
  }
  std::printf("%llu entries, %llu bytes\n", static_cast<unsigned long long>(sum.entries),
              static_cast<unsigned long long>(sum.blocks * 512));
  if (sum.failures) {
    std::fprintf(stderr, "floor: %llu failures\n", static_cast<unsigned long long>(sum.failures));
    return 1;
  }
  return 0;
}
