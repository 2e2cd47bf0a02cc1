// How many index codes one lookup carries. A web API that takes a list of
// codes in sysCodes, separated by commas, answers up to a page of cameras per
// exchange; one that does not reads the whole text as one code. Pure rules on
// what they are told, with no clock of their own; used by one thread.
#ifndef VESTRA_CATALOGUE_CODELISTS_H_
#define VESTRA_CATALOGUE_CODELISTS_H_

#include <chrono>
#include <cstddef>
#include <string>

namespace vestra {

// Codes per lookup at most.
constexpr size_t kMostCodesPerLookup = 100;
// Probes of whether the site takes lists per Login at most.
constexpr int kMostListProbes = 3;
// A silent list lowers the size to this part of its length at once.
constexpr size_t kSilentListCut = 8;

// What an adapter object has learnt of its site's web API since its last
// Login, as it keeps the keys accepted.
struct SiteLists {
  enum class Site { kUnsure, kTakesLists, kSingleCodes };
  Site site = Site::kUnsure;
  int probes = 0;  // sent since the Login
};

// The rules of one catalogue call:
//  - Listable: only a code that is not empty and holds no comma goes in a
//    list; any other goes alone.
//  - Probe: with auto, while the site is unsure and fewer than
//    kMostListProbes probes went since the Login, the first lookup that can
//    carry two listable codes carries just two, alone on the wire; an entry
//    naming each says the site takes lists (size kMostCodesPerLookup). Any
//    other answer asks the codes no entry named alone (ProbeAskedAlone), and
//    their answers decide: each named by an entry of its own says the site
//    does not take lists, until the next Login; one without a camera leaves
//    the probe unsaid, unless the probe's entry named the other code, which
//    says the site takes lists; unsaid, the site stays unsure, to be probed
//    again with other codes. A refusal of pace leaves it unsure, to be probed
//    again once its wait is over.
//  - Refused as a list: a list answered with anything but entries, no entry
//    or a refusal of pace (too large: 400, 413, 414, 431, an error code; or
//    refused in a way that lookups of single codes must judge) sets the
//    size to at most half that list's length, but never below the longest
//    list answered in the call; a list no longer than one answered says
//    nothing of the size (a code of it is the cause): only it is split.
//  - Silent: a list silent past the idle bound, which costs that bound where
//    a refusal costs a round trip, sets the size to at most an eighth of its
//    length (kSilentListCut) at once, never below the longest list answered;
//    a list no longer than one answered is silent on its own account.
//  - Answered: a list answered with entries or none shows the server takes
//    its length: a size lowered by refusals grows back to it.
//  - Page cut: a reply serving fewer entries than the codes asked, while its
//    total says there are more or the codes it left out are then named by
//    another page, sets the size to the entries served, for the rest of the
//    call, whatever lists are answered later.
class CodeLists {
 public:
  using Clock = std::chrono::steady_clock;

  // codesPerLookup: 0 for auto, else 1..kMostCodesPerLookup.
  CodeLists(size_t codesPerLookup, SiteLists memory);

  static bool Listable(const std::string& code);

  // Codes a lookup carries at most now: 1 unless lists are taken.
  size_t Size() const;
  // Whether a probe should go out when two listable codes are at hand.
  bool ProbeWanted(Clock::time_point now) const;
  // A probe is out and its answer awaited.
  bool Probing() const { return m_probing; }

  void ProbeSent();
  void ProbeTaken();
  void ProbeNotTaken();
  // Refused for pace: probed again (probes left) from probeAgainAt on.
  void ProbeRefusedForPace(Clock::time_point probeAgainAt);
  // Ended with nothing to judge (it could not be sent, or the call failed):
  // the site stays unsure.
  void ProbeLost() { m_probing = false; }
  // Answered otherwise: its codes that no entry named, witnesses of them,
  // go alone; otherNamed: an entry named the probe's other code. The probe
  // stays out until each witness's answer is told.
  void ProbeAskedAlone(size_t witnesses, bool otherNamed);
  // A witness's answer: known, an entry of its own named it with an id.
  void WitnessAnswered(bool known);

  void RefusedAsList(size_t codes);
  void Silent(size_t codes);
  void Answered(size_t codes);
  void PageCut(size_t served);

  // What the adapter object keeps until its next Login.
  const SiteLists& Memory() const { return m_memory; }

 private:
  const size_t m_setting;
  SiteLists m_memory;
  size_t m_size;
  size_t m_page;                // entries the server serves per page at most
  size_t m_longestAnswered = 0;  // the longest list answered in the call
  bool m_probing = false;
  size_t m_witnesses = 0;       // the probe's codes asked alone, not yet answered
  bool m_otherNamed = false;
  bool m_witnessUnknown = false;
  Clock::time_point m_probeAgainAt;
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_CODELISTS_H_
