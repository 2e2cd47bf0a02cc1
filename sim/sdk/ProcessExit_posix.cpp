#include "sim/sdk/ProcessExit.h"

namespace vestra_sim {

// exit() runs the destructors with every thread still running; they end only
// after, with the process.
bool ThreadsEndedWithTheProcess() { return false; }

}  // namespace vestra_sim
