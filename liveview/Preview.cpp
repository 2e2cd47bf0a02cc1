// Live view per host window: StartPreview, StopPreview and the SDK's live-view
// callback, tied together by the process-wide preview table.
//
// The SDK's StartPreview answers only a status; the play handle that its
// StopPreview needs arrives later through PreviewCallback, on the SDK's threads,
// which records it for the window. The window key is the low 32 bits of the
// host's 64-bit window handle; the SDK receives the same 32 bits as window and
// as user data, so the callback hands the key back.
#include <exception>
#include <optional>
#include <string>

#include "VideoPlayRequestParam.pb.h"
#include "VideoPlayResponseParam.pb.h"
#include "adapter/OrvantaVestraImp.h"
#include "adapter/RequestFrame.h"
#include "liveview/PreviewTable.h"
#include "sdk/ISMSSDK.h"
#include "trace/Trace.h"

namespace {

using vestra::g_mapPreview;

// Third argument of ISMS_StartPreview; its meaning is the SDK's.
constexpr int32_t kPreviewMode = 1;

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
// records the first play handle reported for the window and never replaces one.
// Nothing may be thrown back into the SDK: without memory for a new entry the
// window stays unrecorded, and a later call for the same live view records it.
// The handle recorded goes into the trace under no object: the callback knows
// only the window.
void PreviewCallback(uint32_t playHandle, uint32_t /*reserved1*/, uint32_t /*reserved2*/,
                     uint32_t /*reserved3*/, uint32_t window) noexcept {
  try {
    if (g_mapPreview.InsertIfAbsent(window, playHandle) && vestra::trace::On()) {
      vestra::trace::Line(0, "preview_handle").Int("window", window).Int("handle", playHandle).Write();
    }
  } catch (const std::exception&) {
  }
}

// Stops the live view recorded for window, if any. The entry goes only when the
// SDK confirms the stop; a failed stop keeps it. The table's lock is not held
// while the SDK runs.
void StopRecordedPreview(uint32_t traceObject, uint32_t window) {
  const std::optional<uint32_t> playHandle = g_mapPreview.Find(window);
  if (!playHandle) return;
  const int32_t result = vestra::trace::SdkCall(
      traceObject, "ISMS_StopPreview", [&] { return ISMS_StopPreview(*playHandle); },
      [&](vestra::trace::Line& line) { line.Int("handle", *playHandle).Int("window", window); });
  if (result == 0) g_mapPreview.EraseIfHolds(window, *playHandle);
}

}  // namespace

bool COrvantaVestraImp::StartPreview(ORVANTA::RequestBuffer& request, std::string& reply) {
  return vestra::trace::Operation(m_traceNumber, "StartPreview", &reply, [&] {
    ORVANTA::tagCameraPlayRequestParam_V20 play;
    if (!vestra::ParseRequest(request, &play)) return false;

    const uint32_t window = WindowKey(play.hwnd());
    StopRecordedPreview(m_traceNumber, window);
    const char* camera = play.pszcameraidx().c_str();
    if (vestra::trace::SdkCall(
            m_traceNumber, "ISMS_StartPreview",
            [&] { return ISMS_StartPreview(camera, window, kPreviewMode, &PreviewCallback, window); },
            [&](vestra::trace::Line& line) {
              line.Text("camera", camera).Int("window", window).Int("mode", kPreviewMode);
            }) != 0) {
      return false;
    }

    // The play handle is recorded by the callback, not here; the host knows the
    // live view by its window only.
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
    if (window) StopRecordedPreview(m_traceNumber, *window);
    return false;
  });
}
