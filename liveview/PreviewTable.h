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
// and report the answer (StopDone); a start is announced the same way
// (WaitToStart, then StartDone once ISMS_StartPreview answered). A view taken
// is in the caller's hands until it reports, so no two threads stop the same
// play handle, and a view is erased when its stop succeeded, so no play handle
// is stopped again after a success.
//
// One view per window: the calls of a window follow the order in which they
// began (BeginStart, RequestStop). A view to be stopped that another thread
// is starting or stopping, or whose start has not yet been made, is waited for
// by the window's later calls however long the SDK takes (Wait, WaitToStart),
// so a start is made only once every earlier view of its window known to run
// is stopped. Only a play handle is waited for within a bound: a view still
// without its handle when the caller's handle wait has run out is given up.
//
// A stop the SDK refuses is tried again no sooner than a pause after that
// try: 1 s after the first refusal, then 2 s, 4 s and 8 s, by the first host
// call after it (PrepareCall), so kMostStopTries tries span at least 15 s
// however fast the host calls; after the last refusal the view leaves the
// table. The pauses are read from the clock the table was given.
//
// A view to be stopped whose handle has not come is waited for once (Wait);
// one still without its handle then is "given up": no call waits for it again,
// and all the table keeps of it is one 16-byte record (window, token, and the
// handle should it still come), so that it is stopped when its handle comes,
// however many starts were given up. That is the table's only cost per
// given-up start: 16 bytes in an array that grows by an eighth when full (at
// most 18 bytes a start with the room not yet used). A handle that comes for a
// given-up start makes it a whole view again, due for a stop, as it arrives;
// one that finds no memory then is made whole by the next host calls, at most
// kMostPromotedPerCall a call.
//
// Cost: the views are indexed by token and by window, the due ones kept in a
// list, oldest first. A call on a window does work in proportion to that
// window's views, TakeOldestDue a constant, PrepareCall in proportion to the
// refused stops it makes due (and at most kMostPromotedPerCall arrivals),
// RecordHandle a constant for a whole view and a binary search for a given-up
// one; nothing grows with the number of views shown or given up.
//
// Thread-safety: every member may be called from any thread. The table owns one
// mutex, taken for the duration of each call (the waits release it while they
// wait) and never while anything outside the table runs, the clock excepted.
#ifndef VESTRA_LIVEVIEW_PREVIEWTABLE_H_
#define VESTRA_LIVEVIEW_PREVIEWTABLE_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vestra {

class PreviewTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Stops of one view the SDK may refuse before the view leaves the table.
  static constexpr uint8_t kMostStopTries = 5;
  // The pause after the first refusal; each further one doubles it.
  static constexpr std::chrono::seconds kFirstRetryPause{1};
  // Arrivals that found no memory, made whole views by one PrepareCall.
  static constexpr size_t kMostPromotedPerCall = 1024;

  // A view whose stop is now in the caller's hands.
  struct Due {
    uint32_t token;
    uint32_t window;
    uint32_t playHandle;
  };

  // What the SDK's answer to a stop did to the view.
  enum class Stopped {
    kErased,   // the stop succeeded: the view is gone
    kRetried,  // refused: a host call after the pause tries again
    kRefused,  // refused kMostStopTries times: the view is gone all the same
  };

  // What a wait found.
  struct Waited {
    bool due = false;             // a view of the window is due (see TakeWindowDue)
    Clock::duration elsewhere{};  // spent waiting for other threads' starts and stops
  };

  // now: the clock of the refused stops' pauses (a stand-in in tests).
  explicit PreviewTable(std::function<Clock::time_point()> now = &Clock::now);
  PreviewTable(const PreviewTable&) = delete;
  PreviewTable& operator=(const PreviewTable&) = delete;

  // Records a new view about to be started in window and returns its token, the
  // user data for ISMS_StartPreview; *serial, when given, is its place in the
  // window's order of calls (see Wait). Every other view of window is from now
  // on to be stopped. Throws std::bad_alloc, the table unchanged, when no
  // memory is left.
  uint32_t BeginStart(uint32_t window, uint64_t* serial = nullptr);

  // Waits until the start of token may be made: until a view of its window is
  // due (answers due; the caller stops those and waits again), or until no
  // view of the window begun before token's is being started or stopped or
  // still to be started, when token's view is marked as being started (the
  // caller then reports through StartDone). Waits however long that takes.
  // Never throws.
  Waited WaitToStart(uint32_t token) noexcept;

  // ISMS_StartPreview of token answered: the view runs, or, refused, the
  // record goes. Never throws.
  void StartDone(uint32_t token, bool started) noexcept;

  // The start of token will not be made (nothing ran): the record goes.
  void StartFailed(uint32_t token) noexcept;

  // Marks every view of window to be stopped; answers the serial bound of
  // the views marked (see Wait).
  uint64_t RequestStop(uint32_t window);

  // Records playHandle for token's view unless it has one already; a known
  // handle is never replaced, and a token not recorded (a refused start, a view
  // stopped) is ignored. A given-up start becomes a whole view due for a
  // stop. Called on the SDK's threads; never throws. True when it recorded;
  // *window is then the view's window.
  bool RecordHandle(uint32_t token, uint32_t playHandle, uint32_t* window) noexcept;

  // Starts a host call's share of the table's work: the views whose stop the
  // SDK refused and whose pause has passed are due again, and arrivals that
  // found no memory become whole views (at most kMostPromotedPerCall). Never
  // throws.
  void PrepareCall() noexcept;

  // Takes every view of window that is due for a stop: to be stopped, its play
  // handle known, in no caller's hands and not refused within its pause;
  // given-up starts first (by token), then oldest start first. The caller
  // must report each one through StopDone. Throws std::bad_alloc, the table
  // unchanged, when no memory is left.
  std::vector<Due> TakeWindowDue(uint32_t window);

  // Takes the view of any window that has been due for a stop the longest, if
  // any. The caller must report it through StopDone.
  std::optional<Due> TakeOldestDue() noexcept;

  // The SDK's answer to the stop of a view taken: a success erases the view; a
  // refusal keeps it for a call after its pause, kMostStopTries refusals
  // erase it.
  Stopped StopDone(uint32_t token, bool stopped) noexcept;

  // Waits until a view of window is due for a stop, or until nothing is left
  // to wait for in window: no view to be stopped begun before `before` (a
  // serial from BeginStart or RequestStop) still to be started, being started
  // or being stopped, which it waits for however long that takes; and no view
  // to be stopped whose start was made still without its handle, which it
  // waits for only while *handleWait lasts, spending it. When *handleWait has
  // run out, those views are given up (those that find no memory are waited
  // for again by the window's next call). Never throws.
  Waited Wait(uint32_t window, uint64_t before, Clock::duration* handleWait) noexcept;

  // The whole views recorded, and the given-up starts kept.
  size_t Size() const;
  size_t GivenUpCount() const;

 private:
  enum class Fate {
    kShow,  // the view the host wants in its window
    kStop,  // to be stopped as soon as its play handle is known
  };

  // Whose hands a view is in.
  enum class Hands : uint8_t {
    kNone,
    kStarting,  // ISMS_StartPreview under way
    kStopping,  // ISMS_StopPreview under way
  };

  // The lists a view can be in, each oldest first.
  enum class Queue : uint8_t {
    kNone,
    kDue,      // due for a stop
    kRefused,  // its stop refused; due again after its pause
  };

  struct View {
    uint32_t token;
    uint32_t window;
    uint64_t serial;  // the start's number, unique for the table's life; 0 for a given-up start
    Fate fate;
    std::optional<uint32_t> playHandle;
    size_t slot;                // its place in tokensByWindow_[window]
    bool started = false;       // ISMS_StartPreview answered success
    Hands hands = Hands::kNone;
    uint8_t stopTries = 0;      // stops the SDK refused
    Queue queue = Queue::kNone;
    Clock::time_point retryAt{};  // when refused: the end of its pause
    View* older = nullptr;      // neighbours in the queue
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

  // What a caller of a window waits for.
  struct Pending {
    bool due = false;
    bool elsewhere = false;  // starts and stops of other threads, starts yet to be made
    bool handles = false;    // play handles of views to be stopped
  };

  static bool TokenBelow(const GivenUp& record, uint32_t token);
  // Room for one more token, growing geometrically.
  static void ReserveOneMore(std::vector<uint32_t>& tokens);
  // mutex_ held by all of these.
  Pending PendingIn(uint32_t window, uint64_t before) const;
  void MarkToStop(uint32_t window);
  List& ListOf(const View& view);
  void Enqueue(View& view, Queue queue);
  void Dequeue(View& view);
  Due Take(View& view);
  void Erase(std::unordered_map<uint32_t, View>::iterator it);
  bool TokenInUse(uint32_t token) const;
  std::vector<GivenUp>::iterator FindGivenUp(uint32_t token);
  bool GiveUp(View& view);
  bool Promote(GivenUp& record);
  void PromoteArrived();
  void CompactGivenUp();
  std::condition_variable& ChangedIn(uint32_t window) { return changed_[window % changed_.size()]; }

  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  // Per window, shared by windows alike modulo their number: a handle arrived,
  // a start or stop ended, a view went or was given up. Callers of one window
  // wake only those of a few others.
  std::array<std::condition_variable, 64> changed_;
  // Guarded by mutex_:
  std::unordered_map<uint32_t, View> viewByToken_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> tokensByWindow_;
  List due_;
  // The refused views by their refusals so far (1 .. kMostStopTries - 1):
  // all of one list share one pause, so each is in order of its end.
  std::array<List, kMostStopTries - 1> refused_;
  // Given-up starts by ascending token; erased ones stay as kErased until they
  // outnumber the others, then the array is compacted.
  std::vector<GivenUp> givenUp_;
  size_t givenUpErased_ = 0;
  // The given-up starts whose handle came but found no memory, in arrival
  // order, linked by `next`.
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
