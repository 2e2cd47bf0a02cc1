// The trace's file: the one part of the trace that speaks to the platform
// (TraceFile_posix.cpp on POSIX systems, TraceFile_win.cpp on Windows).
//
// What every implementation guarantees, so that tracing can never hold or
// harm the host:
// - Regular files only. A path naming anything else (a FIFO, a device, a
//   socket, a directory) is never written: Open answers kNoFile, as for a
//   path that cannot be opened.
// - Nothing blocks. Opening never waits (for a FIFO's reader, say), and
//   appending to a regular file never waits on another program.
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
// something other than a regular file. The caller owns the handle (Close).
Handle Open(const char* path) noexcept;

void Close(Handle file) noexcept;

// The file's size in bytes now; -1 when it cannot be asked.
int64_t Size(Handle file) noexcept;

// Whether path still names the open file: false once the file was renamed or
// removed (log rotation) and path names another file or nothing, or path
// cannot be looked at.
bool IsAt(Handle file, const char* path) noexcept;

// Appends the bytes at the end of the file with one write, so that they never
// interleave with other appends. True when all were written. Otherwise false,
// and the part that was written is cut off again unless another append has
// followed it.
bool Append(Handle file, const char* bytes, size_t size) noexcept;

}  // namespace vestra::trace::file

#endif  // VESTRA_TRACE_TRACEFILE_H_
