// What live view offers the plug-in's other operations.
#ifndef VESTRA_LIVEVIEW_PREVIEW_H_
#define VESTRA_LIVEVIEW_PREVIEW_H_

#include <cstdint>

namespace vestra {

// Stops, on the calling host thread, the call's share of the live views due
// for a stop (views the host asked to stop or replace before the SDK had told
// their play handle, whose handle has arrived since; views whose stop the SDK
// refused before): the longest due first, a few at most, so that each runs on
// only for a bounded number of host calls and no call pays for all of them.
// Operations without a window of their own call it first. Traced under
// traceObject.
void StopLiveViewsDue(uint32_t traceObject);

}  // namespace vestra

#endif  // VESTRA_LIVEVIEW_PREVIEW_H_
