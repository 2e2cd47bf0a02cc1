// Camera-id lookups of one catalogue call, several in flight at a time, with
// the answers and errors of lookups made one after another.
#ifndef VESTRA_CATALOGUE_OVERLAPPEDLOOKUPS_H_
#define VESTRA_CATALOGUE_OVERLAPPEDLOOKUPS_H_

#include <pplx/pplxtasks.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace vestra {

// Lookups in flight at most: enough to hide the web API's latency, few enough
// to leave the VMS room for other clients.
constexpr size_t kLookupsInFlight = 8;

// Starts lookups in the order they are added and collects them in that order.
// Used by one thread, which does all the waiting; the lookups' own work runs
// where their tasks run. No lock is taken.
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

  // Starts the lookup of indexCode, after collecting the oldest lookup when
  // maxInFlight are in flight. Collecting hands the answer to its land.
  //
  // When a collected lookup failed, no further lookup starts: Add waits until
  // every lookup in flight has settled and throws that failure. Failures of
  // later lookups are dropped, so the failure thrown is always the one of the
  // earliest failing lookup.
  void Add(const std::string& indexCode, Land land);

  // Collects every lookup in flight, oldest first. Throws as Add does; on
  // return or throw nothing is in flight.
  void Finish();

 private:
  struct InFlight {
    pplx::task<int> id;
    Land land;
  };

  void CollectOldest();
  void SettleAll() noexcept;

  const Start m_start;
  const size_t m_maxInFlight;
  std::deque<InFlight> m_inFlight;
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_OVERLAPPEDLOOKUPS_H_
