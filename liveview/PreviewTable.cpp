#include "liveview/PreviewTable.h"

namespace vestra {

PreviewTable& g_mapPreview = *new PreviewTable();

bool PreviewTable::IsDue(const View& view) {
  return view.fate == Fate::kStop && view.playHandle && !view.stopping;
}

void PreviewTable::MarkToStop(uint32_t window) {
  for (auto& entry : viewByToken_) {
    if (entry.second.window == window) entry.second.fate = Fate::kStop;
  }
}

uint32_t PreviewTable::BeginStart(uint32_t window) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tokens count up and wrap after 2^32 starts, skipping any still recorded.
  uint32_t token = nextToken_;
  while (viewByToken_.count(token) != 0) ++token;
  View& started = viewByToken_.try_emplace(token, View{window, Fate::kShow, std::nullopt, false})
                      .first->second;
  nextToken_ = token + 1;
  MarkToStop(window);
  started.fate = Fate::kShow;
  return token;
}

void PreviewTable::StartFailed(uint32_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  viewByToken_.erase(token);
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
  it->second.playHandle = playHandle;
  *window = it->second.window;
  if (it->second.fate != Fate::kShow) handleArrived_.notify_all();
  return true;
}

std::vector<PreviewTable::Due> PreviewTable::TakeDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const auto& entry : viewByToken_) count += IsDue(entry.second) ? 1 : 0;
  std::vector<Due> due;
  due.reserve(count);  // the only step that can throw, before anything changes
  for (auto& [token, view] : viewByToken_) {
    if (!IsDue(view)) continue;
    view.stopping = true;
    due.push_back(Due{token, view.window, *view.playHandle});
  }
  return due;
}

void PreviewTable::StopDone(uint32_t token, bool stopped) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = viewByToken_.find(token);
  if (it == viewByToken_.end()) return;
  if (stopped) {
    viewByToken_.erase(it);
    return;
  }
  it->second.stopping = false;
  it->second.fate = Fate::kStopFailed;
}

bool PreviewTable::WaitForHandles(uint32_t window, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool due = false;
  handleArrived_.wait_until(lock, deadline, [&] {
    due = false;
    bool awaiting = false;
    for (const auto& entry : viewByToken_) {
      const View& view = entry.second;
      if (view.window != window || view.fate != Fate::kStop) continue;
      if (IsDue(view)) {
        due = true;
        return true;
      }
      awaiting = awaiting || !view.playHandle;
    }
    return !awaiting;
  });
  return due;
}

}  // namespace vestra
