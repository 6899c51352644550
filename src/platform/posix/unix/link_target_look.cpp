// The look at a symbolic link's target, bounded in time where it leaves the link's mount.
#include "link_target_look.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// How long the caller waits for a look on another mount; looks left waiting, beyond
// which no more are made.
constexpr int kLookDeadlineMs = 2000;
constexpr int kMostLooksLeftWaiting = 4;

std::atomic<int> looksLeftWaiting{0};

// The child that looks: it keeps nothing of ours open but the folder (the pipes of
// whoever reads our output above all), and tells by its exit status.
[[noreturn]] void Look(int dirfd, const char* name) {
  if (dirfd > 0) syscall(SYS_close_range, 0U, static_cast<unsigned>(dirfd - 1), 0U);
  syscall(SYS_close_range, static_cast<unsigned>(dirfd + 1), ~0U, 0U);
  struct stat target;
  _exit(fstatat(dirfd, name, &target, AT_NO_AUTOMOUNT) == 0 && S_ISDIR(target.st_mode) ? 0 : 1);
}

// The look on another mount, made by a process of its own: a thread that waits in a
// hung file system keeps its whole process from ending, a child process does not.
bool LookAcrossMounts(int dirfd, const char* name) {
  if (looksLeftWaiting.load(std::memory_order_relaxed) >= kMostLooksLeftWaiting) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) Look(dirfd, name);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  bool ended;
  if (pidfd >= 0) {
    struct pollfd wait = {pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&wait, 1, kLookDeadlineMs);
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    ended = ready > 0;
  } else {
    // Without pidfd: looks every millisecond.
    ended = false;
    for (int waited = 0; waited < kLookDeadlineMs && !ended; ++waited) {
      int status;
      if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      usleep(1000);
    }
  }
  int status = 0;
  if (ended && waitpid(child, &status, 0) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Left to end when its file system answers; the system reaps it once we have ended.
  looksLeftWaiting.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace

bool LinkLeadsToFolder(int dirfd, const char* name) {
  // Followed on the link's own mount only: the kernel refuses to step onto another
  // before it asks that file system anything. O_PATH opens no device or fifo.
  struct open_how how;
  std::memset(&how, 0, sizeof(how));
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, dirfd, name, &how, sizeof(how));
  if (fd >= 0) {
    struct stat target;
    const bool folder = fstat(static_cast<int>(fd), &target) == 0 && S_ISDIR(target.st_mode);
    close(static_cast<int>(fd));
    return folder;
  }
  if (errno != EXDEV && errno != ENOSYS) return false;
  return LookAcrossMounts(dirfd, name);
}
