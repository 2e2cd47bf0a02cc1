/*
 * Keeps every live view in viewByToken_ and lists its token under its window in tokensByWindow_,
 * and links a view into at most one intrusive list (due_ or one of refused_) through its
 * older/newer pointers. A view enters through BeginStart, is held by its starting thread between
 * WaitToStart and StartDone, and gets its handle from RecordHandle. A later BeginStart or
 * RequestStop marks it kStop, and it joins due_ once its handle is known and no thread holds it.
 * TakeWindowDue or TakeOldestDue take it, and StopDone erases it or parks it in a refused list
 * that PrepareCall moves back into due_. Views still without a handle when Wait's budget runs out
 * shrink to sorted GivenUp records, which RecordHandle or PromoteArrived make whole again. Each
 * public member but the constructor takes mutex_, the private helpers assume it, and the
 * allocating steps come before any change.
 */
#include "liveview/PreviewTable.h"

#include <algorithm>
#include <new>
#include <utility>

namespace vestra {

PreviewTable& g_mapPreview = *new PreviewTable();

PreviewTable::PreviewTable(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void PreviewTable::ReserveOneMore(std::vector<uint32_t>& tokens) {
  // Reserves only when full, to max(4, twice the size): an empty vector gets room for 4, a full
  // one of 4 room for 8. Callers reserve before changing anything, so their later push_back cannot
  // throw.
  if (tokens.size() == tokens.capacity()) tokens.reserve(std::max<size_t>(4, 2 * tokens.size()));
}

// Orders givenUp_ by token for std::lower_bound; GiveUp's inserts and the order-keeping remove_if
// keep the array sorted.
bool PreviewTable::TokenBelow(const GivenUp& record, uint32_t token) { return record.token < token; }

// Returns at the first view found in due_, since the caller must stop those first; otherwise it
// scans the window's views, and only views marked kStop count.
PreviewTable::Pending PreviewTable::PendingIn(uint32_t window, uint64_t before) const {
  Pending pending;
  const auto tokens = tokensByWindow_.find(window);
  if (tokens == tokensByWindow_.end()) return pending;
  for (const uint32_t token : tokens->second) {
    const View& view = viewByToken_.find(token)->second;
    if (view.queue == Queue::kDue) {
      pending.due = true;
      return pending;
    }
    if (view.fate != Fate::kStop) continue;
    // elsewhere: begun before the bound and either held by a thread or not yet started. With
    // before 7, a view of serial 5 still starting counts and one of serial 9 does not, so a later
    // call never holds back an earlier one.
    if (view.serial < before && (view.hands != Hands::kNone || !view.started)) {
      pending.elsewhere = true;
    } else if (view.started && !view.playHandle && view.hands == Hands::kNone) {
      pending.handles = true;
    }
  }
  return pending;
}

void PreviewTable::MarkToStop(uint32_t window) {
  const auto tokens = tokensByWindow_.find(window);
  if (tokens == tokensByWindow_.end()) return;
  for (const uint32_t token : tokens->second) {
    View& view = viewByToken_.find(token)->second;
    // Views already marked are skipped, so none is enqueued twice.
    if (view.fate == Fate::kStop) continue;
    view.fate = Fate::kStop;
    // A view without its handle is enqueued later by RecordHandle, and one held by its starting
    // thread by StartDone.
    if (view.playHandle && view.hands == Hands::kNone) Enqueue(view, Queue::kDue);
  }
}

PreviewTable::List& PreviewTable::ListOf(const View& view) {
  // view.queue must already be set: Enqueue sets it first and Dequeue clears it only afterwards. A
  // refused view's list follows stopTries, so after the second refusal it sits in refused_[1].
  return view.queue == Queue::kDue ? due_ : refused_[view.stopTries - 1];
}

// Appends at the newest end; the view must be in no list.
void PreviewTable::Enqueue(View& view, Queue queue) {
  view.queue = queue;
  List& list = ListOf(view);
  view.older = list.newest;
  view.newer = nullptr;
  (list.newest ? list.newest->newer : list.oldest) = &view;
  list.newest = &view;
}

void PreviewTable::Dequeue(View& view) {
  if (view.queue == Queue::kNone) return;
  List& list = ListOf(view);
  (view.older ? view.older->newer : list.oldest) = view.newer;
  (view.newer ? view.newer->older : list.newest) = view.older;
  view.queue = Queue::kNone;
  view.older = view.newer = nullptr;
}

// Every view in due_ has its play handle, so the dereference holds; once dequeued it cannot be
// taken by a second caller, and kStopping makes later calls of its window wait for StopDone.
PreviewTable::Due PreviewTable::Take(View& view) {
  Dequeue(view);
  view.hands = Hands::kStopping;
  return Due{view.token, view.window, *view.playHandle};
}

void PreviewTable::Erase(std::unordered_map<uint32_t, View>::iterator it) {
  View& view = it->second;
  Dequeue(view);
  const auto tokens = tokensByWindow_.find(view.window);
  // The window's last token takes the erased one's place.
  tokens->second[view.slot] = tokens->second.back();
  // When the erased view is itself the last, it rewrites its own slot and the pop removes it.
  viewByToken_.find(tokens->second[view.slot])->second.slot = view.slot;
  tokens->second.pop_back();
  if (tokens->second.empty()) {
    tokensByWindow_.erase(tokens);
  } else if (tokens->second.capacity() > 4 * tokens->second.size() + 16) {
    tokens->second.shrink_to_fit();  // a window once crowded keeps no room for it
  }
  // The map entry goes last, since view refers into it.
  viewByToken_.erase(it);
}

bool PreviewTable::TokenInUse(uint32_t token) const {
  // The marker values of GivenUp::next are never tokens, so firstArrived_ equal to kLastArrived
  // (0) can mean an empty chain.
  if (token == kLastArrived || token == kErased || token == kAwaiting) return true;
  if (viewByToken_.count(token) != 0) return true;
  // Unlike FindGivenUp, this counts records marked kErased too, so a token is not reused until
  // compaction drops its record.
  const auto it = std::lower_bound(givenUp_.begin(), givenUp_.end(), token, TokenBelow);
  return it != givenUp_.end() && it->token == token;
}

std::vector<PreviewTable::GivenUp>::iterator PreviewTable::FindGivenUp(uint32_t token) {
  const auto it = std::lower_bound(givenUp_.begin(), givenUp_.end(), token, TokenBelow);
  return it != givenUp_.end() && it->token == token && it->next != kErased ? it : givenUp_.end();
}

// Keeps of view only its given-up record; false, the view kept whole, when no
// memory is left for the record.
bool PreviewTable::GiveUp(View& view) {
  const auto at = std::lower_bound(givenUp_.begin(), givenUp_.end(), view.token, TokenBelow);
  try {
    // When full, grows by an eighth plus 16 (800 records get room for 916), copying into a new
    // array with the record already in place; a failure leaves givenUp_ untouched.
    if (givenUp_.size() == givenUp_.capacity()) {
      std::vector<GivenUp> grown;
      grown.reserve(givenUp_.size() + givenUp_.size() / 8 + 16);
      grown.insert(grown.end(), givenUp_.begin(), at);
      grown.push_back(GivenUp{view.token, view.window, 0, kAwaiting});
      grown.insert(grown.end(), at, givenUp_.end());
      givenUp_.swap(grown);
    } else {
      // With room left the insert does not reallocate, and GivenUp holds only integers.
      givenUp_.insert(at, GivenUp{view.token, view.window, 0, kAwaiting});
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The view goes only once its record is in place.
  Erase(viewByToken_.find(view.token));
  return true;
}

// Makes the given-up start of record a whole view due for a stop; false, the
// record kept, when no memory is left.
bool PreviewTable::Promote(GivenUp& record) {
  try {
    // operator[] may create an empty entry for the window; the handler below removes it again.
    std::vector<uint32_t>& tokens = tokensByWindow_[record.window];
    ReserveOneMore(tokens);
    // Serial 0 puts it before every bound of Wait and first in TakeWindowDue's order.
    View& view = viewByToken_.emplace(record.token, View{record.token, record.window, 0, Fate::kStop,
                                                         record.playHandle, tokens.size()})
                     .first->second;
    view.started = true;
    tokens.push_back(record.token);
    Enqueue(view, Queue::kDue);
  } catch (const std::bad_alloc&) {
    const auto tokens = tokensByWindow_.find(record.window);
    if (tokens != tokensByWindow_.end() && tokens->second.empty()) tokensByWindow_.erase(tokens);
    return false;
  }
  // Marked rather than removed, so the array stays sorted without shifting.
  record.next = kErased;
  ++givenUpErased_;
  return true;
}

// The given-up starts whose handle came but found no memory, made whole views
// in arrival order, at most kMostPromotedPerCall. One that again finds no
// memory stays first in line.
void PreviewTable::PromoteArrived() {
  // The chain links tokens, not positions, so compaction cannot break it.
  for (size_t promoted = 0; promoted < kMostPromotedPerCall && firstArrived_ != kLastArrived; ++promoted) {
    GivenUp& record = *FindGivenUp(firstArrived_);
    // Read before Promote, which overwrites next with kErased.
    const uint32_t next = record.next;
    // The record stays first in the chain for the next call, and this call compacts nothing.
    if (!Promote(record)) return;
    firstArrived_ = next;
  }
  // An emptied chain resets its tail, so RecordHandle starts a new one.
  if (firstArrived_ == kLastArrived) lastArrived_ = kLastArrived;
  CompactGivenUp();
}

void PreviewTable::CompactGivenUp() {
  // Compacts only when erased records exceed the live ones plus 64: 100 live and 165 erased
  // compacts, 164 erased does not.
  if (givenUpErased_ <= (givenUp_.size() - givenUpErased_) + 64) return;
  givenUp_.erase(std::remove_if(givenUp_.begin(), givenUp_.end(),
                                [](const GivenUp& record) { return record.next == kErased; }),
                 givenUp_.end());
  givenUpErased_ = 0;
  if (givenUp_.capacity() > 4 * givenUp_.size() + 64) {
    try {
      givenUp_.shrink_to_fit();
    } catch (const std::bad_alloc&) {
      // The room stays; it is used again by the next starts given up.
    }
  }
}

uint32_t PreviewTable::BeginStart(uint32_t window, uint64_t* serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tokens count up and wrap after 2^32 starts, skipping any still recorded
  // and the values that mark given-up records.
  uint32_t token = nextToken_;
  while (TokenInUse(token)) ++token;
  // Every allocation comes first, so that a failure leaves the table as it was.
  std::vector<uint32_t>& tokens = tokensByWindow_[window];
  // If the window had no entry, tokensByWindow_[window] above created it; the handler removes it
  // while empty, then rethrows.
  try {
    ReserveOneMore(tokens);
    viewByToken_.emplace(token, View{token, window, nextSerial_, Fate::kShow, std::nullopt, tokens.size()});
  } catch (...) {
    if (tokens.empty()) tokensByWindow_.erase(window);
    throw;
  }
  MarkToStop(window);
  tokens.push_back(token);  // after the marking: the new view is shown
  if (serial != nullptr) *serial = nextSerial_;
  ++nextSerial_;
  // After 0xFFFFFFFD the next candidate is kErased; TokenInUse skips it and kAwaiting, and the
  // count wraps past 0.
  nextToken_ = token + 1;
  return token;
}

PreviewTable::Waited PreviewTable::WaitToStart(uint32_t token) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  Waited waited;
  auto it = viewByToken_.find(token);
  // An unknown token gets the default answer: not due, nothing waited.
  if (it == viewByToken_.end()) return waited;
  const uint32_t window = it->second.window;
  const uint64_t serial = it->second.serial;
  for (;;) {
    // Only views begun before this one (serial below its own) hold the start back, so two starts
    // of one window never wait for each other; views missing a handle never hold it.
    const Pending pending = PendingIn(window, serial);
    if (pending.due) {
      waited.due = true;
      return waited;
    }
    if (!pending.elsewhere) break;
    const Clock::time_point start = Clock::now();
    // The loop checks again after every wake, since a condition variable is shared by windows
    // alike modulo 64.
    ChangedIn(window).wait(lock);
    waited.elsewhere += Clock::now() - start;
  }
  // kStarting makes the window's later calls count this view as elsewhere until it reports.
  viewByToken_.find(token)->second.hands = Hands::kStarting;
  return waited;
}

void PreviewTable::StartDone(uint32_t token, bool started) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = viewByToken_.find(token);
  if (it == viewByToken_.end()) return;
  ChangedIn(it->second.window).notify_all();  // the window's later calls wait for this start
  if (!started) {
    Erase(it);
    return;
  }
  View& view = it->second;
  view.hands = Hands::kNone;
  view.started = true;
  // A view marked while starting was not enqueued then; with its handle already here it is due
  // now, otherwise RecordHandle enqueues it.
  if (view.fate == Fate::kStop && view.playHandle) Enqueue(view, Queue::kDue);
}

void PreviewTable::StartFailed(uint32_t token) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = viewByToken_.find(token);
  if (it == viewByToken_.end()) return;
  ChangedIn(it->second.window).notify_all();  // the window's later calls may wait for this start
  Erase(it);
}

uint64_t PreviewTable::RequestStop(uint32_t window) {
  std::lock_guard<std::mutex> lock(mutex_);
  MarkToStop(window);
  // Every recorded view has a serial below nextSerial_: views of serials 3 and 4 with nextSerial_
  // 5 are both covered.
  return nextSerial_;
}

bool PreviewTable::RecordHandle(uint32_t token, uint32_t playHandle, uint32_t* window) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = viewByToken_.find(token);
  if (it != viewByToken_.end()) {
    View& view = it->second;
    if (view.playHandle) return false;
    view.playHandle = playHandle;
    *window = view.window;
    // A view held by its starting thread is enqueued by StartDone instead.
    if (view.fate == Fate::kStop && view.hands == Hands::kNone) {
      Enqueue(view, Queue::kDue);
      ChangedIn(view.window).notify_all();
    }
    return true;
  }
  const auto givenUp = FindGivenUp(token);
  // A second handle for a given-up start (next no longer kAwaiting) is rejected.
  if (givenUp == givenUp_.end() || givenUp->next != kAwaiting) return false;
  givenUp->playHandle = playHandle;
  *window = givenUp->window;
  // Made whole at once, unless arrivals that found no memory wait before it.
  if (firstArrived_ == kLastArrived && Promote(*givenUp)) {
    CompactGivenUp();
    ChangedIn(*window).notify_all();
    return true;
  }
  // Joins the tail of the arrival chain, which PrepareCall drains in order.
  givenUp->next = kLastArrived;
  if (lastArrived_ == kLastArrived) {
    firstArrived_ = token;
  } else {
    FindGivenUp(lastArrived_)->next = token;
  }
  lastArrived_ = token;
  return true;
}

