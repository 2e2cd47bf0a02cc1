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
// (TakeWindowDue, TakeOldestDue), call ISMS_StopPreview without any lock held,
// and report the answer (StopDone). A view taken is in the caller's hands until
// it reports, so no two threads stop the same play handle, and a view is erased
// when its stop succeeded, so no play handle is stopped again after a success.
// Other callers wait for a view in someone's hands (Wait) rather than take it.
//
// A stop the SDK refuses is tried again by the next host call (PrepareCall),
// at most kMostStopTries times in all; then the view leaves the table.
//
// A view to be stopped whose handle has not come is waited for once (Wait);
// one still without its handle then is "given up": no call waits for it again,
// and all the table keeps of it is one 16-byte record (window, token, and the
// handle should it still come), so that it is stopped when its handle comes,
// however many starts were given up. That is the table's only cost per
// given-up start: 16 bytes in an array that grows by an eighth when full (at
// most 18 bytes a start with the room not yet used). A handle that comes for a
// given-up start makes it a whole view again, due for a stop, at the next host
// call.
//
// Cost: the views are indexed by token and by window, the due ones kept in a
// list, oldest first. A call on a window does work in proportion to that
// window's views, TakeOldestDue a constant, PrepareCall in proportion to the
// handles and refusals since the last call, RecordHandle a constant for a
// whole view and a binary search for a given-up one; nothing grows with the
// number of views shown.
//
// Thread-safety: every member may be called from any thread. The table owns one
// mutex, taken for the duration of each call (Wait releases it while it waits)
// and never while anything outside the table runs.
#ifndef VESTRA_LIVEVIEW_PREVIEWTABLE_H_
#define VESTRA_LIVEVIEW_PREVIEWTABLE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vestra {

class PreviewTable {
 public:
  // Stops of one view the SDK may refuse before the view leaves the table.
  static constexpr uint8_t kMostStopTries = 3;

  // A view whose stop is now in the caller's hands.
  struct Due {
    uint32_t token;
    uint32_t window;
    uint32_t playHandle;
  };

  // What the SDK's answer to a stop did to the view.
  enum class Stopped {
    kErased,   // the stop succeeded: the view is gone
    kRetried,  // refused: the next host call tries again
    kRefused,  // refused kMostStopTries times: the view is gone all the same
  };

  // What a caller waits for in its window besides views due for a stop.
  enum class Awaiting {
    kStopsElsewhere,            // the stops other threads have in hand
    kHandlesAndStopsElsewhere,  // those, and the handles of views to be stopped
  };

  // What a wait found.
  struct Waited {
    bool due = false;               // a view of the window is due (see TakeWindowDue)
    size_t stoppingElsewhere = 0;   // at the deadline: views of the window other threads still stop
  };

  PreviewTable() = default;
  PreviewTable(const PreviewTable&) = delete;
  PreviewTable& operator=(const PreviewTable&) = delete;

  // Records a new view about to be started in window and returns its token, the
  // user data for ISMS_StartPreview. Every other view of window is from now on
  // to be stopped. Throws std::bad_alloc, the table unchanged, when no memory
  // is left.
  uint32_t BeginStart(uint32_t window);

  // ISMS_StartPreview refused the start of token: no view runs, the record goes.
  void StartFailed(uint32_t token);

  // Marks every view of window to be stopped.
  void RequestStop(uint32_t window);

  // Records playHandle for token's view unless it has one already; a known
  // handle is never replaced, and a token not recorded (a refused start, a view
  // stopped) is ignored. Called on the SDK's threads; never allocates, never
  // throws. True when it recorded; *window is then the view's window.
  bool RecordHandle(uint32_t token, uint32_t playHandle, uint32_t* window) noexcept;

  // Starts a host call's share of the table's work: the given-up starts whose
  // handles came become whole views due for a stop, and the views whose stop
  // the SDK refused before are due again. Those that find no memory wait for
  // the next call. Never throws.
  void PrepareCall() noexcept;

