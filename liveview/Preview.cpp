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
// stopped when the handle arrives, by the operation waiting for it or by the
// host's next call. Such a view is waited for once, by the first call that
// finds it to be stopped, never by every later call of its window. The SDK is
// only ever called on the host's threads.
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

// How long StartPreview and StopPreview wait for the play handle of a view they
// replace or stop: the SDK tells it only when the stream has come up. Long
// enough for a stream on a local network, short enough not to stall the host.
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
// that waits for the handle, or the host's next call, stops it.
void PreviewCallback(uint32_t playHandle, uint32_t /*reserved1*/, uint32_t /*reserved2*/,
                     uint32_t /*reserved3*/, uint32_t userData) noexcept {
  uint32_t window = 0;
  if (g_mapPreview.RecordHandle(userData, playHandle, &window) && vestra::trace::On()) {
    vestra::trace::Line(0, "preview_handle").Int("window", window).Int("handle", playHandle).Write();
  }
}

// Stops what is to be stopped in window: the views whose play handle is known
// at once, the others as their handles arrive, waiting at most kHandleWait for
// those not waited for before. A handle that comes later is stopped by the
// host's next call; views whose handle never came are dropped beyond the
// table's bound, which the trace counts.
void StopWindowViews(uint32_t traceObject, uint32_t window) {
  const auto deadline = std::chrono::steady_clock::now() + kHandleWait;
  vestra::StopLiveViewsDue(traceObject);
  for (;;) {
    const vestra::PreviewTable::Waited waited = g_mapPreview.WaitForHandles(window, deadline);
    if (waited.dropped > 0 && vestra::trace::On()) {
      vestra::trace::Line(traceObject, "preview_views_dropped")
          .Int("views", static_cast<int64_t>(waited.dropped))
          .Int("most_kept", static_cast<int64_t>(vestra::PreviewTable::kMostAbandoned))
          .Write();
    }
    if (!waited.due) return;
    vestra::StopLiveViewsDue(traceObject);
  }
}

}  // namespace

// Every view the table has due for a stop, stopped without its lock held. A
// view stays recorded when the SDK refuses its stop.
void vestra::StopLiveViewsDue(uint32_t traceObject) {
  for (const PreviewTable::Due& due : g_mapPreview.TakeDue()) {
    const int32_t result = trace::SdkCall(
        traceObject, "ISMS_StopPreview", [&] { return ISMS_StopPreview(due.playHandle); },
        [&](trace::Line& line) { line.Int("handle", due.playHandle).Int("window", due.window); });
    g_mapPreview.StopDone(due.token, result == 0);
  }
}

bool COrvantaVestraImp::StartPreview(ORVANTA::RequestBuffer& request, std::string& reply) {
  return vestra::trace::Operation(m_traceNumber, "StartPreview", &reply, [&] {
    ORVANTA::tagCameraPlayRequestParam_V20 play;
    if (!vestra::ParseRequest(request, &play)) return false;

    // The new view is recorded before the SDK can call back for it; every other
    // view of the window is from now on to be stopped. Those whose play handle
    // is known are stopped before the new one starts, the others once the new
    // one runs, as their handles arrive.
    const uint32_t window = WindowKey(play.hwnd());
    const uint32_t token = g_mapPreview.BeginStart(window);
    vestra::StopLiveViewsDue(m_traceNumber);
    const char* camera = play.pszcameraidx().c_str();
    const bool started =
        vestra::trace::SdkCall(
            m_traceNumber, "ISMS_StartPreview",
            [&] { return ISMS_StartPreview(camera, window, kPreviewMode, &PreviewCallback, token); },
            [&](vestra::trace::Line& line) {
              line.Text("camera", camera).Int("window", window).Int("mode", kPreviewMode);
            }) == 0;
    if (!started) g_mapPreview.StartFailed(token);
    StopWindowViews(m_traceNumber, window);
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
    // handle has not arrived yet and one whose stop the SDK refused before.
    g_mapPreview.RequestStop(*window);
    StopWindowViews(m_traceNumber, *window);
    return false;
  });
}