void PreviewTable::PrepareCall() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Arrivals go first, so views made whole here are due within this call.
  PromoteArrived();
  const Clock::time_point now = now_();
  for (List& refused : refused_) {
    // A list holds views refused equally often, hence one pause, so with a clock that never goes
    // back retryAt rises from oldest to newest and the scan stops at the first still pausing.
    while (refused.oldest != nullptr && refused.oldest->retryAt <= now) {
      View& view = *refused.oldest;
      Dequeue(view);
      Enqueue(view, Queue::kDue);
    }
  }
}

std::vector<PreviewTable::Due> PreviewTable::TakeWindowDue(uint32_t window) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto tokens = tokensByWindow_.find(window);
  if (tokens == tokensByWindow_.end()) return {};
  std::vector<View*> views;
  for (const uint32_t token : tokens->second) {
    View& view = viewByToken_.find(token)->second;
    if (view.queue == Queue::kDue) views.push_back(&view);
  }
  // Promoted given-up views carry serial 0, so they come first, by token.
  std::sort(views.begin(), views.end(), [](const View* a, const View* b) {
    return a->serial != b->serial ? a->serial < b->serial : a->token < b->token;
  });
  std::vector<Due> due;
  due.reserve(views.size());  // the last step that can throw, before anything changes
  for (View* view : views) due.push_back(Take(*view));
  return due;
}

