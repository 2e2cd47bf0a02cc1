#include "catalogue/OverlappedLookups.h"

#include <algorithm>
#include <utility>

namespace vestra {

OverlappedLookups::OverlappedLookups(LookupCarrier& carrier, Start start, Limit limit)
    : m_carrier(carrier), m_start(std::move(start)), m_limit(std::move(limit)) {}

OverlappedLookups::OverlappedLookups(LookupCarrier& carrier, Start start, size_t maxInFlight)
    : OverlappedLookups(carrier, std::move(start), [maxInFlight] { return maxInFlight; }) {}

OverlappedLookups::~OverlappedLookups() {
  if (m_inFlight > 0) m_carrier.AbandonAll();
}

void OverlappedLookups::Add(const std::string& indexCode, Land land) {
  while (m_inFlight >= std::max<size_t>(m_limit(), 1)) {
    AwaitOnce();
    LandSettled();
  }
  Pending lookup{m_nextTicket++, std::move(land), false, 0, nullptr};
  m_pending.reserve(m_pending.size() + 1);  // nothing started goes unrecorded
  try {
    m_start(lookup.ticket, indexCode);
  } catch (...) {
    // Failed before sending: it counts in its turn, after the lookups before it.
    lookup.settled = true;
    lookup.failure = std::current_exception();
    m_failed = true;
    ++m_counts.failures;
  }
  m_pending.push_back(std::move(lookup));
  if (m_failed) ThrowEarliestFailure();
  ++m_inFlight;
  m_counts.maxInFlight = std::max(m_counts.maxInFlight, m_inFlight);
}

void OverlappedLookups::FinishPage() {
  while (m_inFlight > m_carrier.Parked()) {
    AwaitOnce(true);
    LandSettled();
  }
}

void OverlappedLookups::Finish() {
  while (m_inFlight > 0) {
    AwaitOnce();
    LandSettled();
  }
}

void OverlappedLookups::AwaitOnce(bool parkedMayWait) {
  m_settled.clear();
  m_carrier.AwaitSettled(&m_settled, parkedMayWait);
  for (SettledLookup& settled : m_settled) {
    // Tickets grow in the order added.
    const auto lookup = std::lower_bound(m_pending.begin(), m_pending.end(), settled.ticket,
                                         [](const Pending& p, uint64_t ticket) { return p.ticket < ticket; });
    if (lookup == m_pending.end() || lookup->ticket != settled.ticket || lookup->settled) continue;
    lookup->settled = true;
    lookup->id = settled.id;
    lookup->failure = std::move(settled.failure);
    if (lookup->failure != nullptr) {
      m_failed = true;
      ++m_counts.failures;
    } else if (lookup->id == 0) {
      ++m_counts.zeroIds;
    }
    --m_inFlight;
  }
}

void OverlappedLookups::LandSettled() {
  if (m_failed) ThrowEarliestFailure();
  // Landed in the order added; those still in flight keep theirs, in one
  // pass however many are pending.
  auto kept = m_pending.begin();
  for (auto lookup = m_pending.begin(); lookup != m_pending.end(); ++lookup) {
    if (lookup->settled) {
      lookup->land(lookup->id);
      continue;
    }
    if (kept != lookup) *kept = std::move(*lookup);
    ++kept;
  }
  m_pending.erase(kept, m_pending.end());
}

// Every lookup before the earliest failure that settled before it was seen
// has landed; the rest only settle.
void OverlappedLookups::ThrowEarliestFailure() {
  while (m_inFlight > 0) AwaitOnce();
  std::exception_ptr earliest;
  for (const Pending& lookup : m_pending) {
    if (lookup.failure != nullptr) {
      earliest = lookup.failure;
      break;
    }
  }
  m_pending.clear();
  std::rethrow_exception(earliest);
}

}  // namespace vestra
