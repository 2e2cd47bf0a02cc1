// The process-wide preview table: which SDK play handle shows live video in
// which host window. Windows are keyed by the low 32 bits of the host's handle.
//
// Thread-safety: every member may be called from any thread. The table owns one
// mutex, taken for the duration of each call and never while anything outside
// the table runs, so callers may call the SDK between two calls but never under
// the lock.
#ifndef VESTRA_LIVEVIEW_PREVIEWTABLE_H_
#define VESTRA_LIVEVIEW_PREVIEWTABLE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace vestra {

class PreviewTable {
 public:
  PreviewTable() = default;
  PreviewTable(const PreviewTable&) = delete;
  PreviewTable& operator=(const PreviewTable&) = delete;

  // The play handle recorded for window, if any.
  std::optional<uint32_t> Find(uint32_t window) const;

  // Records playHandle for window unless window already has an entry, which is
  // never replaced. True when it inserted. Throws std::bad_alloc when no memory
  // is left for a new entry.
  bool InsertIfAbsent(uint32_t window, uint32_t playHandle);

  // Erases window's entry only if it still holds playHandle, so that a stop
  // never removes an entry recorded after the handle it stopped was looked up.
  // True when it erased.
  bool EraseIfHolds(uint32_t window, uint32_t playHandle);

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, uint32_t> playHandleByWindow_;  // guarded by mutex_
};

// The one table of the process, shared by every adapter object. Created when
// the library loads and deliberately never destroyed: the SDK may still call the
// live-view callback on its own threads while the process exits, after static
// destructors have run, and that callback must never meet a destroyed mutex or
// map. The memory goes back with the process.
extern PreviewTable& g_mapPreview;

}  // namespace vestra

#endif  // VESTRA_LIVEVIEW_PREVIEWTABLE_H_
