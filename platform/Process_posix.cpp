/*
 * POSIX helpers for the process. They install interrupt and termination handlers, read a line from
 * the controlling terminal without echo, check paths and whether stderr is a terminal, cap the
 * size of files the process writes, and set environment variables. Each function stands alone, and
 * they share no state.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/Process.h"

namespace vestra_platform {

// Without SA_RESTART, so that a signal ends a read of the terminal.
void OnInterrupt(void (*handler)(int)) {
  // Zero-initialised, so sa_flags is 0 and sa_mask is empty: no signals are blocked while the
  // handler runs.
  struct sigaction action {};
  action.sa_handler = handler;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool ReadHiddenLine(const std::string& prompt, std::string* line) {
  // /dev/tty is the controlling terminal, so the prompt and the input bypass any redirection of
  // stdin and stdout. Without a terminal the function returns false.
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  ssize_t ignored = ::write(tty, prompt.data(), prompt.size());
  termios saved{};
  // When the descriptor is not a terminal, the line is still read, only without touching echo.
  const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    // Only ECHO is cleared and canonical mode stays, so input still arrives a line at a time after
    // Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  char c;
  while (::read(tty, &c, 1) == 1 && c != '\n') line->push_back(c);
  // The saved settings are restored whether the read stopped on a newline, end of input or a
  // signal.
  if (isTerminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
  // Echo was off, so the user's Enter was not shown; this newline moves the cursor on.
  ignored = ::write(tty, "\n", 1);
  (void)ignored;
  ::close(tty);
  return true;
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool CanAppendTo(const std::string& path, std::string* error) {
  struct stat status {};
  // A path that exists but is not a regular file, such as a directory, FIFO or device, is refused
  // before open touches it.
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  // Creates the file with mode 0600 when it is absent. O_NONBLOCK keeps the open of a FIFO from
  // waiting for a reader.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // Checks again on the opened descriptor, since the path may have changed between stat and open.
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  ::close(fd);
  if (!regular) *error = "not a regular file";
  return regular;
}

bool LimitFileSize(long long bytes, std::string* error) {
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  // SIGXFSZ is ignored first, so a write past the limit fails with EFBIG instead of ending the
  // process. The soft and hard limits are both set to bytes.
  if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

void SetEnvironment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace vestra_platform
