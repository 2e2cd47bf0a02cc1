// Loading a dynamic library at run time, as a host loads the plug-in: with
// dlopen (SharedLibrary_posix.cpp) or LoadLibrary (SharedLibrary_win.cpp). A
// library once loaded stays loaded for the life of the process.
#ifndef VESTRA_PLATFORM_SHAREDLIBRARY_H_
#define VESTRA_PLATFORM_SHAREDLIBRARY_H_

#include <string>

namespace vestra_platform {

// How a library's symbols serve the libraries loaded after it.
enum class Symbols {
  kLocal,   // its own only
  kGlobal,  // also to later libraries that need a library of its name
};

// Loads the library at path with all its symbols bound now; nullptr with
// *error set when it cannot be loaded.
void* LoadLibraryAt(const std::string& path, Symbols symbols, std::string* error);

// The address of the exported function name in library; nullptr when absent.
void* FindSymbol(void* library, const char* name);

// Unloads a library loaded by LoadLibraryAt; false when the loader refuses.
bool UnloadLibrary(void* library);

// The directory of the running program.
std::string ProgramDirectory();

}  // namespace vestra_platform

#endif  // VESTRA_PLATFORM_SHAREDLIBRARY_H_
