// The trace's file on Windows. Opened with append access and no other write
// access, so that every write lands at the file's end in one piece, whoever
// else appends (read access only lets it be locked); shared for reading,
// writing and deletion, so that the trace can be read, rotated or removed
// while the host runs. Only a file on disk is taken: a console, pipe or device
// name is refused, and so is a symbolic link or junction at the path, which
// is opened as itself rather than followed.
#include <windows.h>

#include <new>

#include "trace/TraceFile.h"

namespace vestra::trace::file {

namespace {

HANDLE Native(Handle file) { return reinterpret_cast<HANDLE>(file); }

bool Identity(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(file, info) != 0;
}

// Whether an entry opened with FILE_FLAG_OPEN_REPARSE_POINT is a name for
// another (a symbolic link, a junction) rather than a file of its own; true
// when that cannot be told.
bool IsAlias(HANDLE entry) {
  BY_HANDLE_FILE_INFORMATION attributes{};
  if (!Identity(entry, &attributes)) return true;
  if ((attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return !::GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) ||
         IsReparseTagNameSurrogate(tag.ReparseTag);
}

// The writers' lock: one byte far beyond any trace's end, which no write or
// read of the file touches.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

// After an append that wrote only `written` of its bytes to a file that was
// `before` bytes long: they are cut off when the file still ends where they
// end, that is when no other append followed them. The append-only handle
// cannot truncate, so a second handle with write access does it.
void CutOff(HANDLE file, int64_t before, DWORD written) {
  LARGE_INTEGER size;
  if (before < 0 || !::GetFileSizeEx(file, &size) || size.QuadPart != before + written) return;
  const HANDLE writable =
      ::ReOpenFile(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (writable == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER end;
  end.QuadPart = before;
  if (::SetFilePointerEx(writable, end, nullptr, FILE_BEGIN)) ::SetEndOfFile(writable);
  ::CloseHandle(writable);
}

}  // namespace

char* AbsolutePath(const char* path) noexcept {
  const DWORD needed = ::GetFullPathNameA(path, 0, nullptr, nullptr);
  if (needed == 0) return nullptr;
  char* absolute = new (std::nothrow) char[needed];
  if (absolute == nullptr) return nullptr;
  const DWORD length = ::GetFullPathNameA(path, needed, absolute, nullptr);
  if (length == 0 || length >= needed) {
    delete[] absolute;
    return nullptr;
  }
  return absolute;
}

// The path is in the ANSI code page, as the environment gives it. The file's
// permissions are those its directory hands down.
Handle Open(const char* path) noexcept {
  SECURITY_ATTRIBUTES notInherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  const HANDLE file = ::CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &notInherited,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  if (::GetFileType(file) != FILE_TYPE_DISK || IsAlias(file)) {
    ::CloseHandle(file);
    return kNoFile;
  }
  return reinterpret_cast<Handle>(file);
}

void Close(Handle file) noexcept { ::CloseHandle(Native(file)); }

int64_t Size(Handle file) noexcept {
  LARGE_INTEGER size;
  if (::GetFileType(Native(file)) != FILE_TYPE_DISK || !::GetFileSizeEx(Native(file), &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

bool IsAt(Handle file, const char* path) noexcept {
  const HANDLE named =
      ::CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION open{}, atPath{};
  const bool same = !IsAlias(named) && Identity(Native(file), &open) && Identity(named, &atPath) &&
                    open.dwVolumeSerialNumber == atPath.dwVolumeSerialNumber &&
                    open.nFileIndexHigh == atPath.nFileIndexHigh && open.nFileIndexLow == atPath.nFileIndexLow;
  ::CloseHandle(named);
  return same;
}

Lock TryLock(Handle file) noexcept {
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(Native(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return Lock::kTaken;
  }
  return ::GetLastError() == ERROR_LOCK_VIOLATION ? Lock::kHeld : Lock::kUnsupported;
}

void Unlock(Handle file) noexcept {
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  ::UnlockFileEx(Native(file), 0, 1, 0, &at);
}

bool Append(Handle file, const char* bytes, size_t size) noexcept {
  if (size > MAXDWORD) return false;
  const int64_t before = Size(file);
  DWORD written = 0;
  if (::WriteFile(Native(file), bytes, static_cast<DWORD>(size), &written, nullptr) && written == size) return true;
  if (written > 0) CutOff(Native(file), before, written);
  return false;
}

}  // namespace vestra::trace::file
