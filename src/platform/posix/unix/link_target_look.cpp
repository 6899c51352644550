// The look at a symbolic link's target, bounded in time where it leaves the link's mount.
#include "link_target_look.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "entry_calls.h"

namespace {

// How long the caller waits for a look on another mount; lookers left waiting, beyond
// which no more looks are made.
constexpr int kLookDeadlineMs = 2000;
constexpr int kMostLookersLeftWaiting = 4;
// A name of a folder entry, with room to spare.
constexpr size_t kNameRoom = 1024;

// A few lookers, each serving the threads that took it in turn: a tree of links into
// another mount (absolute links on a volume mounted elsewhere than at "/") has the
// helpers look at many targets at once, and one looker made them queue, each look
// costing two context switches.
constexpr unsigned kLookers = 8;

struct Looker {
  std::mutex mutex;
  int socket = -1;  // to the looker that answers now, -1: none started
};

Looker lookers[kLookers];
std::atomic<int> lookersLeftWaiting{0};
std::atomic<unsigned> lookingThreads{0};

// The looker of this thread: threads take them in turn as they first look.
Looker& TheLooker() {
  static thread_local Looker* looker = &lookers[lookingThreads.fetch_add(1, std::memory_order_relaxed) % kLookers];
  return *looker;
}

// A message of one part with room for one descriptor beside it.
struct msghdr MessageOf(struct iovec* part, char* control, size_t controlSize) {
  struct msghdr message;
  std::memset(&message, 0, sizeof(message));
  message.msg_iov = part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = controlSize;
  return message;
}

// Puts a descriptor beside the message's part; its control has room for one.
void AttachDescriptor(struct msghdr* message, int fd) {
  struct cmsghdr* header = CMSG_FIRSTHDR(message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
}

// The descriptor received beside a message's part, -1 when none came.
int AttachedDescriptor(const struct msghdr& message) {
  int fd = -1;
  const struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  }
  return fd;
}

// Keeps only the socket open: nothing of ours (the pipes of whoever reads our output
// above all) stays open in a child that may wait in a hung file system.
void CloseAllBut(int socket) {
  if (socket > 0) syscall(SYS_close_range, 0U, static_cast<unsigned>(socket - 1), 0U);
  syscall(SYS_close_range, static_cast<unsigned>(socket + 1), ~0U, 0U);
}

// The looker: a child process that keeps nothing of ours open but its socket (the pipes
// of whoever reads our output above all) and answers each look with one byte, 1 for a
// folder. It ends when its socket does.
[[noreturn]] void ServeLooks(int socket) {
  CloseAllBut(socket);
  for (;;) {
    char name[kNameRoom + 1];
    char control[CMSG_SPACE(sizeof(int))];
    struct iovec part = {name, kNameRoom};
    struct msghdr message = MessageOf(&part, control, sizeof(control));
    const ssize_t got = recvmsg(socket, &message, 0);
    if (got <= 0) _exit(0);
    name[got] = '\0';
    const int folderFd = AttachedDescriptor(message);
    struct stat target;
    const char answer =
        folderFd >= 0 && fstatat(folderFd, name, &target, AT_NO_AUTOMOUNT) == 0 && S_ISDIR(target.st_mode) ? 1 : 0;
    if (folderFd >= 0) close(folderFd);
    if (send(socket, &answer, 1, MSG_NOSIGNAL) != 1) _exit(0);
  }
}

// A child process that serves on one end of a new socket pair (serve never returns);
// the other end, or -1 when none can be had.
int StartChild(void (*serve)(int)) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    serve(sockets[1]);
    _exit(0);
  }
  close(sockets[1]);
  if (child < 0) {
    close(sockets[0]);
    return -1;
  }
  return sockets[0];
}

// The starter: a child process that starts the lookers, each as its own child, and
// hands back a socket to it. Ours forks once: after each fork, a process whose threads
// go on writing pays a page fault for every page it writes next.
[[noreturn]] void ServeStarts(int socket) {
  CloseAllBut(socket);
  signal(SIGCHLD, SIG_IGN);  // its lookers are gone once they end
  for (;;) {
    char request;
    if (recv(socket, &request, 1, 0) <= 0) _exit(0);
    const int started = StartChild(ServeLooks);
    char answer = started >= 0 ? 1 : 0;
    char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof(control));
    struct iovec part = {&answer, 1};
    struct msghdr message = MessageOf(&part, control, started >= 0 ? sizeof(control) : 0);
    if (started >= 0) AttachDescriptor(&message, started);
    const bool sent = sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
    if (started >= 0) close(started);
    if (!sent) _exit(0);
  }
}

std::mutex starterMutex;
int starterSocket = -1;  // to the starter, -1: none started

// A socket to a new looker; -1 when none can be had.
int StartLooker() {
  std::lock_guard<std::mutex> lock(starterMutex);
  if (starterSocket < 0 && (starterSocket = StartChild(ServeStarts)) < 0) return -1;
  const char request = 1;
  char answer = 0;
  char control[CMSG_SPACE(sizeof(int))];
  struct iovec part = {&answer, 1};
  struct msghdr message = MessageOf(&part, control, sizeof(control));
  if (send(starterSocket, &request, 1, MSG_NOSIGNAL) != 1 || recvmsg(starterSocket, &message, MSG_CMSG_CLOEXEC) != 1) {
    close(starterSocket);
    starterSocket = -1;
    return -1;
  }
  const int looker = AttachedDescriptor(message);
  if (answer == 1) return looker;
  if (looker >= 0) close(looker);
  return -1;
}

// The look on another mount, made by the looker: a thread that waits in a hung file
// system keeps its whole process from ending, a child process does not.
bool LookAcrossMounts(int dirfd, const char* name) {
  const size_t length = std::strlen(name);
  if (length == 0 || length > kNameRoom) return false;
  Looker& looker = TheLooker();
  std::lock_guard<std::mutex> lock(looker.mutex);
  if (lookersLeftWaiting.load(std::memory_order_relaxed) >= kMostLookersLeftWaiting) return false;
  if (looker.socket < 0 && (looker.socket = StartLooker()) < 0) return false;
  char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof(control));
  struct iovec part = {const_cast<char*>(name), length};
  struct msghdr message = MessageOf(&part, control, sizeof(control));
  AttachDescriptor(&message, dirfd);
  char answer = 0;
  bool answered = false;
  if (sendmsg(looker.socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(length)) {
    struct pollfd wait = {looker.socket, POLLIN, 0};
    int ready;
    do {
      ready = poll(&wait, 1, kLookDeadlineMs);
    } while (ready < 0 && errno == EINTR);
    answered = ready > 0 && recv(looker.socket, &answer, 1, 0) == 1;
    // No answer in time: the looker is left to end when its file system answers.
    if (ready == 0) lookersLeftWaiting.fetch_add(1, std::memory_order_relaxed);
  }
  if (!answered) {
    close(looker.socket);
    looker.socket = -1;
  }
  return answer == 1;
}

}  // namespace

bool LinkLeadsToFolder(int dirfd, const char* name) {
  // Followed on the link's own mount only: the kernel refuses to step onto another
  // before it asks that file system anything. O_PATH opens no device or fifo.
  struct open_how how;
  std::memset(&how, 0, sizeof(how));
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  const long fd = OpenAt2(dirfd, name, how);
  if (fd >= 0) {
    struct stat target;
    const bool folder = fstat(static_cast<int>(fd), &target) == 0 && S_ISDIR(target.st_mode);
    close(static_cast<int>(fd));
    return folder;
  }
  if (errno != EXDEV && errno != ENOSYS) return false;
  return LookAcrossMounts(dirfd, name);
}
