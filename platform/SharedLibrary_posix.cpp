/*
 * Wraps dlopen, dlsym and dlclose, and finds the program's directory through /proc/self/exe.
 */
#include <dlfcn.h>
#include <unistd.h>

#include "platform/SharedLibrary.h"

namespace vestra_platform {

void* LoadLibraryAt(const std::string& path, Symbols symbols, std::string* error) {
  void* library =
      ::dlopen(path.c_str(), RTLD_NOW | (symbols == Symbols::kGlobal ? RTLD_GLOBAL : RTLD_LOCAL));
  if (library == nullptr) *error = ::dlerror();
  return library;
}

void* FindSymbol(void* library, const char* name) { return ::dlsym(library, name); }

bool UnloadLibrary(void* library) { return ::dlclose(library) == 0; }

std::string ProgramDirectory() {
  char path[4096];
  // readlink does not terminate the buffer, so the length n builds the string. On failure the
  // directory is ".".
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string self(path, static_cast<size_t>(n));
  // For /opt/app/bin/tool this gives /opt/app/bin.
  return self.substr(0, self.rfind('/'));
}

}  // namespace vestra_platform
