// The process-wide preview table: every live view the plug-in started and has
// not yet seen stopped, with the host window it draws into and, once the SDK's
// callback has told it, its play handle.
//
// Each start gets a token of its own, which the SDK receives as the callback's
// user data and hands back, so that a callback belongs to the start that caused
// it even when two starts in one window race. A window shows at most one view
// the host wants to see; every other view recorded there is to be stopped, at
// once when its play handle is known, else as soon as the handle arrives.
//
// The table never calls the SDK. Callers take the views due for a stop
// (TakeDue), call ISMS_StopPreview without any lock held, and report the answer
// (StopDone). A view taken is in the caller's hands until it reports, so no two
// threads stop the same play handle, and a view is erased when its stop
// succeeded, so no play handle is stopped again after a success.
//
// Thread-safety: every member may be called from any thread. The table owns one
// mutex, taken for the duration of each call (WaitForHandles releases it while
// it waits) and never while anything outside the table runs.
#ifndef VESTRA_LIVEVIEW_PREVIEWTABLE_H_
#define VESTRA_LIVEVIEW_PREVIEWTABLE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace vestra {

class PreviewTable {
 public:
  // A view whose stop is now in the caller's hands.
  struct Due {
    uint32_t token;
    uint32_t window;
    uint32_t playHandle;
  };

  PreviewTable() = default;
  PreviewTable(const PreviewTable&) = delete;
  PreviewTable& operator=(const PreviewTable&) = delete;

  // Records a new view about to be started in window and returns its token, the
  // user data for ISMS_StartPreview. Every other view of window is from now on
  // to be stopped, one whose stop failed before included. Throws
  // std::bad_alloc, the table unchanged, when no memory is left.
  uint32_t BeginStart(uint32_t window);

  // ISMS_StartPreview refused the start of token: no view runs, the record goes.
  void StartFailed(uint32_t token);

  // Marks every view of window to be stopped, one whose stop failed before
  // included.
  void RequestStop(uint32_t window);

  // Records playHandle for token's view unless it has one already; a known
  // handle is never replaced, and a token not recorded (a refused start, a view
  // stopped) is ignored. Called on the SDK's threads; never allocates, never
  // throws. True when it recorded; *window is then the view's window.
  bool RecordHandle(uint32_t token, uint32_t playHandle, uint32_t* window) noexcept;

  // Takes every view that is to be stopped, has a known play handle, is not in
  // another caller's hands and has not failed to stop since it was last marked.
  // The caller must report each one through StopDone. Throws std::bad_alloc,
  // the table unchanged, when no memory is left.
  std::vector<Due> TakeDue();

  // The SDK's answer to the stop of a view taken with TakeDue: a success erases
  // the view; a failure keeps it, to be tried again when its window is next
  // stopped or started.
  void StopDone(uint32_t token, bool stopped);

  // Waits until a view of window that is to be stopped learns its play handle,
  // or until no such view waits for its handle any more, or until deadline.
  // True when a view of window is due for a stop (see TakeDue).
  bool WaitForHandles(uint32_t window, std::chrono::steady_clock::time_point deadline);

 private:
  enum class Fate {
    kShow,        // the view the host wants in its window
    kStop,        // to be stopped as soon as its play handle is known
    kStopFailed,  // the SDK refused its stop; retried when its window is next stopped or started
  };

  struct View {
    uint32_t window;
    Fate fate;
    std::optional<uint32_t> playHandle;
    bool stopping;  // taken by TakeDue, the answer not yet reported
  };

  static bool IsDue(const View& view);
  void MarkToStop(uint32_t window);  // mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable handleArrived_;  // a view to be stopped learnt its play handle
  std::map<uint32_t, View> viewByToken_;   // guarded by mutex_
  uint32_t nextToken_ = 1;                 // guarded by mutex_
};

// The one table of the process, shared by every adapter object. Created when
// the library loads and deliberately never destroyed: the SDK may still call the
// live-view callback on its own threads while the process exits, after static
// destructors have run, and that callback must never meet a destroyed mutex or
// map. The memory goes back with the process.
extern PreviewTable& g_mapPreview;

}  // namespace vestra

#endif  // VESTRA_LIVEVIEW_PREVIEWTABLE_H_
