// What the host tool asks of its process and terminal, with POSIX calls
// (Process_posix.cpp) or Win32 (Process_win.cpp).
#ifndef VESTRA_PLATFORM_PROCESS_H_
#define VESTRA_PLATFORM_PROCESS_H_

#include <string>

namespace vestra_platform {

// Runs handler(signal) on Ctrl-C and on a request to terminate, on whatever
// thread the platform chooses; a blocking read of the terminal is cut short.
void OnInterrupt(void (*handler)(int));

// Prompts on the controlling terminal and reads one line without echo; false
// when the process has no terminal.
bool ReadHiddenLine(const std::string& prompt, std::string* line);

// Whether standard error is a terminal.
bool StderrIsTerminal();

// Whether path exists.
bool PathExists(const std::string& path);

// Whether path is a regular file that can be opened for appending, creating it
// (for its owner only, where the platform has such permissions) when absent;
// *error says why not. Never waits: a FIFO without a reader is refused at once.
bool CanAppendTo(const std::string& path, std::string* error);

// Keeps every file this process writes from growing beyond bytes: a write
// that crosses the limit writes what fits, the next fails (as on a full disk),
// and no signal ends the process. False, *error saying why, where the
// platform has no such limit (Windows) or it cannot be set.
bool LimitFileSize(long long bytes, std::string* error);

// Sets an environment variable of the process.
void SetEnvironment(const char* name, const std::string& value);

}  // namespace vestra_platform

#endif  // VESTRA_PLATFORM_PROCESS_H_
