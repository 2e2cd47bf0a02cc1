/*
 * Windows versions of the process helpers. Console control events become calls to a stored handler
 * with SIGINT or SIGTERM, and a hidden line is read from the console itself. Paths and stderr are
 * checked through Win32 and the C runtime. The only shared state is the handler pointer that
 * OnInterrupt stores for the console event callback.
 */
#include <windows.h>
#include <io.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Process.h"

namespace vestra_platform {

namespace {

// Set by OnInterrupt and read by OnConsoleEvent; it stays nullptr until OnInterrupt runs.
void (*g_handler)(int) = nullptr;

// Runs on a thread the system starts for the event; Ctrl-C also ends a
// console read in progress.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  // Returning FALSE passes the event on to the next handler, and the default handler ends the
  // process.
  if (g_handler == nullptr) return FALSE;
  // Ctrl-C and Ctrl-Break become SIGINT; every other console event, such as close, logoff or
  // shutdown, becomes SIGTERM.
  g_handler(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}

}  // namespace

void OnInterrupt(void (*handler)(int)) {
  g_handler = handler;
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool ReadHiddenLine(const std::string& prompt, std::string* line) {
  // CONIN$ and CONOUT$ open the console itself, so redirected standard handles don't matter.
  // Without a console, one of the opens or GetConsoleMode fails and false is returned.
  const HANDLE input = ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
  const HANDLE output = ::CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  // Any handle already opened is closed before returning false, so nothing leaks on this path.
  if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) {
    if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
    if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
    return false;
  }
  DWORD moved = 0;
  ::WriteFile(output, prompt.data(), static_cast<DWORD>(prompt.size()), &moved, nullptr);
  ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  char c;
  // Console lines end in CR LF: the CR is dropped and the LF ends the line. A failed read or a
  // zero-byte read also ends it.
  while (::ReadFile(input, &c, 1, &moved, nullptr) && moved == 1 && c != '\n') {
    if (c != '\r') line->push_back(c);
  }
  ::SetConsoleMode(input, mode);
  ::WriteFile(output, "\r\n", 2, &moved, nullptr);
  ::CloseHandle(input);
  ::CloseHandle(output);
  return true;
}

bool StderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

bool PathExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool CanAppendTo(const std::string& path, std::string* error) {
  // OPEN_ALWAYS creates the file when it is absent. The sharing flags let other openers keep
  // reading, writing or deleting it meanwhile.
  const HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot be opened (error " + std::to_string(::GetLastError()) + ")";
    return false;
  }
  // FILE_TYPE_DISK tells a file from a pipe, console or other character device.
  const bool regular = ::GetFileType(file) == FILE_TYPE_DISK;
  ::CloseHandle(file);
  if (!regular) *error = "not a regular file";
  return regular;
}

// Always returns false with *error set; bytes is unused.
bool LimitFileSize(long long /*bytes*/, std::string* error) {
  *error = "Windows has no limit on the size of a process's files";
  return false;
}

void SetEnvironment(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }

}  // namespace vestra_platform
