#include "liveview/PreviewTable.h"

#include <algorithm>
#include <new>
#include <utility>

namespace vestra {

PreviewTable& g_mapPreview = *new PreviewTable();

void PreviewTable::ReserveOneMore(std::vector<uint32_t>& tokens) {
  if (tokens.size() == tokens.capacity()) tokens.reserve(std::max<size_t>(4, 2 * tokens.size()));
}

bool PreviewTable::TokenBelow(const GivenUp& record, uint32_t token) { return record.token < token; }

void PreviewTable::MarkToStop(uint32_t window) {
  const auto tokens = tokensByWindow_.find(window);
  if (tokens == tokensByWindow_.end()) return;
  for (const uint32_t token : tokens->second) {
    View& view = viewByToken_.find(token)->second;
    if (view.fate == Fate::kStop) continue;
    view.fate = Fate::kStop;
    if (view.playHandle && !view.stopping) Enqueue(view, Queue::kDue);
  }
}

void PreviewTable::Enqueue(View& view, Queue queue) {
  List& list = queue == Queue::kDue ? due_ : refused_;
  view.queue = queue;
  view.older = list.newest;
  view.newer = nullptr;
  (list.newest ? list.newest->newer : list.oldest) = &view;
  list.newest = &view;
}

void PreviewTable::Dequeue(View& view) {
  if (view.queue == Queue::kNone) return;
  List& list = view.queue == Queue::kDue ? due_ : refused_;
  (view.older ? view.older->newer : list.oldest) = view.newer;
  (view.newer ? view.newer->older : list.newest) = view.older;
  view.queue = Queue::kNone;
  view.older = view.newer = nullptr;
}

PreviewTable::Due PreviewTable::Take(View& view) {
  Dequeue(view);
  view.stopping = true;
  return Due{view.token, view.window, *view.playHandle};
}

void PreviewTable::Erase(std::unordered_map<uint32_t, View>::iterator it) {
  View& view = it->second;
  Dequeue(view);
  const auto tokens = tokensByWindow_.find(view.window);
  // The window's last token takes the erased one's place.
  tokens->second[view.slot] = tokens->second.back();
  viewByToken_.find(tokens->second[view.slot])->second.slot = view.slot;
  tokens->second.pop_back();
  if (tokens->second.empty()) {
    tokensByWindow_.erase(tokens);
  } else if (tokens->second.capacity() > 4 * tokens->second.size() + 16) {
    tokens->second.shrink_to_fit();  // a window once crowded keeps no room for it
  }
  viewByToken_.erase(it);
}

bool PreviewTable::TokenInUse(uint32_t token) const {
  if (token == kLastArrived || token == kErased || token == kAwaiting) return true;
  if (viewByToken_.count(token) != 0) return true;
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
    if (givenUp_.size() == givenUp_.capacity()) {
      std::vector<GivenUp> grown;
      grown.reserve(givenUp_.size() + givenUp_.size() / 8 + 16);
      grown.insert(grown.end(), givenUp_.begin(), at);
      grown.push_back(GivenUp{view.token, view.window, 0, kAwaiting});
      grown.insert(grown.end(), at, givenUp_.end());
      givenUp_.swap(grown);
    } else {
      givenUp_.insert(at, GivenUp{view.token, view.window, 0, kAwaiting});
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  Erase(viewByToken_.find(view.token));
  return true;
}

// The given-up starts whose handle came, in arrival order, made whole views
// due for a stop. One that finds no memory stays first in line.
void PreviewTable::PromoteArrived() {
  while (firstArrived_ != kLastArrived) {
    const auto givenUp = FindGivenUp(firstArrived_);
    const GivenUp record = *givenUp;
    try {
      std::vector<uint32_t>& tokens = tokensByWindow_[record.window];
      ReserveOneMore(tokens);
      View& view = viewByToken_.emplace(record.token, View{record.token, record.window, 0, Fate::kStop,
                                                           record.playHandle, tokens.size()})
                       .first->second;
      tokens.push_back(record.token);
      Enqueue(view, Queue::kDue);
    } catch (const std::bad_alloc&) {
      const auto tokens = tokensByWindow_.find(record.window);
      if (tokens != tokensByWindow_.end() && tokens->second.empty()) tokensByWindow_.erase(tokens);
      return;
    }
    firstArrived_ = record.next;
    givenUp->next = kErased;
    ++givenUpErased_;
  }
  lastArrived_ = kLastArrived;
  CompactGivenUp();
}

void PreviewTable::CompactGivenUp() {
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

uint32_t PreviewTable::BeginStart(uint32_t window) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tokens count up and wrap after 2^32 starts, skipping any still recorded
  // and the values that mark given-up records.
  uint32_t token = nextToken_;
  while (TokenInUse(token)) ++token;
  // Every allocation comes first, so that a failure leaves the table as it was.
  std::vector<uint32_t>& tokens = tokensByWindow_[window];
  try {
    ReserveOneMore(tokens);
    viewByToken_.emplace(token, View{token, window, nextSerial_, Fate::kShow, std::nullopt, tokens.size()});
  } catch (...) {
    if (tokens.empty()) tokensByWindow_.erase(window);
    throw;
  }
  MarkToStop(window);
  tokens.push_back(token);  // after the marking: the new view is shown
  ++nextSerial_;
  nextToken_ = token + 1;
  return token;
}

void PreviewTable::StartFailed(uint32_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = viewByToken_.find(token);
  if (it != viewByToken_.end()) Erase(it);
  // A caller may be waiting for this view's handle, which will not come.
  changed_.notify_all();
}

void PreviewTable::RequestStop(uint32_t window) {
  std::lock_guard<std::mutex> lock(mutex_);
  MarkToStop(window);
}

bool PreviewTable::RecordHandle(uint32_t token, uint32_t playHandle, uint32_t* window) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = viewByToken_.find(token);
  if (it != viewByToken_.end()) {
    View& view = it->second;
    if (view.playHandle) return false;
    view.playHandle = playHandle;
    *window = view.window;
    if (view.fate == Fate::kStop) {
      Enqueue(view, Queue::kDue);
      changed_.notify_all();
    }
    return true;
  }
  const auto givenUp = FindGivenUp(token);
  if (givenUp == givenUp_.end() || givenUp->next != kAwaiting) return false;
  givenUp->playHandle = playHandle;
  givenUp->next = kLastArrived;
  if (lastArrived_ == kLastArrived) {
    firstArrived_ = token;
  } else {
    FindGivenUp(lastArrived_)->next = token;
  }
  lastArrived_ = token;
  *window = givenUp->window;
  return true;
}

void PreviewTable::PrepareCall() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  PromoteArrived();
  while (refused_.oldest != nullptr) {
    View& view = *refused_.oldest;
    Dequeue(view);
    Enqueue(view, Queue::kDue);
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
  if (due_.oldest == nullptr) return std::nullopt;
  return Take(*due_.oldest);
}

PreviewTable::Stopped PreviewTable::StopDone(uint32_t token, bool stopped) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();  // callers of the window may be waiting for this stop
  const auto it = viewByToken_.find(token);
  if (it == viewByToken_.end()) return Stopped::kErased;
  View& view = it->second;
  view.stopping = false;
  if (stopped) {
    Erase(it);
    return Stopped::kErased;
  }
  if (++view.stopTries >= kMostStopTries) {
    Erase(it);
    return Stopped::kRefused;
  }
  Enqueue(view, Queue::kRefused);
  return Stopped::kRetried;
}

