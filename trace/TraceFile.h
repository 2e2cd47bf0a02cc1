// The trace's file: the one part of the trace that speaks to the platform
// (TraceFile_posix.cpp on POSIX systems, TraceFile_win.cpp on Windows).
//
// What every implementation guarantees, so that tracing can never hold or
// harm the host:
// - Regular files only. A path naming anything else (a FIFO, a device, a
//   socket, a directory, a symbolic link, which is never followed) is never
//   written: Open answers kNoFile, as for a path that cannot be opened.
// - Nothing blocks. Opening never waits (for a FIFO's reader, say), and
//   appending to a regular file never waits on another program. Of the
//   writers' lock, only a try is made: waiting for it is the caller's choice.
// - Real sizes. Size asks the file system each time, so a file that another
//   program truncated (log rotation) reports its new size.
// - Whole lines. Append adds all of its bytes or answers false; bytes it
//   added before failing (a full disk) are removed again when no other append
//   followed them, so that the next writer never continues a broken line.
// Every function may be called from any thread; callers serialize their own
// use of one handle.
#ifndef VESTRA_TRACE_TRACEFILE_H_
#define VESTRA_TRACE_TRACEFILE_H_

#include <cstddef>
#include <cstdint>

namespace vestra::trace::file {

using Handle = intptr_t;
constexpr Handle kNoFile = -1;

// path as it names the same file after the host changed its working
// directory: absolute, in a buffer from new[] that the caller owns. nullptr
// when it cannot be made (no memory, no working directory).
char* AbsolutePath(const char* path) noexcept;

// Opens the regular file at path for appending, creating it (readable and
// writable by its owner only) when absent; the handle is not inherited by
// programs the host starts. kNoFile when it cannot be opened or path names
// something other than a regular file: a symbolic link at path is not
// followed, whatever it points to. The caller owns the handle (Close).
Handle Open(const char* path) noexcept;

void Close(Handle file) noexcept;

// The file's size in bytes now; -1 when it cannot be asked.
int64_t Size(Handle file) noexcept;

// Whether path still names the open file: false once the file was renamed or
// removed (log rotation) and path names another file, a symbolic link (even
// to this file) or nothing, or path cannot be looked at.
bool IsAt(Handle file, const char* path) noexcept;

// The advisory lock that the trace's writers, in this process and others,
// take around looking at the file's size and appending, so that no other
// writer's line comes between the two. One try, without waiting.
enum class Lock {
  kTaken,        // held until Unlock
  kHeld,         // another writer holds it now
  kUnsupported,  // the file system has no such locks: nothing is held
};
Lock TryLock(Handle file) noexcept;

// Lets go of a lock that TryLock took.
void Unlock(Handle file) noexcept;

// Appends the bytes at the end of the file with one write, so that they never
// interleave with other appends. True when all were written. Otherwise false,
// and the part that was written is cut off again unless another append has
// followed it (which the lock rules out among the trace's writers).
bool Append(Handle file, const char* bytes, size_t size) noexcept;

}  // namespace vestra::trace::file

#endif  // VESTRA_TRACE_TRACEFILE_H_
