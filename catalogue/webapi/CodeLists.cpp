#include "catalogue/webapi/CodeLists.h"

#include <algorithm>

namespace vestra {

CodeLists::CodeLists(size_t codesPerLookup, SiteLists memory)
    : m_setting(std::min(codesPerLookup, kMostCodesPerLookup)),
      m_memory(memory),
      m_size(m_setting == 0 ? kMostCodesPerLookup : m_setting) {}

bool CodeLists::Listable(const std::string& code) { return !code.empty() && code.find(',') == std::string::npos; }

size_t CodeLists::Size() const {
  if (m_setting == 0 && m_memory.site != SiteLists::Site::kTakesLists) return 1;
  return m_size;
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

// A refused list says only that its own length is too long: the refusals of
// longer lists still on the wire halve nothing further.
void CodeLists::RefusedAsList(size_t codes) { m_size = std::max<size_t>(std::min(m_size, codes / 2), 1); }

void CodeLists::PageCut(size_t served) { m_size = std::max<size_t>(std::min(m_size, served), 1); }

}  // namespace vestra