PreviewTable::Waited PreviewTable::Wait(uint32_t window, Awaiting awaiting,
                                        std::chrono::steady_clock::time_point deadline) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool handles = awaiting == Awaiting::kHandlesAndStopsElsewhere;
  Waited waited;
  // Whether a view of window is due, or nothing awaited is left.
  const auto settled = [&] {
    waited = Waited();
    const auto tokens = tokensByWindow_.find(window);
    if (tokens == tokensByWindow_.end()) return true;
    bool pending = false;
    for (const uint32_t token : tokens->second) {
      const View& view = viewByToken_.find(token)->second;
      if (view.queue == Queue::kDue) {
        waited.due = true;
        return true;
      }
      if (view.stopping) ++waited.stoppingElsewhere;
      pending = pending || view.stopping || (handles && view.fate == Fate::kStop && !view.playHandle);
    }
    return !pending;
  };
  if (changed_.wait_until(lock, deadline, settled)) return Waited{waited.due, 0};
  if (!handles) return waited;
  const auto tokens = tokensByWindow_.find(window);
  if (tokens == tokensByWindow_.end()) return waited;
  std::vector<uint32_t> awaited;
  try {
    for (const uint32_t token : tokens->second) {
      const View& view = viewByToken_.find(token)->second;
      if (view.fate == Fate::kStop && !view.playHandle) awaited.push_back(token);
    }
  } catch (const std::bad_alloc&) {
    // Those not listed are waited for again by the window's next call.
  }
  bool gaveUp = false;
  for (const uint32_t token : awaited) gaveUp = GiveUp(viewByToken_.find(token)->second) || gaveUp;
  if (gaveUp) changed_.notify_all();  // other callers of the window no longer wait for them
  return waited;
}

size_t PreviewTable::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return viewByToken_.size();
}

size_t PreviewTable::GivenUpCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return givenUp_.size() - givenUpErased_;
}

}  // namespace vestra
