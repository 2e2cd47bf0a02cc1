#include "catalogue/webapi/LookupWindow.h"

#include <algorithm>

namespace vestra {

namespace {

constexpr double kSlackMicros = static_cast<double>(LookupWindow::kLatencySlack.count());

}  // namespace

LookupWindow::LookupWindow() = default;

LookupWindow LookupWindow::Fixed(size_t size) {
  LookupWindow window;
  window.m_adapts = false;
  window.m_fastStart = false;
  window.m_size = static_cast<double>(std::clamp(size, kSmallest, kLargest));
  return window;
}

void LookupWindow::OnAnswer(std::chrono::microseconds latency, Connection connection) {
  if (!m_adapts) return;
  ++m_sinceHalved;
  if (m_draining > 0) {
    --m_draining;
    return;
  }
  m_size = std::min(m_size + (m_fastStart ? 1.0 : 1.0 / m_size), static_cast<double>(kLargest));
  if (connection == Connection::kNew) return;
  m_roundSum += static_cast<double>(latency.count());
  if (++m_roundAnswers >= m_roundLength) {
    EndRound(m_roundSum / static_cast<double>(m_roundAnswers), static_cast<double>(m_roundLength));
  }
}

void LookupWindow::OnRefusal() {
  if (!m_adapts) return;
  ++m_sinceHalved;
  m_fastStart = false;
  // Refusals say the window is too large whatever latency says.
  m_check.pending = false;
  m_roundsOver = 0;
  if (m_sinceHalved < m_halvedFrom) return;
  m_halvedFrom = m_size;
  m_size = std::max(m_size * 0.5, static_cast<double>(kSmallest));
  m_sinceHalved = 0;
}

void LookupWindow::OnSlowAnswer(std::chrono::microseconds latency, std::chrono::microseconds most) {
  if (!m_adapts || latency <= most) return;
  m_fastStart = false;
  m_check.pending = false;
  m_roundsOver = 0;
  if (m_sinceHalved < m_halvedFrom) return;
  m_halvedFrom = m_size;
  const double share = static_cast<double>(most.count()) / static_cast<double>(latency.count());
  m_size = std::max(m_size * std::min(share, 0.5), static_cast<double>(kSmallest));
  m_sinceHalved = 0;
}

void LookupWindow::OnQueuedPastTheBound() {
  if (!m_adapts) return;
  m_fastStart = false;
  m_check.pending = false;
  m_roundsOver = 0;
  m_halvedFrom = m_size;
  m_size = static_cast<double>(kSmallest);
  m_sinceHalved = 0;
}

void LookupWindow::StartRound() {
  m_roundSum = 0;
  m_roundAnswers = 0;
  m_roundLength = Size();
}

void LookupWindow::EndRound(double mean, double measuredAt) {
  StartRound();
  if (m_baseline < 0) {
    m_baseline = mean;
    return;
  }
  if (m_check.pending && CutUndone(mean, measuredAt)) return;
  if (mean <= kQueueingRatio * m_baseline + kSlackMicros) {
    m_roundsOver = 0;
    m_baseline = std::min(m_baseline, mean);
    return;
  }
  if (++m_roundsOver < kQueueingRounds) return;
  m_roundsOver = 0;
  m_fastStart = false;
  const double factor = std::clamp(kQueueingRatio * m_baseline / mean, 0.5, kMostQueueingCut);
  m_check = Check{true, mean, measuredAt, m_size};
  // The lookups on the wire went out at the old size: the round that checks
  // the cut starts once they have answered. The cut applies to the size the
  // latency was measured at (in the fast start the window has grown since).
  m_draining = Size();
  m_size = std::max(std::min(m_size, measuredAt * factor), static_cast<double>(kSmallest));
  m_roundLength = Size();
}

bool LookupWindow::CutUndone(double mean, double measuredAt) {
  const Check check = m_check;
  m_check.pending = false;
  // At a queueing server latency is in proportion to the window, and the
  // cut keeps its pace (lookups answered per unit of time). A cut that lost
  // more than a little of the pace was no remedy for queueing.
  const double factor = std::min(measuredAt / check.measuredAt, 1.0);
  const double expected = factor * check.latency;
  const bool stayed = mean > expected / kLeastPaceKept;
  const bool passed = expected > kQueueingRatio * m_baseline + kSlackMicros &&
                      mean < (m_baseline + expected) / 2;
  if (!stayed && !passed) return false;
  if (stayed) m_baseline = mean;
  m_size = std::max(m_size, check.sizeBefore);
  m_roundsOver = 0;
  m_roundLength = Size();
  return true;
}

}  // namespace vestra
