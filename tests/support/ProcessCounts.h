// What this process holds, read from /proc (Linux): for tests that check that a
// call leaves no thread, socket or memory behind.
#ifndef VESTRA_TESTS_SUPPORT_PROCESSCOUNTS_H_
#define VESTRA_TESTS_SUPPORT_PROCESSCOUNTS_H_

#include <cstddef>
#include <string>

namespace vestra_test {

// Threads of this process, leaving out those named ignoredName (a name as
// pthread_setname_np gives it, for example a stand-in server's).
int ThreadsExcept(const std::string& ignoredName);

// Open descriptors of this process that are TCP sockets connected to a
// server on the given loopback port, that is the client ends.
int ClientSocketsTo(int serverPort);

// Resets the process's peak resident size to its current size; false when
// the system refuses.
bool ResetPeakMemory();
// The process's resident size now, and at its peak since the last reset; 0
// when it cannot be read.
size_t MemoryBytes();
size_t PeakMemoryBytes();

}  // namespace vestra_test

#endif  // VESTRA_TESTS_SUPPORT_PROCESSCOUNTS_H_
