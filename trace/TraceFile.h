// The trace's file: the one part of the trace that speaks to the platform
// (TraceFile_posix.cpp on POSIX systems, TraceFile_win.cpp on Windows).
#ifndef VESTRA_TRACE_TRACEFILE_H_
#define VESTRA_TRACE_TRACEFILE_H_

#include <cstddef>
#include <cstdint>

namespace vestra::trace::file {

using Handle = intptr_t;
constexpr Handle kNoFile = -1;

// Opens path for appending, creating it (readable and writable by its owner
// only) when absent; the handle is not inherited by programs the host starts.
// kNoFile when it cannot be opened.
Handle Open(const char* path) noexcept;

// The file's size in bytes; -1 when it has none (a terminal, a pipe) or it
// cannot be asked.
int64_t Size(Handle file) noexcept;

// Appends the bytes at the end of the file with one write, so that they
// never interleave with other appends. False unless all were written.
bool Append(Handle file, const char* bytes, size_t size) noexcept;

}  // namespace vestra::trace::file

#endif  // VESTRA_TRACE_TRACEFILE_H_
