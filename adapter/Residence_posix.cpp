#include "adapter/Residence.h"

namespace vestra {

// Linked with -z nodelete: the dynamic loader marks the library resident when
// it maps it, so dlclose leaves it in place and nothing is left to do here.
void StayResident() {}

}  // namespace vestra
