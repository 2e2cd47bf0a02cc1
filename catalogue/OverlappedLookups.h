// Camera-id lookups of one catalogue call, several in flight at a time, with
// the answers and errors of lookups made one after another.
#ifndef VESTRA_CATALOGUE_OVERLAPPEDLOOKUPS_H_
#define VESTRA_CATALOGUE_OVERLAPPEDLOOKUPS_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace vestra {

// Lookups in flight at most by default: enough to hide the web API's latency,
// few enough to leave the VMS room for other clients.
constexpr size_t kLookupsInFlight = 8;

// A lookup that has ended: its id, or its failure.
struct SettledLookup {
  uint64_t ticket;
  int id;
  std::exception_ptr failure;  // null when the lookup answered id
};

// What carries started lookups to their end, on the thread that waits.
class LookupCarrier {
 public:
  // Blocks until at least one lookup in flight has settled, or, with
  // parkedMayWait, until every lookup in flight is parked; appends every
  // settled one. Called only while some lookup is in flight.
  virtual void AwaitSettled(std::vector<SettledLookup>* settled, bool parkedMayWait) = 0;
  // Lookups in flight that are parked: each waiting for its time to go out
  // again (or for what the carrier waits to learn), or carried on the wire
  // with others the page need not wait for (a list of codes).
  virtual size_t Parked() const = 0;
  // Ends every lookup in flight at once; none of them settles.
  virtual void AbandonAll() noexcept = 0;

 protected:
  ~LookupCarrier() = default;
};

// Starts lookups in the order they are added, keeps up to a limit of them in
// flight (started and not settled), and hands each answer to its own
// receiver. Used by one thread, which drives the carrier; nothing runs
// anywhere else.
class OverlappedLookups {
 public:
  // Starts the lookup of one index code through the carrier under ticket. It
  // may throw instead; that counts as that lookup failing.
  using Start = std::function<void(uint64_t ticket, const std::string& indexCode)>;
  // Receives a lookup's answer.
  using Land = std::function<void(int id)>;

  // The limit, asked before each lookup starts; at least 1 is used.
  using Limit = std::function<size_t()>;

  // carrier must outlive this object.
  OverlappedLookups(LookupCarrier& carrier, Start start, Limit limit);
  OverlappedLookups(LookupCarrier& carrier, Start start, size_t maxInFlight = kLookupsInFlight);
  // Abandons every lookup still in flight.
  ~OverlappedLookups();
  OverlappedLookups(const OverlappedLookups&) = delete;
  OverlappedLookups& operator=(const OverlappedLookups&) = delete;

  // Starts the lookup of indexCode. When the limit is in flight it first
  // waits until at least one has settled, whichever it is; answers go to their
  // lands as their lookups settle.
  //
  // When a lookup has failed, no further lookup starts and nothing more lands:
  // Add waits until every lookup in flight has settled and throws the failure
  // of the earliest failing one in the order added, the one a sequence of
  // single lookups would have met first. Later failures are dropped.
  void Add(const std::string& indexCode, Land land);

  // Waits until every lookup in flight has settled or is parked in the
  // carrier, landing the answers, so that the lookups of what follows may go
  // out while parked ones wait. Throws as Add does. A parked lookup settles
  // later, through Add, FinishPage or Finish, in its own place, and its
  // failure still fails the call, the earliest in the order added winning.
  void FinishPage();

  // Waits for every lookup in flight. Throws as Add does; on return or throw
  // nothing is in flight.
  void Finish();

  // Since construction: lookups that settled with id 0, lookups that failed
  // (to start, or settled with a failure), and the most in flight at once.
  struct Counts {
    size_t zeroIds = 0;
    size_t failures = 0;
    size_t maxInFlight = 0;
  };
  const Counts& counts() const { return m_counts; }

 private:
  struct Pending {
    uint64_t ticket;
    Land land;
    bool settled;
    int id;
    std::exception_ptr failure;
  };

  // Waits for the carrier once and takes in what settled.
  void AwaitOnce(bool parkedMayWait = false);
  // Lands every settled answer, or throws the earliest failure once all have
  // settled.
  void LandSettled();
  [[noreturn]] void ThrowEarliestFailure();

  LookupCarrier& m_carrier;
  const Start m_start;
  const Limit m_limit;
  uint64_t m_nextTicket = 0;
  size_t m_inFlight = 0;
  bool m_failed = false;
  std::vector<Pending> m_pending;  // started and not landed, in the order added
  std::vector<SettledLookup> m_settled;
  Counts m_counts;
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_OVERLAPPEDLOOKUPS_H_
