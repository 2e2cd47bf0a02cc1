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
  //  - Growth: while the fast start lasts, every answer adds one (the window
  //    doubles per window's worth of answers); after it, one per window's
  //    worth of answers. The fast start ends at the first refusal, broken
  //    exchange or queueing.
  //  - A refusal or a broken exchange halves the window, at most once per
  //    window's worth of outcomes (those of lookups sent before a cut do not
  //    cut it again).
  //  - Queueing: answers are taken a round (a window's worth) at a time,
  //    only those that came on a kept-alive connection: an answer on a new
  //    connection waited for the connect as well, and the call's first
  //    answers all do, so they would set the baseline too high. The
  //    baseline is the least mean latency of a round so far. Two rounds in a
  //    row whose mean passes kQueueingRatio times the baseline plus
  //    kLatencySlack say the server queues: the window shrinks to between
  //    half and kMostQueueingCut of the size the round began at, the more
  //    the higher the latency. A single slow round (a client that stalls,
  //    noise) does nothing.
  //  - The cut is then checked by the first round measured wholly after it,
  //    once the lookups sent before it have answered: at a queueing server
  //    latency falls in proportion to the window, so the pace (window over
  //    latency) stays. A cut that keeps less than kLeastPaceKept of the pace
  //    was no remedy (the server's or the client's pace moved, whatever the
  //    window, or latency grows with the window far less than in
  //    proportion): the latency after it becomes the baseline. Latency that
  //    falls far below what the cut explains (a passing stall) leaves the
  //    baseline. Either way the cut is undone.
  LookupWindow();
  // Fixed at size (clamped to kSmallest..kLargest): outcomes change nothing.
  static LookupWindow Fixed(size_t size);

  // Lookups that may be on the wire at once.
  size_t Size() const { return static_cast<size_t>(m_size); }
  bool Adapts() const { return m_adapts; }
  // Whether the window still grows by one per answer.
  bool FastStart() const { return m_fastStart; }

  enum class Connection { kNew, kReused };
  // A lookup answered (any status but a refusal) after latency on the wire,
  // on a connection opened for it or kept alive from an earlier lookup.
  void OnAnswer(std::chrono::microseconds latency, Connection connection);
  // A lookup refused (asked to come back later) or whose exchange broke.
  void OnRefusal();
  // An answer (told to OnAnswer too) slower than most, a share of the time a
  // lookup may wait for a byte: the server queues what the window sends, and
  // latency must shrink before an exchange passes that bound. The window
  // shrinks to at least half, in proportion to most over latency, at most
  // once per window's worth of outcomes; the fast start ends.
  void OnSlowAnswer(std::chrono::microseconds latency, std::chrono::microseconds most);
  // An exchange passed the time a lookup may wait for a byte, queued at the
  // server behind the window's others: the window starts again from
  // kSmallest, without the fast start.
  void OnQueuedPastTheBound();

  static constexpr double kQueueingRatio = 1.5;
  static constexpr std::chrono::microseconds kLatencySlack{1000};
  static constexpr double kMostQueueingCut = 0.8;
  static constexpr double kLeastPaceKept = 0.85;
  // Rounds in a row over the threshold that say the server queues.
  static constexpr int kQueueingRounds = 2;

 private:
  // A cut for queueing, waiting for the round that checks it.
  struct Check {
    bool pending = false;
    double latency = 0;  // the mean that made the cut, in microseconds
    double measuredAt = 0;  // the window's size when that round began
    double sizeBefore = 0;
  };

  // A round of answers whose mean latency was mean (microseconds), begun at
  // size measuredAt.
  void EndRound(double mean, double measuredAt);
  void StartRound();
  bool CutUndone(double mean, double measuredAt);

  bool m_adapts = true;
  double m_size = kFirst;
  bool m_fastStart = true;
  // Outcomes since a refusal last halved the window, and its size before
  // that: the lookups then on the wire all settle before it may halve again.
  double m_sinceHalved = 0;
  double m_halvedFrom = 0;
  // The round being measured (latencies in microseconds).
  double m_roundSum = 0;
  size_t m_roundAnswers = 0;
  size_t m_roundLength = kFirst;
  // Answers of lookups sent before a cut for queueing: not measured.
  size_t m_draining = 0;
  double m_baseline = -1;  // none yet
  int m_roundsOver = 0;
  Check m_check;
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_LOOKUPWINDOW_H_
