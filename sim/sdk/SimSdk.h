// What the simulated SDK adds to the nine functions of sdk/ISMSSDK.h: its error
// codes and two observers a host stand-in may resolve with dlsym to see what was
// drawn into its windows. A real SDK has none of them; callers must cope with
// the symbols' absence.
#ifndef VESTRA_SIM_SDK_SIMSDK_H_
#define VESTRA_SIM_SDK_SIMSDK_H_

#include <stdint.h>

#include "sdk/ISMSSDK.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the simulated ISMS_ functions (0 is success).
enum {
  ISMS_SIM_NOT_INITIALISED = 1,  // ISMS_Init has not run
  ISMS_SIM_BAD_ARGUMENT = 2,     // a null pointer, an empty code, a page size below 1
  ISMS_SIM_UNREACHABLE = 3,      // the server did not answer in time
  ISMS_SIM_REFUSED = 4,          // the server refused: credentials, camera, command
  ISMS_SIM_NOT_LOGGED_IN = 5,    // no login, or the server ended it
  ISMS_SIM_SERVER_ERROR = 6,     // an answer the SDK does not understand
  ISMS_SIM_NO_SUCH_PREVIEW = 7,  // ISMS_StopPreview with a handle that is not playing
  ISMS_SIM_INTERNAL = 8,         // out of memory or threads
};

// Name of the observer below, for dlsym.
#define ISMS_SIM_WINDOW_STATUS "ISMSSim_WindowStatus"

// Frames drawn into window since its first live view, and how many live views
// draw into it now. Returns 0, or 1 when no live view ever drew into window.
// Any thread.
ISMS_API int32_t ISMSSim_WindowStatus(uint32_t window, uint64_t* frames, int32_t* playing);
typedef int32_t (*ISMSSim_WindowStatusFn)(uint32_t window, uint64_t* frames, int32_t* playing);

// Name of the observer below, for dlsym.
#define ISMS_SIM_RUNNING_VIEWS "ISMSSim_RunningViews"

// Live views started and not yet stopped, in every window. Any thread.
ISMS_API int32_t ISMSSim_RunningViews(void);
typedef int32_t (*ISMSSim_RunningViewsFn)(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VESTRA_SIM_SDK_SIMSDK_H_
