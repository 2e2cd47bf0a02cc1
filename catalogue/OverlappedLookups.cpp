#include "catalogue/OverlappedLookups.h"

#include <exception>
#include <utility>

#include "catalogue/InPlaceTasks.h"

namespace vestra {

OverlappedLookups::OverlappedLookups(Start start, size_t maxInFlight)
    : m_start(std::move(start)),
      m_maxInFlight(maxInFlight == 0 ? 1 : maxInFlight),
      m_settled(std::make_shared<SettledCount>()) {}

OverlappedLookups::~OverlappedLookups() { SettleAll(); }

void OverlappedLookups::Add(const std::string& indexCode, Land land) {
  while (m_inFlight.size() >= m_maxInFlight) WaitAndCollect();
  pplx::task<int> id;
  try {
    id = m_start(indexCode);
  } catch (...) {
    // Failed before sending: it counts in its turn, after the lookups before it.
    id = pplx::task_from_exception<int>(std::current_exception());
  }
  // A task-based continuation: it runs whether the lookup answered or failed,
  // and leaves the failure to whoever collects the lookup.
  pplx::task<void> counted = id.then(
      [settled = m_settled](const pplx::task<int>&) {
        {
          std::lock_guard<std::mutex> lock(settled->mutex);
          ++settled->count;
        }
        settled->changed.notify_one();
      },
      OnCompletingThread());
  m_inFlight.push_back(InFlight{std::move(id), std::move(counted), std::move(land)});
}

void OverlappedLookups::Finish() {
  for (InFlight& lookup : m_inFlight) {
    int id;
    try {
      lookup.counted.wait();
      id = lookup.id.get();
    } catch (...) {
      ThrowEarliestFailure();
    }
    lookup.land(id);
  }
  m_inFlight.clear();
}

// Waits until a lookup not yet seen has been counted as settled, then collects
// every settled lookup. (A lookup may be collected before its count arrives;
// that count then finds nothing new and the wait goes on.)
void OverlappedLookups::WaitAndCollect() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_settled->mutex);
      m_settled->changed.wait(lock, [this] { return m_settled->count != m_settledSeen; });
      m_settledSeen = m_settled->count;
    }
    bool collected = false;
    for (auto lookup = m_inFlight.begin(); lookup != m_inFlight.end();) {
      if (!lookup->counted.is_done()) {
        ++lookup;
        continue;
      }
      int id;
      try {
        id = lookup->id.get();
      } catch (...) {
        ThrowEarliestFailure();
      }
      lookup->land(id);
      lookup = m_inFlight.erase(lookup);
      collected = true;
    }
    if (collected) return;
  }
}

// Called when a lookup still in flight has failed. Throws the first failure
// in the order added, once all have settled; the lookups collected before had
// all answered.
void OverlappedLookups::ThrowEarliestFailure() { std::rethrow_exception(SettleAll()); }

std::exception_ptr OverlappedLookups::SettleAll() noexcept {
  std::exception_ptr earliest;
  for (InFlight& lookup : m_inFlight) {
    try {
      lookup.counted.wait();
      lookup.id.wait();
    } catch (...) {
      if (earliest == nullptr) earliest = std::current_exception();
    }
  }
  m_inFlight.clear();
  return earliest;
}

}  // namespace vestra
