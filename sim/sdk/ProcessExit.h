// Whether the simulated SDK is being unloaded because the process is ending,
// and what that means for its live views' threads.
#ifndef VESTRA_SIM_SDK_PROCESSEXIT_H_
#define VESTRA_SIM_SDK_PROCESSEXIT_H_

namespace vestra_sim {

// True while the process ends with the library's threads already gone: on
// Windows the system ends every other thread, wherever it stood, before it
// unloads the DLLs, and runs their destructors under the loader's lock, so a
// thread can neither be stopped nor waited for then (ProcessExit_win.cpp).
// False on POSIX systems, where exit runs the libraries' destructors while the
// other threads still run (ProcessExit_posix.cpp). Safe from any thread.
bool ThreadsEndedWithTheProcess();

}  // namespace vestra_sim

#endif  // VESTRA_SIM_SDK_PROCESSEXIT_H_
