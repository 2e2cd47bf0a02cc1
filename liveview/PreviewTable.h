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
// A view to be stopped whose handle has not come is waited for once
// (WaitForHandles); one still without its handle then is "abandoned": no call
// waits for it again, and it is kept only so that it can be stopped should its
// handle still come. At most mostAbandoned such views are kept; beyond that the
// oldest is dropped (and would run on, should its handle ever come), and the
// waiter learns how many went.
//
// Cost: the views are indexed by token and by window. A call on a window does
// work in proportion to that window's views, TakeDue in proportion to the views
// due, RecordHandle a constant; none depends on the table's size.
//
// Thread-safety: every member may be called from any thread. The table owns one
// mutex, taken for the duration of each call (WaitForHandles releases it while
// it waits) and never while anything outside the table runs.
#ifndef VESTRA_LIVEVIEW_PREVIEWTABLE_H_
#define VESTRA_LIVEVIEW_PREVIEWTABLE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vestra {

class PreviewTable {
 public:
  // The abandoned views kept by default.
  static constexpr size_t kMostAbandoned = 4096;

  // A view whose stop is now in the caller's hands.
  struct Due {
    uint32_t token;
    uint32_t window;
    uint32_t playHandle;
  };

  // What a wait for handles found.
  struct Waited {
    bool due = false;    // a view of the window is due for a stop (see TakeDue)
    size_t dropped = 0;  // abandoned views dropped beyond the bound
  };

  explicit PreviewTable(size_t mostAbandoned = kMostAbandoned) : mostAbandoned_(mostAbandoned) {}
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
  // stopped or dropped) is ignored. Called on the SDK's threads; never
  // allocates, never throws. True when it recorded; *window is then the view's
  // window.
  bool RecordHandle(uint32_t token, uint32_t playHandle, uint32_t* window) noexcept;

  // Takes every view that is to be stopped, has a known play handle, is not in
  // another caller's hands and has not failed to stop since it was last marked,
  // oldest start first. The caller must report each one through StopDone.
  // Throws std::bad_alloc, the table unchanged, when no memory is left.
  std::vector<Due> TakeDue();

  // The SDK's answer to the stop of a view taken with TakeDue: a success erases
  // the view; a failure keeps it, to be tried again when its window is next
  // stopped or started.
  void StopDone(uint32_t token, bool stopped);

  // Waits until a view of window that is to be stopped learns its play handle,
  // or until no view of window that was never waited for awaits its handle any
  // more, or until deadline. The views of window that still await their handle
  // at the deadline are abandoned. Never throws.
  Waited WaitForHandles(uint32_t window, std::chrono::steady_clock::time_point deadline) noexcept;

  // The views recorded, and of those the abandoned ones.
  size_t Size() const;
  size_t AbandonedCount() const;

 private:
  enum class Fate {
    kShow,        // the view the host wants in its window
    kStop,        // to be stopped as soon as its play handle is known
    kStopFailed,  // the SDK refused its stop; retried when its window is next stopped or started
  };

  struct View {
    uint32_t window;
    uint64_t serial;  // the start's number, unique for the table's life
    Fate fate;
    std::optional<uint32_t> playHandle;
    bool stopping;   // taken by TakeDue, the answer not yet reported
    bool abandoned;  // waited for once, in vain; never waited for again
  };

  static bool IsDue(const View& view);
  // mutex_ held by all of these.
  void MarkToStop(uint32_t window);
  void Erase(std::unordered_map<uint32_t, View>::iterator view);
  void Abandon(uint32_t token, View& view);
  size_t DropOldestAbandoned();

  const size_t mostAbandoned_;
  mutable std::mutex mutex_;
  std::condition_variable handleArrived_;  // a view to be stopped learnt its play handle
  // Guarded by mutex_:
  std::unordered_map<uint32_t, View> viewByToken_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> tokensByWindow_;
  // The tokens of the views due for a stop. Its capacity never falls below the
  // number of views, so that RecordHandle can add one without allocating.
  std::vector<uint32_t> due_;
  // Abandoned views, oldest first, as token and serial; entries of views that
  // have since learnt their handle or gone are skipped, and cleared out once
  // they outnumber the live ones.
  std::deque<std::pair<uint32_t, uint64_t>> abandonedOrder_;
  size_t abandoned_ = 0;
  uint32_t nextToken_ = 1;
  uint64_t nextSerial_ = 1;
};

// The one table of the process, shared by every adapter object. Created when
// the library loads and deliberately never destroyed: the SDK may still call the
// live-view callback on its own threads while the process exits, after static
// destructors have run, and that callback must never meet a destroyed mutex or
// map. The memory goes back with the process.
extern PreviewTable& g_mapPreview;

}  // namespace vestra

#endif  // VESTRA_LIVEVIEW_PREVIEWTABLE_H_
