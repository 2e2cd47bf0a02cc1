/*
 * Answers every question with a linear pass over two vectors: m_waiting, kept in the order waited,
 * and m_awaitingAnswer, oldest first, with m_asked and m_holdUntil as shared state. Nothing is
 * sorted, and a chosen entry is erased in place. Tickets leave m_awaitingAnswer only through
 * ReleaseOldest, which moves them into m_waiting, or through TakeAwaitedPast.
 */
#include "catalogue/webapi/LookupSchedule.h"

#include <algorithm>

namespace vestra {

void LookupSchedule::Wait(uint64_t ticket, size_t cameras, Clock::time_point due, Waits kind) {
  m_waiting.push_back(Entry{due, ticket, cameras, kind});
}

void LookupSchedule::HoldUntil(Clock::time_point until) { m_holdUntil = (std::max)(m_holdUntil, until); }

std::optional<uint64_t> LookupSchedule::TakeNext(Clock::time_point now, const Gate& gate, size_t onTheWire) {
  // An empty list or a hold not yet over gives none before the gate is looked at.
  if (m_waiting.empty() || now < m_holdUntil) return std::nullopt;
  auto next = m_waiting.end();
  if (gate.down) {
    // While down there is at most one probe, and only with nothing on the wire and the pause over;
    // the smallest ticket goes whatever its due time or kind, since sampling is not consulted
    // here.
    if (onTheWire > 0 || now < gate.pauseEnds) return std::nullopt;
    next = std::min_element(m_waiting.begin(), m_waiting.end(),
                            [](const Entry& a, const Entry& b) { return a.ticket < b.ticket; });
  } else {
    for (auto entry = m_waiting.begin(); entry != m_waiting.end(); ++entry) {
      // The strict < keeps the first waited among equal due times; entries held back by sampling
      // are skipped.
      if (MayGo(*entry, gate) && (next == m_waiting.end() || entry->due < next->due)) next = entry;
    }
    // If the earliest eligible due time is still ahead, no other entry can be due either.
    if (next == m_waiting.end() || next->due > now) return std::nullopt;
  }
  const uint64_t ticket = next->ticket;
  m_waiting.erase(next);
  return ticket;
}

LookupSchedule::Clock::time_point LookupSchedule::NextDue(const Gate& gate) const {
  auto due = Clock::time_point::max();
  for (const Entry& entry : m_waiting) {
    if (MayGo(entry, gate)) due = (std::min)(due, entry.due);
  }
  // max() means no entry may go, and it is returned as is so that the hold and the pause cannot
  // lower it.
  if (due == Clock::time_point::max()) return due;
  due = (std::max)(due, m_holdUntil);
  return gate.down ? (std::max)(due, gate.pauseEnds) : due;
}

std::optional<uint64_t> LookupSchedule::TakePick() {
  auto best = m_waiting.end();
  uint64_t bestDistance = 0;
  for (auto entry = m_waiting.begin(); entry != m_waiting.end(); ++entry) {
    if (entry->kind != Waits::kFirst) continue;
    // With nothing asked, every distance stays UINT64_MAX and the strict > picks the first kFirst
    // entry waited. With 10 asked and 4, 12, 30 waiting, the distances are 6, 2 and 20, so 30 is
    // taken.
    uint64_t distance = UINT64_MAX;
    for (const uint64_t asked : m_asked) {
      distance = (std::min)(distance, asked > entry->ticket ? asked - entry->ticket : entry->ticket - asked);
    }
    if (best == m_waiting.end() || distance > bestDistance) {
      best = entry;
      bestDistance = distance;
    }
  }
  if (best == m_waiting.end()) return std::nullopt;
  const uint64_t ticket = best->ticket;
  m_waiting.erase(best);
  return ticket;
}

bool LookupSchedule::IsParked(const Entry& entry, Clock::time_point now, const Gate& gate) const {
  if (entry.kind == Waits::kFirst) return false;
  // A retry or caught entry is parked while down, or otherwise until both its due time and the
  // hold have passed.
  return gate.down || (std::max)(entry.due, m_holdUntil) > now;
}

bool LookupSchedule::AllParked(Clock::time_point now, const Gate& gate) const {
  return std::all_of(m_waiting.begin(), m_waiting.end(),
                     [&](const Entry& entry) { return IsParked(entry, now, gate); });
}

size_t LookupSchedule::ParkedCameras(Clock::time_point now, const Gate& gate) const {
  size_t parked = 0;
  for (const Entry& entry : m_waiting) {
    if (IsParked(entry, now, gate)) parked += entry.cameras;
  }
  // Every lookup awaiting an answer counts as parked, whatever now is.
  for (const Awaiting& awaiting : m_awaitingAnswer) parked += awaiting.cameras;
  return parked;
}

size_t LookupSchedule::CamerasNotSent() const {
  size_t cameras = 0;
  for (const Entry& entry : m_waiting) {
    if (entry.kind == Waits::kFirst) cameras += entry.cameras;
  }
  return cameras;
}

size_t LookupSchedule::WaitingAgain() const {
  return static_cast<size_t>(std::count_if(m_waiting.begin(), m_waiting.end(),
                                           [](const Entry& entry) { return entry.kind != Waits::kFirst; }));
}

bool LookupSchedule::AnyNotSent() const {
  return std::any_of(m_waiting.begin(), m_waiting.end(),
                     [](const Entry& entry) { return entry.kind == Waits::kFirst; });
}

void LookupSchedule::TakeNotSent(const std::function<bool(uint64_t ticket)>& take) {
  for (auto entry = m_waiting.begin(); entry != m_waiting.end();) {
    if (entry->kind == Waits::kFirst && take(entry->ticket)) {
      // erase returns the entry that follows, so the loop goes on without skipping one.
      entry = m_waiting.erase(entry);
    } else {
      ++entry;
    }
  }
}

void LookupSchedule::AwaitAnswer(uint64_t ticket, size_t cameras, Clock::time_point until) {
  m_awaitingAnswer.push_back(Awaiting{ticket, cameras, until});
}

LookupSchedule::Clock::time_point LookupSchedule::AwaitingEnds() const {
  auto ends = Clock::time_point::max();
  for (const Awaiting& awaiting : m_awaitingAnswer) ends = (std::min)(ends, awaiting.until);
  return ends;
}

std::vector<uint64_t> LookupSchedule::TakeAwaitedPast(Clock::time_point now) {
  std::vector<uint64_t> past;
  for (auto awaiting = m_awaitingAnswer.begin(); awaiting != m_awaitingAnswer.end();) {
    if (awaiting->until <= now) {
      past.push_back(awaiting->ticket);
      awaiting = m_awaitingAnswer.erase(awaiting);
    } else {
      ++awaiting;
    }
  }
  return past;
}

bool LookupSchedule::ReleaseOldest(Clock::time_point due) {
  if (m_awaitingAnswer.empty()) return false;
  const Awaiting oldest = m_awaitingAnswer.front();
  // Wait runs before the erase, so if its push fails for memory the ticket is still awaiting an
  // answer.
  Wait(oldest.ticket, oldest.cameras, due, Waits::kRetry);
  m_awaitingAnswer.erase(m_awaitingAnswer.begin());
  return true;
}

void LookupSchedule::Clear() {
  m_waiting.clear();
  m_awaitingAnswer.clear();
  // The hold is kept, so after a Clear nothing that waits goes out before it ends.
  m_asked.clear();
}

}  // namespace vestra
