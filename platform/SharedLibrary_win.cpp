// A DLL that another DLL imports by name is found among the modules already
// loaded, whatever directory it came from, so every library is effectively
// global here: Symbols makes no difference.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/SharedLibrary.h"

namespace vestra_platform {

namespace {

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return "";
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), size,
                        nullptr, nullptr);
  return narrow;
}

std::wstring Wide(const std::string& narrow) {
  if (narrow.empty()) return L"";
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), wide.data(), size);
  return wide;
}

std::string LastErrorText() {
  const DWORD code = ::GetLastError();
  char text[256] = {};
  const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace

// Paths are UTF-8. The library's own directory is searched first for the DLLs
// it imports, as for a program's.
void* LoadLibraryAt(const std::string& path, Symbols, std::string* error) {
  std::wstring wide = Wide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // The altered search needs a full path.
  std::vector<wchar_t> full(32768);
  const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n > 0 && n < full.size()) wide.assign(full.data(), n);
  HMODULE library = ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) *error = path + ": " + LastErrorText();
  return reinterpret_cast<void*>(library);
}

void* FindSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

bool UnloadLibrary(void* library) { return ::FreeLibrary(static_cast<HMODULE>(library)) != 0; }

std::string ProgramDirectory() {
  std::vector<wchar_t> path(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return ".";
  std::string self = Utf8(std::wstring(path.data(), n));
  for (char& c : self) {
    if (c == '\\') c = '/';
  }
  return self.substr(0, self.rfind('/'));
}

}  // namespace vestra_platform
