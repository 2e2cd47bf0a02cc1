// Live view per host window: StartPreview, StopPreview and the SDK's live-view
// callback, tied together by the process-wide preview table.
//
// The SDK's StartPreview answers only a status; the play handle that its
// StopPreview needs arrives later through PreviewCallback, on the SDK's threads.
// Each start is recorded under a token of its own, which the SDK gets as user
// data and hands back to the callback, so the handle reaches the start that
// caused it. The window key is the low 32 bits of the host's 64-bit window
// handle, which the SDK receives as window.
//
// A stop is never lost: a view to be stopped before its handle is known is
// stopped when the handle arrives, by the operation waiting for it or by later
// host calls. Such a view is waited for once, by the first call that finds it
// to be stopped, never by every later call of its window. A call pays for its
// own window: it stops every due view of its window and only a bounded share
// of the other windows' (CallStops).
//
// One view per window: the calls of a window take their turns in the order
// they began. StartPreview starts its view only once every earlier view of the
// window is stopped, also those another thread is starting or stopping,
// however long the SDK takes; StopPreview returns only then. Only the play
// handle of a view is waited for within a bound (kHandleWait), the SDK's
// callback being the one thing the plug-in cannot hurry. The SDK is only ever
// called on the host's threads.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "VideoPlayRequestParam.pb.h"
#include "VideoPlayResponseParam.pb.h"
#include "adapter/OrvantaVestraImp.h"
#include "adapter/RequestFrame.h"
#include "liveview/Preview.h"
#include "liveview/PreviewTable.h"
#include "sdk/ISMSSDK.h"
#include "trace/Trace.h"

namespace {

using vestra::g_mapPreview;

// Third argument of ISMS_StartPreview; its meaning is the SDK's.
constexpr int32_t kPreviewMode = 1;

// How long StartPreview and StopPreview wait for the play handles of the views
// they replace or stop (the SDK tells one only when the stream has come up),
// besides their waits for other threads' starts and stops of the window. Long
// enough for a stream on a local network, short enough not to stall the host.
// A wait for other threads longer than this the trace tells.
constexpr std::chrono::milliseconds kHandleWait{250};

uint32_t WindowKey(int64_t hostWindow) { return static_cast<uint32_t>(hostWindow); }

// White space as the C locale classifies it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The window key of a StopPreview request: leading white space skipped, an
// optional sign, then the decimal digits up to the first other character; no
// digits read as 0. The number is read as a signed 64-bit value and keyed by its
// low 32 bits, as StartPreview keys a 64-bit handle, so the decimal text of the
// full handle a view was started with names its window. Empty when the number
// lies outside the signed 64-bit range: such text names no window.
std::optional<uint32_t> WindowKeyFromText(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Two's complement of the signed value; the low 32 bits are the key.
  const uint64_t pattern = negative ? uint64_t{0} - magnitude : magnitude;
  return static_cast<uint32_t>(pattern);
}

// Called by the SDK on threads of its own, possibly many times per live view:
// records the first play handle reported for the start that userData names and
// never replaces one. It only records: stopping a view from here would call the
// SDK from inside its own callback, which SDKs may not survive; the host thread
// that waits for the handle, or a later host call, stops it.
void PreviewCallback(uint32_t playHandle, uint32_t /*reserved1*/, uint32_t /*reserved2*/,
                     uint32_t /*reserved3*/, uint32_t userData) noexcept {
  uint32_t window = 0;
  if (g_mapPreview.RecordHandle(userData, playHandle, &window) && vestra::trace::On()) {
    vestra::trace::Line(0, "preview_handle").Int("window", window).Int("handle", playHandle).Write();
  }
}

using Clock = std::chrono::steady_clock;

// The share of other windows' stops a host call takes: the longest due first,
// at most kMostOtherStops, and another only while, were it to take as long as
// the longest of them so far, they would all have ended within kOtherStopsTime.
// The first is always taken, so that every due view is stopped within a
// bounded number of calls.
constexpr size_t kMostOtherStops = 8;
constexpr std::chrono::milliseconds kOtherStopsTime{100};

// One host call's stops: every due view of its own window, and a share of the
// other windows' due views.
class CallStops {
 public:
  explicit CallStops(uint32_t traceObject) : traceObject_(traceObject) { g_mapPreview.PrepareCall(); }

  // Stops every view of window that is due, then the call's share of the
  // others. Throws std::bad_alloc, nothing stopped, when no memory is left.
  void Stop(std::optional<uint32_t> window) {
    if (window) {
      for (const vestra::PreviewTable::Due& due : g_mapPreview.TakeWindowDue(*window)) StopView(due);
    }
    while (othersStopped_ < kMostOtherStops &&
           (othersStopped_ == 0 || othersTime_ + longestOther_ <= kOtherStopsTime)) {
      const std::optional<vestra::PreviewTable::Due> due = g_mapPreview.TakeOldestDue();
      if (!due) return;
      const Clock::time_point start = Clock::now();
      StopView(*due);
      const Clock::duration took = Clock::now() - start;
      ++othersStopped_;
      othersTime_ += took;
      longestOther_ = std::max(longestOther_, took);
    }
  }

