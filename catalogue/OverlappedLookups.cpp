#include "catalogue/OverlappedLookups.h"

#include <exception>
#include <utility>

namespace vestra {

OverlappedLookups::OverlappedLookups(Start start, size_t maxInFlight)
    : m_start(std::move(start)), m_maxInFlight(maxInFlight == 0 ? 1 : maxInFlight) {}

OverlappedLookups::~OverlappedLookups() { SettleAll(); }

void OverlappedLookups::Add(const std::string& indexCode, Land land) {
  if (m_inFlight.size() >= m_maxInFlight) CollectOldest();
  pplx::task<int> id;
  try {
    id = m_start(indexCode);
  } catch (...) {
    // Failed before sending: collected in its turn, after the lookups before it.
    id = pplx::task_from_exception<int>(std::current_exception());
  }
  m_inFlight.push_back(InFlight{std::move(id), std::move(land)});
}

void OverlappedLookups::Finish() {
  while (!m_inFlight.empty()) CollectOldest();
}

void OverlappedLookups::CollectOldest() {
  InFlight oldest = std::move(m_inFlight.front());
  m_inFlight.pop_front();
  int id;
  try {
    id = oldest.id.get();
  } catch (...) {
    SettleAll();
    throw;
  }
  oldest.land(id);
}

void OverlappedLookups::SettleAll() noexcept {
  for (InFlight& lookup : m_inFlight) {
    try {
      lookup.id.wait();
    } catch (...) {
      // Settled; a later lookup's failure is not the one to report.
    }
  }
  m_inFlight.clear();
}

}  // namespace vestra
