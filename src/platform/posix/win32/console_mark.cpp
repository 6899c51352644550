// The spinner's mark on the terminal: drawn only while the program is in the terminal's
// foreground process group (a job in the background would write over the shell's prompt
// and whatever the user types), and blanked when a signal ends the program while one is
// shown, so that no mark is left behind.
#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "win32_posix.h"

namespace {

// The terminal while a mark may stand on it, for the signal handler; -1 when none does.
volatile sig_atomic_t markedFd = -1;
bool handlersInstalled = false;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A file that stands for the console (no terminal) always shows the mark.
bool InForeground(int fd) {
  const pid_t group = tcgetpgrp(fd);
  return group == -1 || group == getpgrp();
}

// The mark is in the first column and the cursor on it; a ^C the terminal echoed stands in
// the first two. Both are blanked, and the cursor is put back.
void BlankAndRedeliver(int signalNumber) {
  const int fd = markedFd;
  if (fd >= 0 && InForeground(fd)) {
    const ssize_t written = write(fd, "\r  \r", 4);
    (void)written;
  }
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

void InstallHandlers() {
  handlersInstalled = true;
  struct sigaction action{};
  action.sa_handler = BlankAndRedeliver;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : kEndingSignals) {
    struct sigaction previous{};
    // A signal the process ignores (nohup, a background job of a shell without job control)
    // stays ignored; one with a handler of its own keeps it.
    if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
      sigaction(signalNumber, &action, nullptr);
    }
  }
}

}  // namespace

BOOL ShowConsoleMark(FILE* console, char mark) {
  const int fd = fileno(console);
  if (!InForeground(fd)) return FALSE;
  if (!handlersInstalled) InstallHandlers();
  const char text[2] = {mark, '\r'};
  fwrite(text, 1, sizeof(text), console);
  fflush(console);
  markedFd = fd;
  return TRUE;
}

void ClearConsoleMark(FILE* console) {
  markedFd = -1;
  if (!InForeground(fileno(console))) return;
  fwrite(" \r", 1, 2, console);
  fflush(console);
}
