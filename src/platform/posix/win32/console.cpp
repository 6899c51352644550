// "CON" is the controlling terminal; the unechoed key read works on it directly, and a
// stream tells whether it writes to a terminal.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "win32_posix.h"

FILE* OpenConsoleDevice(void) { return std::fopen("/dev/tty", "w"); }

bool StreamIsTerminal(FILE* stream) { return isatty(fileno(stream)) == 1; }

namespace {

// The terminal state to put back if a signal ends the wait.
volatile sig_atomic_t savedFd = -1;
struct termios savedMode;
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction previousActions[kSignalCount];

void RestoreAndRedeliver(int signalNumber) {
  if (savedFd >= 0) tcsetattr(savedFd, TCSANOW, &savedMode);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

ssize_t ReadRetrying(int fd, unsigned char* bytes, size_t size) {
  ssize_t got;
  do {
    got = read(fd, bytes, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

// A key may send several bytes (an arrow key "ESC [ A", a function key, a character
// of several UTF-8 bytes), and a terminal line may deliver them in more than one
// piece: after the first piece, whatever follows within a tenth of a second belongs
// to the same key press. Left unread, it would reach the shell once we have ended.
void TakeRestOfKey(int fd, struct termios mode) {
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 1;
  if (tcsetattr(fd, TCSANOW, &mode) != 0) return;
  unsigned char bytes[64];
  while (ReadRetrying(fd, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

// The key's first byte is its value; every byte the key sent is taken from the terminal.
int ReadKeyWithoutEcho(void) {
  const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios original;
  if (tcgetattr(fd, &original) != 0) {
    close(fd);
    return -1;
  }
  struct termios raw = original;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  // Ctrl+C and friends during the wait must not leave the terminal without echo.
  savedMode = original;
  savedFd = fd;
  struct sigaction action{};
  action.sa_handler = RestoreAndRedeliver;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], &action, &previousActions[i]);
    // A signal the process ignores (nohup, say) stays ignored.
    if (previousActions[i].sa_handler == SIG_IGN) sigaction(kSignals[i], &previousActions[i], nullptr);
  }

  int key = -1;
  if (tcsetattr(fd, TCSANOW, &raw) == 0) {
    unsigned char bytes[64];
    const ssize_t got = ReadRetrying(fd, bytes, sizeof bytes);
    if (got > 0) {
      key = bytes[0];
      TakeRestOfKey(fd, raw);
    }
  }
  tcsetattr(fd, TCSANOW, &original);

  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &previousActions[i], nullptr);
  savedFd = -1;
  close(fd);
  return key;
}
