#include "kernel_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::string ReadKernelFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return text;
  // The kernel makes these files as they are read: their size says nothing.
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

std::string ReadMountinfo() { return ReadKernelFile("/proc/self/mountinfo"); }
