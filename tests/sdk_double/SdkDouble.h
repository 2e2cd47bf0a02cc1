// A scriptable stand-in for the platform SDK, built as a library with the SDK's
// soname (libISMSSDK.so) so that the plug-in resolves it as its SDK. Tests link
// it too and drive it through this header:
//   - a FIFO of scripted results per function (an empty queue answers 0);
//   - a catalogue of records that the three list calls serve page by page, plus
//     per-call page overrides (served page number, record count, content);
//   - a log of every call with its arguments;
//   - the live-view callbacks handed to ISMS_StartPreview, fired on threads of
//     the double's own;
//   - live views: each successful ISMS_StartPreview starts one with a play
//     handle of its own, a successful ISMS_StopPreview of that handle ends it;
//     the double counts the running ones and the stops of a handle that was not
//     running;
//   - their callbacks: fired on demand (Report, FireCallback, DelayedReport),
//     early (before ISMS_StartPreview returns) or late as a CallbackTiming
//     says, and by a CallbackStorm for the running ones;
//   - stops that take a set time (SetStopTime), and live views that end by
//     themselves, after which the SDK refuses their stops (EndView);
//   - the most live views that ran at once in a window.
// Every function here and every ISMS_ function is safe to call from any thread;
// the double's lock is never held while a callback runs.
#ifndef VESTRA_TESTS_SDK_DOUBLE_SDKDOUBLE_H_
#define VESTRA_TESTS_SDK_DOUBLE_SDKDOUBLE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ISMSSDK.h"

