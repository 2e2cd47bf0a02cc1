#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "trace/TraceFile.h"

namespace vestra::trace::file {

namespace {

int Fd(Handle file) { return static_cast<int>(file); }

// After an append that wrote only `written` bytes: the file offset is where
// they end (O_APPEND put them at the end). They are cut off when the file
// still ends there, that is when no other append followed them; otherwise the
// other writer's bytes are worth more than a clean end. The writers' lock,
// held by the caller, keeps other trace writers from appending between the
// look and the cut.
bool CutOff(int fd, ssize_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat status {};
  if (end < written || ::fstat(fd, &status) != 0 || status.st_size != end) return false;
  return ::ftruncate(fd, end - written) == 0;
}

}  // namespace

char* AbsolutePath(const char* path) noexcept {
  char* directory = path[0] == '/' ? nullptr : ::getcwd(nullptr, 0);
  if (path[0] != '/' && directory == nullptr) return nullptr;
  const size_t prefix = directory == nullptr ? 0 : std::strlen(directory) + 1;
  const size_t bytes = std::strlen(path) + 1;
  char* absolute = new (std::nothrow) char[prefix + bytes];
  if (absolute != nullptr) {
    if (directory != nullptr) {
      std::memcpy(absolute, directory, prefix - 1);
      absolute[prefix - 1] = '/';
    }
    std::memcpy(absolute + prefix, path, bytes);
  }
  std::free(directory);
  return absolute;
}

Handle Open(const char* path) noexcept {
  // Looked at before opening, so that a device is not even opened (opening
  // some has effects of its own); the open file is checked again below.
  struct stat named {};
  if (::lstat(path, &named) == 0 && !S_ISREG(named.st_mode)) return kNoFile;
  // O_NOFOLLOW: should path have become a symbolic link meanwhile, the open
  // fails. O_NONBLOCK: should it have become a FIFO, the open fails at once
  // (no reader) or succeeds without waiting, and fstat refuses it.
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                S_IRUSR | S_IWUSR);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoFile;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return kNoFile;
  }
  return static_cast<Handle>(fd);
}

void Close(Handle file) noexcept { ::close(Fd(file)); }

int64_t Size(Handle file) noexcept {
  struct stat status {};
  if (::fstat(Fd(file), &status) != 0) return -1;
  return static_cast<int64_t>(status.st_size);
}

bool IsAt(Handle file, const char* path) noexcept {
  struct stat open {}, named {};
  return ::fstat(Fd(file), &open) == 0 && ::lstat(path, &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// flock: a lock of the open file description, which every process that opened
// the file has of its own, released when the file is closed, even by a
// process that dies holding it.
Lock TryLock(Handle file) noexcept {
  int rc;
  do {
    rc = ::flock(Fd(file), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Lock::kTaken;
  return errno == EWOULDBLOCK ? Lock::kHeld : Lock::kUnsupported;
}

void Unlock(Handle file) noexcept { ::flock(Fd(file), LOCK_UN); }

bool Append(Handle file, const char* bytes, size_t size) noexcept {
  ssize_t written;
  do {
    written = ::write(Fd(file), bytes, size);
  } while (written < 0 && errno == EINTR);
  if (written >= 0 && static_cast<size_t>(written) == size) return true;
  if (written > 0) CutOff(Fd(file), written);
  return false;
}

}  // namespace vestra::trace::file
