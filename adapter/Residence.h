// The plug-in stays in the process once the host has made an adapter object:
// live views outlive the objects and the SDK keeps calling their callback,
// which is the plug-in's code, from threads of its own, so a host's dlclose or
// FreeLibrary must never unmap it. On Linux the library is linked to stay
// (-z nodelete, adapter/CMakeLists.txt) from load on (Residence_posix.cpp); on
// Windows it pins itself in the loader (Residence_win.cpp).
#ifndef VESTRA_ADAPTER_RESIDENCE_H_
#define VESTRA_ADAPTER_RESIDENCE_H_

namespace vestra {

// Makes the library stay loaded until the process ends, whatever the host
// unloads later. Called with every new adapter object, before the SDK can
// first be handed the callback; safe from any thread, any number of times.
void StayResident();

}  // namespace vestra

#endif  // VESTRA_ADAPTER_RESIDENCE_H_