namespace sdkdouble {

// Exported with the ISMS_ functions (ISMS_API), for the tests that link the
// double.

enum class Fn {
  kInit,
  kLogin,
  kLogout,
  kGetCtrlUnitInfo,
  kGetRegionInfo,
  kGetCameraInfo,
  kStartPreview,
  kStopPreview,
  kPtzControl,
};

// The SDK's name of fn, for example "ISMS_Login".
ISMS_API const char* FnName(Fn fn);

// One logged call. Arguments as text, in call order: integers in decimal,
// strings as received (up to their NUL), the callback as "callback" or "null".
// List calls log the request's page number, page size and reserved word.
struct Call {
  Fn fn;
  std::vector<std::string> args;
};

// How the next call of one list function deviates from plain paging.
struct PageOverride {
  std::optional<int32_t> servedPageNo;   // written to PageResult.iPageNo
  std::optional<int32_t> contentPageNo;  // serve the records of this page instead
  std::optional<int32_t> count;          // written to PageResult.iCount as is
  bool leaveRecordsUntouched = false;    // write the result, not the records
  std::chrono::milliseconds delay{0};    // answer this much later (the lock released)
};

// Forgets all scripts, records, callbacks, live views, the callback timing and
// the call log.
ISMS_API void Reset();

ISMS_API void QueueResult(Fn fn, int32_t result);
// Forgets the scripted results not yet taken.
ISMS_API void DropQueuedResults();
ISMS_API void QueuePageOverride(Fn listFn, const PageOverride& page);

ISMS_API std::vector<Call> Calls();
ISMS_API std::vector<Call> CallsOf(Fn fn);

// The records the list calls serve, split into pages of the request's size; a
// page past the last answers count 0. Records are copied byte for byte.
ISMS_API void SetControlUnits(std::vector<ControlUnitRecord> records);
ISMS_API void SetRegions(std::vector<RegionRecord> records);
ISMS_API void SetCameras(std::vector<CameraRecord> records);

ISMS_API ControlUnitRecord MakeControlUnit(const std::string& code, const std::string& name,
                                  const std::string& parentCode, int32_t level = 0);
ISMS_API RegionRecord MakeRegion(const std::string& code, const std::string& name,
                        const std::string& parentCode, const std::string& controlUnitCode,
                        int32_t level = 0);
ISMS_API CameraRecord MakeCamera(const std::string& indexCode, const std::string& name, int32_t state,
                        const std::string& deviceIndexCode, const std::string& regionCode);

// Calls the callback that the last successful ISMS_StartPreview with this user
// data registered, on a new thread, and waits for it. False when none is stored.
ISMS_API bool FireCallback(uint32_t playHandle, uint32_t userData);

// Calls the callback of the live view started with playHandle, running or
// stopped, with its play handle and user data, on a new thread, and waits for
// it. False when no live view had that handle.
ISMS_API bool Report(uint32_t playHandle);

// The same on the calling thread, for single-threaded callers that want no
// thread per report (the fuzz targets).
ISMS_API bool ReportHere(uint32_t playHandle);

// The play handle of the live view that the last successful ISMS_StartPreview
// into this window started, or empty. Play handles are unique in the process
// and never below 0x10000.
ISMS_API std::optional<uint32_t> LastPlayHandle(uint32_t window);

// The user data that the last successful ISMS_StartPreview into this window
// was given, or empty.
ISMS_API std::optional<uint32_t> LastUserData(uint32_t window);

// The play handles of the live views started and not stopped by a successful
// ISMS_StopPreview, in ascending order.
ISMS_API std::vector<uint32_t> RunningViews();

// The play handles of the live views running in window that no call of
// ISMS_StopPreview was refused for, in ascending order.
ISMS_API std::vector<uint32_t> RunningViewsNeverRefusedIn(uint32_t window);

// Calls of ISMS_StopPreview with a handle that was not running: stopped before,
// or never started (a view that ended by itself, see EndView, excepted).
ISMS_API size_t StrayStops();

// Every ISMS_StopPreview from now on takes `time` before it answers, the
// double's lock released, and the live view runs until it answers. Zero (the
// default after Reset) answers at once.
ISMS_API void SetStopTime(std::chrono::milliseconds time);

// The live view started with playHandle ends by itself: it no longer runs, and
// every later ISMS_StopPreview of it answers `result` (scripted results left
// untouched). False when no live view had that handle.
ISMS_API bool EndView(uint32_t playHandle, int32_t result);

// Calls of ISMS_StartPreview into a window while an ISMS_StopPreview of a
// live view of that window was still under way.
ISMS_API size_t StartsDuringAStopInTheWindow();

// The most live views of window that ran at once since Reset (a view runs
// from its successful ISMS_StartPreview until a successful ISMS_StopPreview
// of it answers).
ISMS_API size_t MostViewsRunningAtOnce(uint32_t window);

// When the SDK first calls back for the live views started from now on: a
// view is reported early, on a thread of the double's own before
// ISMS_StartPreview returns, with earlyPercent in 100 chances; any other view
// only after a delay drawn evenly from 0 to maxDelay, by a CallbackStorm. The
// default (after Reset) is no early report and no delay.
struct CallbackTiming {
  int earlyPercent = 0;
  std::chrono::milliseconds maxDelay{0};
  uint32_t seed = 1;
};
ISMS_API void SetCallbackTiming(const CallbackTiming& timing);

// Reports the live view started with playHandle (see Report) from a thread of
// the double's own, delay after construction; the destructor waits for it.
class ISMS_API DelayedReport {
 public:
  DelayedReport(uint32_t playHandle, std::chrono::milliseconds delay);
  ~DelayedReport();
  DelayedReport(const DelayedReport&) = delete;
  DelayedReport& operator=(const DelayedReport&) = delete;

 private:
  std::thread thread_;
};

// Threads of the double's own that play the SDK's callback threads. Each of
// `threads` threads makes up to `passes` passes; a pass calls, without the
// double's lock, the callback of every live view running when the pass began
// whose delay (see CallbackTiming) has passed, with that view's play handle and
// user data; a view stopped during the pass may still be called, late. The constructor returns at once,
// so the passes race with whatever the calling thread does next.
class ISMS_API CallbackStorm {
 public:
  CallbackStorm(int threads, int passes);
  ~CallbackStorm();  // Stop().
  CallbackStorm(const CallbackStorm&) = delete;
  CallbackStorm& operator=(const CallbackStorm&) = delete;

  // Waits until every pass is done.
  void Join();
  // Ends the passes after the current one and waits for the threads.
  void Stop();

 private:
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace sdkdouble

#endif  // VESTRA_TESTS_SDK_DOUBLE_SDKDOUBLE_H_
