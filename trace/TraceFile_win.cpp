// The trace's file on Windows. Opened with append access alone, so that every
// write lands at the file's end in one piece, whoever else appends; shared
// for reading, writing and deletion, so that the trace can be read, rotated or
// removed while the host runs. Only a file on disk is taken: a console, pipe
// or device name is refused.
#include <windows.h>

#include "trace/TraceFile.h"

namespace vestra::trace::file {

namespace {

HANDLE Native(Handle file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

// The path is in the ANSI code page, as the environment gives it. The file's
// permissions are those its directory hands down.
Handle Open(const char* path) noexcept {
  SECURITY_ATTRIBUTES notInherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  const HANDLE file = ::CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &notInherited, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return kNoFile;
  }
  return reinterpret_cast<Handle>(file);
}

int64_t Size(Handle file) noexcept {
  LARGE_INTEGER size;
  if (::GetFileType(Native(file)) != FILE_TYPE_DISK || !::GetFileSizeEx(Native(file), &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

bool Append(Handle file, const char* bytes, size_t size) noexcept {
  if (size > MAXDWORD) return false;
  DWORD written = 0;
  return ::WriteFile(Native(file), bytes, static_cast<DWORD>(size), &written, nullptr) &&
         written == size;
}

}  // namespace vestra::trace::file
