#include "liveview/PreviewTable.h"

#include <algorithm>
#include <utility>

namespace vestra {

PreviewTable& g_mapPreview = *new PreviewTable();

bool PreviewTable::IsDue(const View& view) {
  return view.fate == Fate::kStop && view.playHandle && !view.stopping;
}

void PreviewTable::MarkToStop(uint32_t window) {
  const auto tokens = tokensByWindow_.find(window);
  if (tokens == tokensByWindow_.end()) return;
  for (const uint32_t token : tokens->second) {
    View& view = viewByToken_.find(token)->second;
    const bool wasDue = IsDue(view);
    view.fate = Fate::kStop;
    if (!wasDue && IsDue(view)) due_.push_back(token);
  }
}

void PreviewTable::Erase(std::unordered_map<uint32_t, View>::iterator it) {
  const uint32_t token = it->first;
  const View& view = it->second;
  std::vector<uint32_t>& tokens = tokensByWindow_.find(view.window)->second;
  tokens.erase(std::find(tokens.begin(), tokens.end(), token));
  if (tokens.empty()) tokensByWindow_.erase(view.window);
  if (IsDue(view)) due_.erase(std::find(due_.begin(), due_.end(), token));
  if (view.abandoned && !view.playHandle) --abandoned_;
  viewByToken_.erase(it);
}

void PreviewTable::Abandon(uint32_t token, View& view) {
  try {
    abandonedOrder_.emplace_back(token, view.serial);
  } catch (const std::bad_alloc&) {
    return;  // not abandoned: the window's next call waits for it again
  }
  view.abandoned = true;
  ++abandoned_;
}

size_t PreviewTable::DropOldestAbandoned() {
  size_t dropped = 0;
  while (abandoned_ > mostAbandoned_ && !abandonedOrder_.empty()) {
    const auto [token, serial] = abandonedOrder_.front();
    abandonedOrder_.pop_front();
    const auto it = viewByToken_.find(token);
    if (it == viewByToken_.end() || it->second.serial != serial || it->second.playHandle) continue;
    Erase(it);
    ++dropped;
  }
  // Entries of views that learnt their handle or went since: cleared out once
  // they outnumber the live ones, so that the queue stays within twice the
  // bound.
  if (abandonedOrder_.size() > 2 * abandoned_ + 64) {
    const auto stale = [this](const std::pair<uint32_t, uint64_t>& entry) {
      const auto it = viewByToken_.find(entry.first);
      return it == viewByToken_.end() || it->second.serial != entry.second || it->second.playHandle;
    };
    abandonedOrder_.erase(std::remove_if(abandonedOrder_.begin(), abandonedOrder_.end(), stale),
                          abandonedOrder_.end());
  }
  return dropped;
}

uint32_t PreviewTable::BeginStart(uint32_t window) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tokens count up and wrap after 2^32 starts, skipping any still recorded.
  uint32_t token = nextToken_;
  while (viewByToken_.count(token) != 0) ++token;
  // Every allocation comes first, so that a failure leaves the table as it was.
  const size_t views = viewByToken_.size() + 1;
  if (due_.capacity() < views) due_.reserve(std::max(views, 2 * due_.capacity()));
  std::vector<uint32_t>& tokens = tokensByWindow_[window];
  try {
    tokens.push_back(token);
    try {
      viewByToken_.emplace(token, View{window, nextSerial_, Fate::kShow, std::nullopt, false, false});
    } catch (...) {
      tokens.pop_back();
      throw;
    }
  } catch (...) {
    if (tokens.empty()) tokensByWindow_.erase(window);
    throw;
  }
  ++nextSerial_;
  MarkToStop(window);
  viewByToken_.find(token)->second.fate = Fate::kShow;  // the new view, without a handle: never due
  nextToken_ = token + 1;
  return token;
}

void PreviewTable::StartFailed(uint32_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = viewByToken_.find(token);
  if (it != viewByToken_.end()) Erase(it);
  // A StopPreview may be waiting for this view's handle, which will not come.
  handleArrived_.notify_all();
}

void PreviewTable::RequestStop(uint32_t window) {
  std::lock_guard<std::mutex> lock(mutex_);
  MarkToStop(window);
}

bool PreviewTable::RecordHandle(uint32_t token, uint32_t playHandle, uint32_t* window) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = viewByToken_.find(token);
  if (it == viewByToken_.end() || it->second.playHandle) return false;
  View& view = it->second;
  view.playHandle = playHandle;
  *window = view.window;
  if (view.abandoned) --abandoned_;
  if (IsDue(view)) {
    due_.push_back(token);  // within the capacity kept for every view
    handleArrived_.notify_all();
  }
  return true;
}

std::vector<PreviewTable::Due> PreviewTable::TakeDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (due_.empty()) return {};
  std::vector<std::pair<uint64_t, Due>> taken;
  taken.reserve(due_.size());
  std::vector<Due> due;
  due.reserve(due_.size());  // the only steps that can throw, before anything changes
  for (const uint32_t token : due_) {
    View& view = viewByToken_.find(token)->second;
    view.stopping = true;
    taken.emplace_back(view.serial, Due{token, view.window, *view.playHandle});
  }
  due_.clear();
  std::sort(taken.begin(), taken.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : taken) due.push_back(entry.second);
  return due;
}

void PreviewTable::StopDone(uint32_t token, bool stopped) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = viewByToken_.find(token);
  if (it == viewByToken_.end()) return;
  if (stopped) {
    Erase(it);
    return;
  }
  it->second.stopping = false;
  it->second.fate = Fate::kStopFailed;
}

PreviewTable::Waited PreviewTable::WaitForHandles(uint32_t window,
                                                  std::chrono::steady_clock::time_point deadline) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  Waited waited;
  // Whether a view of window is due, or none is left to wait for.
  const auto settled = [&] {
    waited.due = false;
    const auto tokens = tokensByWindow_.find(window);
    if (tokens == tokensByWindow_.end()) return true;
    bool awaiting = false;
    for (const uint32_t token : tokens->second) {
      const View& view = viewByToken_.find(token)->second;
      if (IsDue(view)) {
        waited.due = true;
        return true;
      }
      awaiting = awaiting || (view.fate == Fate::kStop && !view.playHandle && !view.abandoned);
    }
    return !awaiting;
  };
  if (handleArrived_.wait_until(lock, deadline, settled)) return waited;
  const auto tokens = tokensByWindow_.find(window);
  if (tokens == tokensByWindow_.end()) return waited;
  for (const uint32_t token : tokens->second) {
    View& view = viewByToken_.find(token)->second;
    if (view.fate == Fate::kStop && !view.playHandle && !view.abandoned) Abandon(token, view);
  }
  waited.dropped = DropOldestAbandoned();
  return waited;
}

size_t PreviewTable::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return viewByToken_.size();
}

size_t PreviewTable::AbandonedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abandoned_;
}

}  // namespace vestra
