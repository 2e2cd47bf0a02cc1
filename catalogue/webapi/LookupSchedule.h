// When the lookups of one catalogue call go out: the tickets waiting to go
// (for the first time, again at their time, or caught in an outage), the
// client's hold on everything, the lookups awaiting the server's next answer,
// and the tickets a sample of the judgement is spread away from. It holds
// tickets, the cameras each carries, kinds and due times, and answers what
// goes next, when, and how many cameras are parked; it sends nothing, keeps
// no clock (every question brings now) and judges nothing: what the judgement
// of the server says (ServerJudgement.h) comes with each question as a Gate.
// Used by one thread.
//
// Rules:
//  - The earliest due goes first; nothing goes before the hold ends.
//  - While a sample is judged, lookups not yet sent wait, but for the picks:
//    each the one not yet sent farthest (in ticket order) from every ticket
//    asked, the first of equals in the order waited.
//  - While the server is down, one probe at a time, once the pause is over,
//    whatever the due times: the earliest ticket, so that the oldest camera
//    is the one that learns whether the server is back.
//  - Parked: waiting to go again with its time not yet come (or held), caught
//    in an outage, or awaiting the server's next answer. Lookups not yet sent
//    never are.
//  - Lookups awaiting an answer are released oldest first, one per release,
//    due when the release says; each waits until its own end at most
//    (TakeAwaitedPast).
#ifndef VESTRA_CATALOGUE_LOOKUPSCHEDULE_H_
#define VESTRA_CATALOGUE_LOOKUPSCHEDULE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vestra {

class LookupSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Waits {
    kFirst,   // not sent yet
    kRetry,   // to go out again at its time
    kCaught,  // caught in an outage
  };

  // What the judgement of the server says, as far as the schedule heeds it.
  struct Gate {
    bool sampling = false;  // a sample is judged: lookups not yet sent wait, but for the picks
    bool down = false;      // one probe at a time, not before pauseEnds
    Clock::time_point pauseEnds;
  };

  // A ticket carrying cameras waits to go out at due.
  void Wait(uint64_t ticket, size_t cameras, Clock::time_point due, Waits kind);
  // Room for one more Wait, so that it cannot fail for memory after this.
  void ReserveOne() { m_waiting.reserve(m_waiting.size() + 1); }
  // Nothing goes out before until (a later hold already set stands).
  void HoldUntil(Clock::time_point until);
  Clock::time_point HoldEnds() const { return m_holdUntil; }

  // The next ticket to send now, taken off the list; none while nothing is
  // due, the hold lasts, or (down) a probe is on the wire or the pause lasts.
  std::optional<uint64_t> TakeNext(Clock::time_point now, const Gate& gate, size_t onTheWire);
  // When something may go next (the hold and, down, the pause's end
  // included); Clock::time_point::max() when nothing may go.
  Clock::time_point NextDue(const Gate& gate) const;

  // A sample's pick, taken off the list: the ticket not yet sent farthest
  // from every ticket asked; none when none waits.
  std::optional<uint64_t> TakePick();
  // A ticket sent while the server has not been judged yet.
  void Asked(uint64_t ticket) { m_asked.push_back(ticket); }

  // Waits with nothing to send now: the list empty, or every entry parked.
  bool Empty() const { return m_waiting.empty(); }
  bool AllParked(Clock::time_point now, const Gate& gate) const;
  // Cameras parked (see above).
  size_t ParkedCameras(Clock::time_point now, const Gate& gate) const;
  // Cameras of lookups not sent yet.
  size_t CamerasNotSent() const;
  // Tickets waiting to go out again (not the first time), and whether any
  // waits for its first.
  size_t WaitingAgain() const;
  bool AnyNotSent() const;
  // Removes the not-yet-sent tickets for which take answers true, asked in
  // the order waited.
  void TakeNotSent(const std::function<bool(uint64_t ticket)>& take);

  // A lookup waits for the server's next answer, until at most.
  void AwaitAnswer(uint64_t ticket, size_t cameras, Clock::time_point until);
  size_t AwaitingAnswer() const { return m_awaitingAnswer.size(); }
  // The earliest end of those awaiting an answer; Clock::time_point::max()
  // when none awaits.
  Clock::time_point AwaitingEnds() const;
  // Those awaiting an answer whose end has come, oldest first, taken off.
  std::vector<uint64_t> TakeAwaitedPast(Clock::time_point now);
  // The oldest awaiting an answer goes out again at due; false when none.
  bool ReleaseOldest(Clock::time_point due);

  // Forgets every ticket, those awaiting an answer included, and the asked;
  // the hold stands.
  void Clear();

 private:
  struct Entry {
    Clock::time_point due;
    uint64_t ticket;
    size_t cameras;
    Waits kind;
  };
  struct Awaiting {
    uint64_t ticket;
    size_t cameras;
    Clock::time_point until;
  };

  bool MayGo(const Entry& entry, const Gate& gate) const { return !(gate.sampling && entry.kind == Waits::kFirst); }
  bool IsParked(const Entry& entry, Clock::time_point now, const Gate& gate) const;

  std::vector<Entry> m_waiting;           // in the order waited
  std::vector<Awaiting> m_awaitingAnswer;  // oldest first
  std::vector<uint64_t> m_asked;
  Clock::time_point m_holdUntil;
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_LOOKUPSCHEDULE_H_
