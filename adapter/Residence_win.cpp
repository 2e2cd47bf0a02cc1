#include <windows.h>

#include "adapter/Residence.h"

namespace vestra {

// Pins the DLL that holds this function: the loader then keeps it, and the
// DLLs it imports, until the process ends, and FreeLibrary no longer unloads
// it. Pinning a pinned DLL changes nothing.
void StayResident() {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&StayResident), &self);
}

}  // namespace vestra
