#include "liveview/PreviewTable.h"

namespace vestra {

PreviewTable& g_mapPreview = *new PreviewTable();

std::optional<uint32_t> PreviewTable::Find(uint32_t window) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = playHandleByWindow_.find(window);
  if (it == playHandleByWindow_.end()) return std::nullopt;
  return it->second;
}

bool PreviewTable::InsertIfAbsent(uint32_t window, uint32_t playHandle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // try_emplace allocates only when the window has no entry yet.
  return playHandleByWindow_.try_emplace(window, playHandle).second;
}

bool PreviewTable::EraseIfHolds(uint32_t window, uint32_t playHandle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = playHandleByWindow_.find(window);
  if (it == playHandleByWindow_.end() || it->second != playHandle) return false;
  playHandleByWindow_.erase(it);
  return true;
}

}  // namespace vestra