  // Stops the due views of the window of token (a view recorded by
  // BeginStart) until its start may be made, which the table then marks as
  // under way. Throws std::bad_alloc, the start not marked, when no memory is
  // left.
  void AwaitStart(uint32_t window, uint32_t token) {
    for (;;) {
      Stop(window);
      const vestra::PreviewTable::Waited waited = g_mapPreview.WaitToStart(token);
      waitedElsewhere_ += waited.elsewhere;
      if (!waited.due) return;
    }
  }

  // Stops what is to be stopped in window, begun before the serial `before`:
  // its views with a known play handle at once, the others as their handles
  // arrive, and waits for those other threads are starting or stopping; all
  // of it until only handles are awaited and the call's handle wait has run
  // out. A handle that comes later is stopped by a later call. The trace says
  // when the call waited longer than kHandleWait for other threads.
  void Settle(uint32_t window, uint64_t before) {
    for (;;) {
      Stop(window);
      const vestra::PreviewTable::Waited waited = g_mapPreview.Wait(window, before, &handleWait_);
      waitedElsewhere_ += waited.elsewhere;
      if (!waited.due) break;
    }
    if (waitedElsewhere_ > kHandleWait && vestra::trace::On()) {
      vestra::trace::Line(traceObject_, "preview_waited")
          .Int("window", window)
          .Milliseconds("ms", std::chrono::duration<double, std::milli>(waitedElsewhere_).count())
          .Write();
    }
  }

 private:
  // Stops one view taken from the table, without its lock held. A refused
  // stop is tried again by a call after its pause; the last refusal the
  // trace counts.
  void StopView(const vestra::PreviewTable::Due& due) {
    const int32_t result = vestra::trace::SdkCall(
        traceObject_, "ISMS_StopPreview", [&] { return ISMS_StopPreview(due.playHandle); },
        [&](vestra::trace::Line& line) { line.Int("handle", due.playHandle).Int("window", due.window); });
    if (g_mapPreview.StopDone(due.token, result == 0) == vestra::PreviewTable::Stopped::kRefused &&
        vestra::trace::On()) {
      vestra::trace::Line(traceObject_, "preview_stops_refused")
          .Int("handle", due.playHandle)
          .Int("window", due.window)
          .Int("tries", vestra::PreviewTable::kMostStopTries)
          .Write();
    }
  }

  const uint32_t traceObject_;
  size_t othersStopped_ = 0;
  Clock::duration othersTime_{};
  Clock::duration longestOther_{};
  Clock::duration handleWait_ = kHandleWait;
  Clock::duration waitedElsewhere_{};
};

}  // namespace

void vestra::StopLiveViewsDue(uint32_t traceObject) { CallStops(traceObject).Stop(std::nullopt); }

bool COrvantaVestraImp::StartPreview(ORVANTA::RequestBuffer& request, std::string& reply) {
  return vestra::trace::Operation(m_traceNumber, "StartPreview", &reply, [&] {
    ORVANTA::tagCameraPlayRequestParam_V20 play;
    if (!vestra::ParseRequest(request, &play)) return false;

    // The new view is recorded before the SDK can call back for it; every other
    // view of the window is from now on to be stopped. Those whose play handle
    // is known, and those earlier calls are starting, stopping or have yet to
    // start, are done with before the new one starts; the others once the new
    // one runs, as their handles arrive.
    const uint32_t window = WindowKey(play.hwnd());
    uint64_t serial = 0;
    const uint32_t token = g_mapPreview.BeginStart(window, &serial);
    CallStops calls(m_traceNumber);
    try {
      calls.AwaitStart(window, token);
    } catch (...) {
      g_mapPreview.StartFailed(token);  // never started
      throw;
    }
    const char* camera = play.pszcameraidx().c_str();
    const bool started =
        vestra::trace::SdkCall(
            m_traceNumber, "ISMS_StartPreview",
            [&] { return ISMS_StartPreview(camera, window, kPreviewMode, &PreviewCallback, token); },
            [&](vestra::trace::Line& line) {
              line.Text("camera", camera).Int("window", window).Int("mode", kPreviewMode);
            }) == 0;
    g_mapPreview.StartDone(token, started);
    calls.Settle(window, serial);
    if (!started) return false;

    // The host knows the live view by its window only.
    ORVANTA::tagCameraPlayResponseParam_V20 response;
    response.set_pszcameraidx(play.pszcameraidx().c_str());
    response.set_hwnd(play.hwnd());
    // Serialized apart and handed over whole: a failure on the way leaves the
    // host's reply as it was passed.
    std::string serialized;
    if (!response.SerializeToString(&serialized)) return false;
    reply.swap(serialized);
    return true;
  });
}

// Always false, also when a live view was stopped; the reply is never written.
bool COrvantaVestraImp::StopPreview(ORVANTA::RequestBuffer& request, std::string& /*reply*/) {
  return vestra::trace::Operation(m_traceNumber, "StopPreview", nullptr, [&] {
    std::string text;
    if (!vestra::CopyRequestBytes(request, &text)) return false;
    const std::optional<uint32_t> window = WindowKeyFromText(text);
    if (!window) return false;
    // Every view the plug-in started in the window goes, also one whose play
    // handle has not arrived yet; the call returns once those started or
    // stopped by other threads have stopped too.
    const uint64_t before = g_mapPreview.RequestStop(*window);
    CallStops calls(m_traceNumber);
    calls.Settle(*window, before);
    return false;
  });
}
