#include <windows.h>

#include "sim/sdk/ProcessExit.h"

namespace vestra_sim {

// The loader's own flag, set once ExitProcess has ended the other threads and
// begun unloading the DLLs; ntdll exports it without a header or import
// library, so it is looked up by name.
bool ThreadsEndedWithTheProcess() {
  using ShutdownInProgress = BOOLEAN(WINAPI*)();
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  const auto inProgress = reinterpret_cast<ShutdownInProgress>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
  return inProgress != nullptr && inProgress() != 0;
}

}  // namespace vestra_sim
