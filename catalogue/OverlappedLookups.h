// Camera-id lookups of one catalogue call, several in flight at a time, with
// the answers and errors of lookups made one after another.
#ifndef VESTRA_CATALOGUE_OVERLAPPEDLOOKUPS_H_
#define VESTRA_CATALOGUE_OVERLAPPEDLOOKUPS_H_

#include <pplx/pplxtasks.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vestra {

// Lookups in flight at most: enough to hide the web API's latency, few enough
// to leave the VMS room for other clients.
constexpr size_t kLookupsInFlight = 8;

// Starts lookups in the order they are added, keeps up to maxInFlight of them
// in flight, and hands each answer to its own receiver. Used by one thread,
// which does all the waiting; the lookups run where their tasks run.
class OverlappedLookups {
 public:
  // Starts the lookup of one index code. It may throw instead of answering a
  // task; that counts as that lookup failing.
  using Start = std::function<pplx::task<int>(const std::string& indexCode)>;
  // Receives a lookup's answer, on the thread that added it.
  using Land = std::function<void(int id)>;

  explicit OverlappedLookups(Start start, size_t maxInFlight = kLookupsInFlight);
  // Waits for every lookup still in flight and drops its answer or failure.
  ~OverlappedLookups();
  OverlappedLookups(const OverlappedLookups&) = delete;
  OverlappedLookups& operator=(const OverlappedLookups&) = delete;

  // Starts the lookup of indexCode. When maxInFlight are in flight it first
  // waits until at least one has settled, whichever it is, and collects every
  // settled one: answers go to their lands.
  //
  // When a collected lookup failed, no further lookup starts: Add waits until
  // every lookup in flight has settled and throws the failure of the earliest
  // failing one in the order added, the one a sequence of single lookups would
  // have met first. Later failures are dropped.
  void Add(const std::string& indexCode, Land land);

  // Collects every lookup in flight. Throws as Add does; on return or throw
  // nothing is in flight.
  void Finish();

 private:
  // Counts lookups that have settled; shared with the continuations that
  // count them, which run on the lookups' threads.
  struct SettledCount {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;
  };

  struct InFlight {
    pplx::task<int> id;
    pplx::task<void> counted;  // settles after id, once id has been counted
    Land land;
  };

  void WaitAndCollect();
  [[noreturn]] void ThrowEarliestFailure();
  // Waits for every lookup in flight, empties the list and answers the failure
  // of the earliest failing one (null when none failed).
  std::exception_ptr SettleAll() noexcept;

  const Start m_start;
  const size_t m_maxInFlight;
  const std::shared_ptr<SettledCount> m_settled;
  uint64_t m_settledSeen = 0;
  std::vector<InFlight> m_inFlight;  // in the order added
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_OVERLAPPEDLOOKUPS_H_
