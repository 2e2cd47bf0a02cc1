#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "trace/TraceFile.h"

namespace vestra::trace::file {

Handle Open(const char* path) noexcept {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoFile : static_cast<Handle>(fd);
}

int64_t Size(Handle file) noexcept {
  struct stat status {};
  if (::fstat(static_cast<int>(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<int64_t>(status.st_size);
}

bool Append(Handle file, const char* bytes, size_t size) noexcept {
  ssize_t written;
  do {
    written = ::write(static_cast<int>(file), bytes, size);
  } while (written < 0 && errno == EINTR);
  return written >= 0 && static_cast<size_t>(written) == size;
}

}  // namespace vestra::trace::file
