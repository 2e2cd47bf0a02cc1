// How many lookups of one catalogue call go to the web API at once: a window
// that finds the server's pace, or a fixed number. Pure arithmetic on what it
// is told, no clock of its own; used by one thread.
#ifndef VESTRA_CATALOGUE_LOOKUPWINDOW_H_
#define VESTRA_CATALOGUE_LOOKUPWINDOW_H_

#include <chrono>
#include <cstddef>

namespace vestra {

class LookupWindow {
 public:
  static constexpr size_t kSmallest = 1;
  static constexpr size_t kLargest = 64;
  static constexpr size_t kFirst = 8;

  // Adapting: starts at kFirst and stays within kSmallest..kLargest.
  //  - An answer whose latency stays near the baseline (the least latency
  //    answered so far: at most twice it plus kLatencySlack) grows the window
  //    by one per window's worth of answers (additive increase).
  //  - A refusal or a broken exchange halves it; an answer whose latency has
  //    climbed past that (the server queueing) shrinks it to kQueueingFactor
  //    of its size. The window shrinks at most once per window's worth of
  //    outcomes, so that the outcomes of lookups sent before a cut do not cut
  //    it again (once per window it had before the cut).
  LookupWindow();
  // Fixed at size (clamped to kSmallest..kLargest): outcomes change nothing.
  static LookupWindow Fixed(size_t size);

  // Lookups that may be on the wire at once.
  size_t Size() const { return static_cast<size_t>(m_size); }
  bool Adapts() const { return m_adapts; }

  // A lookup answered (any status but a refusal) after latency on the wire.
  void OnAnswer(std::chrono::microseconds latency);
  // A lookup refused (asked to come back later) or whose exchange broke.
  void OnRefusal();

  static constexpr std::chrono::microseconds kLatencySlack{1000};
  static constexpr double kQueueingFactor = 0.8;

 private:
  void Shrink(double factor);

  bool m_adapts = true;
  double m_size = kFirst;
  std::chrono::microseconds m_baseline = std::chrono::microseconds::max();
  // Outcomes since the window last shrank, and its size before that: the
  // lookups then on the wire all settle before it may shrink again.
  double m_sinceShrink = 0;
  double m_shrunkFrom = 0;
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_LOOKUPWINDOW_H_
