/*
 * Window arithmetic kept in a double, so fractional growth builds up between answers; Size()
 * truncates it.
 */
#include "catalogue/LookupWindow.h"

#include <algorithm>

namespace vestra {

LookupWindow::LookupWindow() = default;

LookupWindow LookupWindow::Fixed(size_t size) {
  LookupWindow window;
  window.m_adapts = false;
  window.m_size = static_cast<double>(std::clamp(size, kSmallest, kLargest));
  return window;
}

void LookupWindow::OnAnswer(std::chrono::microseconds latency) {
  if (!m_adapts) return;
  ++m_sinceShrink;
  m_baseline = std::min(m_baseline, latency);
  if (latency > 2 * m_baseline + kLatencySlack) {
    Shrink(kQueueingFactor);
    return;
  }
  // At size 8 each quick answer adds 0.125, so eight answers lift Size() from 8 to 9.
  m_size = std::min(m_size + 1 / m_size, static_cast<double>(kLargest));
}

void LookupWindow::OnRefusal() {
  if (!m_adapts) return;
  ++m_sinceShrink;
  Shrink(0.5);
}

void LookupWindow::Shrink(double factor) {
  // The first cut always passes, since m_shrunkFrom starts at 0; after a cut from 10, ten more
  // outcomes must come first.
  if (m_sinceShrink < m_shrunkFrom) return;
  m_shrunkFrom = m_size;
  m_size = std::max(m_size * factor, static_cast<double>(kSmallest));
  m_sinceShrink = 0;
}

}  // namespace vestra
