// What live view offers the plug-in's other operations.
#ifndef VESTRA_LIVEVIEW_PREVIEW_H_
#define VESTRA_LIVEVIEW_PREVIEW_H_

#include <cstdint>

namespace vestra {

// Stops, on the calling host thread, every live view that the host asked to
// stop or replace before the SDK had told its play handle, and whose handle has
// arrived since. Operations call it first, so that such a view runs on at most
// until the host's next call. Traced under traceObject. Throws std::bad_alloc
// when no memory is left, with nothing stopped or changed.
void StopLiveViewsDue(uint32_t traceObject);

}  // namespace vestra

#endif  // VESTRA_LIVEVIEW_PREVIEW_H_