  // Takes every view of window that is due for a stop: to be stopped, its play
  // handle known, in no caller's hands and not refused since the last
  // PrepareCall; given-up starts first (by token), then oldest start first.
  // The caller must report each one through StopDone. Throws std::bad_alloc,
  // the table unchanged, when no memory is left.
  std::vector<Due> TakeWindowDue(uint32_t window);

  // Takes the view of any window that has been due for a stop the longest, if
  // any. The caller must report it through StopDone.
  std::optional<Due> TakeOldestDue() noexcept;

  // The SDK's answer to the stop of a view taken: a success erases the view; a
  // refusal keeps it for the next host call, kMostStopTries refusals erase it.
  Stopped StopDone(uint32_t token, bool stopped) noexcept;

  // Waits until a view of window is due for a stop, or until nothing of
  // `awaiting` is left in window, or until deadline. At the deadline, when
  // handles are awaited, the views of window still without their handle are
  // given up (those that find no memory are waited for again by the window's
  // next call). Never throws.
  Waited Wait(uint32_t window, Awaiting awaiting, std::chrono::steady_clock::time_point deadline) noexcept;

  // The whole views recorded, and the given-up starts kept.
  size_t Size() const;
  size_t GivenUpCount() const;

 private:
  enum class Fate {
    kShow,  // the view the host wants in its window
    kStop,  // to be stopped as soon as its play handle is known
  };

  // The lists a view can be in, each oldest first.
  enum class Queue : uint8_t {
    kNone,
    kDue,      // due for a stop
    kRefused,  // its stop refused; due again at the next PrepareCall
  };

  struct View {
    uint32_t token;
    uint32_t window;
    uint64_t serial;  // the start's number, unique for the table's life; 0 for a given-up start
    Fate fate;
    std::optional<uint32_t> playHandle;
    size_t slot;            // its place in tokensByWindow_[window]
    bool stopping = false;  // in a caller's hands, the answer not yet reported
    uint8_t stopTries = 0;  // stops the SDK refused
    Queue queue = Queue::kNone;
    View* older = nullptr;  // neighbours in the queue
    View* newer = nullptr;
  };

  // A given-up start: what it takes to stop it should its handle still come.
  struct GivenUp {
    uint32_t token;
    uint32_t window;
    uint32_t playHandle;  // once `next` is no longer kAwaiting
    uint32_t next;        // kAwaiting, kErased, or arrived: the next arrived token, kLastArrived
  };
  static_assert(sizeof(GivenUp) == 16, "a given-up start costs 16 bytes");
  // Values of GivenUp::next, and tokens never handed out.
  static constexpr uint32_t kLastArrived = 0;
  static constexpr uint32_t kErased = 0xFFFFFFFEu;
  static constexpr uint32_t kAwaiting = 0xFFFFFFFFu;

  struct List {
    View* oldest = nullptr;
    View* newest = nullptr;
  };

  static bool TokenBelow(const GivenUp& record, uint32_t token);
  // Room for one more token, growing geometrically.
  static void ReserveOneMore(std::vector<uint32_t>& tokens);
  // mutex_ held by all of these.
  void MarkToStop(uint32_t window);
  void Enqueue(View& view, Queue queue);
  void Dequeue(View& view);
  Due Take(View& view);
  void Erase(std::unordered_map<uint32_t, View>::iterator it);
  bool TokenInUse(uint32_t token) const;
  std::vector<GivenUp>::iterator FindGivenUp(uint32_t token);
  bool GiveUp(View& view);
  void PromoteArrived();
  void CompactGivenUp();

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a handle arrived, a stop ended, a view went or was given up
  // Guarded by mutex_:
  std::unordered_map<uint32_t, View> viewByToken_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> tokensByWindow_;
  List due_;
  List refused_;
  // Given-up starts by ascending token; erased ones stay as kErased until they
  // outnumber the others, then the array is compacted.
  std::vector<GivenUp> givenUp_;
  size_t givenUpErased_ = 0;
  // The given-up starts whose handle came, in arrival order, linked by `next`.
  uint32_t firstArrived_ = kLastArrived;
  uint32_t lastArrived_ = kLastArrived;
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