std::optional<PreviewTable::Due> PreviewTable::TakeOldestDue() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // due_ spans every window, so its oldest view is the one due longest anywhere.
  if (due_.oldest == nullptr) return std::nullopt;
  return Take(*due_.oldest);
}

PreviewTable::Stopped PreviewTable::StopDone(uint32_t token, bool stopped) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = viewByToken_.find(token);
  // A token already gone answers kErased.
  if (it == viewByToken_.end()) return Stopped::kErased;
  View& view = it->second;
  ChangedIn(view.window).notify_all();  // callers of the window may be waiting for this stop
  view.hands = Hands::kNone;
  if (stopped) {
    Erase(it);
    return Stopped::kErased;
  }
  if (++view.stopTries >= kMostStopTries) {
    Erase(it);
    return Stopped::kRefused;
  }
  // After the third refusal: 1 s << 2 = 4 s.
  view.retryAt = now_() + kFirstRetryPause * (1 << (view.stopTries - 1));
  Enqueue(view, Queue::kRefused);
  return Stopped::kRetried;
}

PreviewTable::Waited PreviewTable::Wait(uint32_t window, uint64_t before, Clock::duration* handleWait) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  Waited waited;
  for (;;) {
    const Pending pending = PendingIn(window, before);
    if (pending.due) {
      waited.due = true;
      return waited;
    }
    // Due outranks other threads' work, which outranks missing handles; handleWait is read only
    // for the last.
    if (!pending.elsewhere && !pending.handles) return waited;
    const Clock::time_point start = Clock::now();
    if (pending.elsewhere) {
      ChangedIn(window).wait(lock);
      waited.elsewhere += Clock::now() - start;
      continue;
    }
    // A spent budget leaves the loop with the lock still held, so the views given up below are the
    // ones just found.
    if (*handleWait <= Clock::duration::zero()) break;
    // 500 ms left and a wake after 200 ms leave 300 ms; std::min keeps the budget from going below
    // zero.
    ChangedIn(window).wait_until(lock, start + *handleWait);
    *handleWait -= (std::min)(*handleWait, Clock::now() - start);
  }
  // The views still without their handle are given up.
  std::vector<uint32_t> awaited;
  try {
    // The window's entry exists, as PendingIn just found a view without its handle under this
    // lock; the tokens are listed first because GiveUp erases from this vector.
    for (const uint32_t token : tokensByWindow_.find(window)->second) {
      const View& view = viewByToken_.find(token)->second;
      if (view.fate == Fate::kStop && view.started && !view.playHandle && view.hands == Hands::kNone) {
        awaited.push_back(token);
      }
    }
  } catch (const std::bad_alloc&) {
    // Those not listed are waited for again by the window's next call.
  }
  bool gaveUp = false;
  // GiveUp comes before ||, so an earlier success never skips it.
  for (const uint32_t token : awaited) gaveUp = GiveUp(viewByToken_.find(token)->second) || gaveUp;
  if (gaveUp) ChangedIn(window).notify_all();  // other callers of the window no longer wait for them
  return waited;
}

size_t PreviewTable::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return viewByToken_.size();
}

size_t PreviewTable::GivenUpCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Records marked kErased are not counted.
  return givenUp_.size() - givenUpErased_;
}

}  // namespace vestra
