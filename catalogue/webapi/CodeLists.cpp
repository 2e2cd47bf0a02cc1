#include "catalogue/webapi/CodeLists.h"

#include <algorithm>

namespace vestra {

CodeLists::CodeLists(size_t codesPerLookup, SiteLists memory)
    : m_setting(std::min(codesPerLookup, kMostCodesPerLookup)),
      m_memory(memory),
      m_size(m_setting == 0 ? kMostCodesPerLookup : m_setting),
      m_page(m_size) {}

bool CodeLists::Listable(const std::string& code) { return !code.empty() && code.find(',') == std::string::npos; }

size_t CodeLists::Size() const {
  if (m_setting == 0 && m_memory.site != SiteLists::Site::kTakesLists) return 1;
  return std::min(m_size, m_page);
}

bool CodeLists::ProbeWanted(Clock::time_point now) const {
  return m_setting == 0 && m_memory.site == SiteLists::Site::kUnsure && m_memory.probes < kMostListProbes &&
         !m_probing && now >= m_probeAgainAt;
}

void CodeLists::ProbeSent() {
  m_probing = true;
  ++m_memory.probes;
}

void CodeLists::ProbeTaken() {
  m_probing = false;
  m_memory.site = SiteLists::Site::kTakesLists;
}

void CodeLists::ProbeNotTaken() {
  m_probing = false;
  m_memory.site = SiteLists::Site::kSingleCodes;
}

void CodeLists::ProbeRefusedForPace(Clock::time_point probeAgainAt) {
  m_probing = false;
  m_probeAgainAt = probeAgainAt;
}

void CodeLists::ProbeAskedAlone(size_t witnesses, bool otherNamed) {
  m_witnesses = witnesses;
  m_otherNamed = otherNamed;
  m_witnessUnknown = false;
  if (witnesses == 0) ProbeNotTaken();
}

void CodeLists::WitnessAnswered(bool known) {
  if (!m_probing || m_witnesses == 0) return;
  m_witnessUnknown = m_witnessUnknown || !known;
  if (--m_witnesses > 0) return;
  if (!m_witnessUnknown) {
    // The server knows each code the probe's answer left out.
    ProbeNotTaken();
  } else if (m_otherNamed) {
    // The code left out has no camera, and the entry naming the other one
    // read it out of the list.
    ProbeTaken();
  } else {
    // A camera unknown says nothing of lists: probed again, other codes.
    m_probing = false;
  }
}

// A refused list says only that its own length is too long, and not even
// that when a list as long was answered: the refusals of longer lists still
// on the wire halve nothing further.
void CodeLists::RefusedAsList(size_t codes) {
  if (codes <= m_longestAnswered) return;
  m_size = std::max<size_t>(std::min(m_size, std::max(codes / 2, m_longestAnswered)), 1);
}

void CodeLists::Silent(size_t codes) {
  if (codes <= m_longestAnswered) return;
  m_size = std::max<size_t>(std::min(m_size, std::max(codes / kSilentListCut, m_longestAnswered)), 1);
}

void CodeLists::Answered(size_t codes) {
  m_longestAnswered = std::max(m_longestAnswered, codes);
  m_size = std::max(m_size, std::min(codes, m_setting == 0 ? kMostCodesPerLookup : m_setting));
}

void CodeLists::PageCut(size_t served) { m_page = std::max<size_t>(std::min(m_page, served), 1); }

}  // namespace vestra
