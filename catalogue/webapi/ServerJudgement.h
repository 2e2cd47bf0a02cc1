// One catalogue call's view of the web API, built from the verdicts of its
// exchanges (LookupReply.h). Told each verdict, it answers what becomes of
// that lookup; asked, it says what may go out next. It keeps no lookup,
// sends nothing and calls nothing back. Used by one thread.
//
// States and what moves between them:
//
//   kUnsure     Nothing yet says the server serves this client. A refusal of
//               the client (401, 403), a 200 with an error code and an answer
//               no web API gives (a redirect, 404, 500, a 200 that is no JSON
//               object) are held as a sample. While a sample is held, lookups
//               not yet sent wait (Sampling) but for a few picked spread over
//               the cameras known (PicksWanted); once kSampleSize are held and
//               kSpreadPicks picked, or nothing is left to pick, the sample
//               is judged (Judge):
//                 every one not the web API, kSampleSize at least -> kNotWebApi
//                 every one the same error code                   -> kRefusesClient
//                 every one 401/403: asked again after kConfirmPause (kConfirm);
//                   refused again                                 -> kRefusesClient
//                 anything else (too few not the web API, mixed)  -> kServing,
//                   the held lookups answering 0.
//               An answer of the web API's (an entry, no entry, another
//               status)                                           -> kServing.
//   kServing    The server answers. A refusal of pace (429, 502, 503, 504, a
//               connection refused) is tried again, spending the lookup's
//               tries and the call's budget; past them, it awaits the
//               server's next answer (Flapping, below); a 401/403 of a lookup sent before
//               the server first answered is asked again once, spending
//               nothing; any other 401/403 is that camera's 0.
//   kDown       refusals of pace or refused connections in a row, as many as
//               the window (kOutageRun at least), with no answer between
//               (entered again only after kAnswersBetweenOutages answers since
//               the last outage ended, twice as many after each outage that its
//               first probe ended, so that a server refusing most of our pace,
//               or a rate limiter's bursts, is not taken for one restarting): nothing goes out but
//               one probe after a pause that grows from kFirstPause to
//               kLongestPause (or the server's Retry-After), never past
//               the outage bound's end; the lookups
//               caught in it spend neither tries nor budget. An answer      -> kServing.
//               Refused for longer than the outage bound, counted from the
//               first refusal of the run                          -> the call fails.
//   kRefusesClient, kNotWebApi: final; the call fails with Failure().
//
// Lists: an exchange carrying several cameras (a list) that fails as a list
// may (refused as too long or to be judged alone: an error code, a status
// other than 200 and a refusal of pace; broken on a fresh connection; silent)
// is the list's failure, not the server's: its cameras go out again in
// halves (kSplit), each on its own, down to single codes; how the call's list
// size follows (a refusal, a silence, or a code of the list the server
// refuses) is CodeLists.h's to say. When nothing has been answered since
// the list went out, its last camera also goes alone at once
// (kSplitWithWitness), so that a single code, which alone judges the server,
// tells a list the server will not carry from a server that carries nothing.
// A refusal of pace of a list while the last single code was refused too,
// and any list's failure while the server is down, is the server's, as a
// single code's.
//
// A camera: a lookup of one code that failed on every try (broken, silent)
// while the server answered a lookup since its first try (AnsweredSince) is
// that camera's failure alone, not the server's: the client settles it 0,
// counted in the share of cameras without the server's id, and its silence
// is forgotten (FailedAlone).
//
// Flapping: a lookup refused for pace (kRetry) past its tries, the call's
// retry budget or its bound met the server's passing state, not its own
// failure: it awaits the server's next answer (AwaitsAnswer), while its first
// such wait began within the outage bound. Each answer (any reply but a
// refusal of pace) frees one such lookup, oldest first, paying its retry
// from the budget; its tries and bound begin anew. With nothing else on the
// wire or to go, the oldest goes again after kLongestPause, as a probe
// would. So the budget bounds the traffic, never the ids: a server refusing
// in bursts or flapping costs no camera its id. A lookup no answer frees
// within the outage bound (AwaitEnds) is refused to the end: 0 without the
// server's answer, counted in the share of such cameras.
//
// A TLS failure (LookupReply::kTlsFailure) fails the call at once, in any
// state, with the reply's message: no retry mends a certificate, a key or a
// port that speaks another protocol.
//
// Silence: two exchanges of different lookups in a row that pass a time bound
// with nothing received, no reply between them and none within the silence
// bound (the idle bound) before, fail the call; so do lookups of different
// cameras silent in a row with no reply between, as many as the window
// (kOutageRun at least), as a hung server leaves what was on the wire: it is
// judged in about one idle bound, with the bound named. One lookup silent
// twice is that lookup's failure alone. A lookup silent while the server
// replied to one sent after it was passed over: that silence, and every
// later one of the same lookup, is its camera's alone (SilentAlone) and
// counts toward none of the above. So cameras never answered, however many,
// whose lookups time out together once the others are answered, fail
// themselves (FailedAlone), not the call as a silent server. An exchange
// silent while the server replied to others may have been queued behind
// them (kRetryQueued): nothing goes out for the silence bound (DrainEnds),
// while the server works off the requests given up, and exchanges sent
// before then never count as the server's silence.
#ifndef VESTRA_CATALOGUE_SERVERJUDGEMENT_H_
#define VESTRA_CATALOGUE_SERVERJUDGEMENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/webapi/LookupReply.h"

namespace vestra {

class ServerJudgement {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kSampleSize = 8;
  static constexpr size_t kSpreadPicks = 4;
  static constexpr size_t kConfirmations = 4;
  static constexpr std::chrono::milliseconds kConfirmPause{1000};
  static constexpr int kOutageRun = 4;
  static constexpr size_t kAnswersBetweenOutages = 32;
  static constexpr size_t kMostAnswersBetweenOutages = 4096;
  static constexpr std::chrono::milliseconds kFirstPause{20};
  static constexpr std::chrono::milliseconds kLongestPause{2000};
  static constexpr std::chrono::seconds kDefaultOutageBound{60};

  enum class State { kUnsure, kServing, kDown, kRefusesClient, kNotWebApi };

  // What becomes of the lookup whose exchange was told.
  enum class Step {
    kSettle,            // settles as read: its id, or the server's 0
    kSettleUnanswered,  // settles 0 with no answer of the server's for it
    kRetry,             // out again after its wait, spending a try and the budget
    kRetryFresh,        // out again at once on a fresh connection (a stray's or a broken exchange)
    kRetryQueued,       // silent while the server replied to others: out again after DrainEnds, spending no try
    kWaitOutage,        // caught in an outage: out again once it ends, spending nothing
    kAskAgain,          // out again at once, spending nothing
    kHold,              // held as a sample until Judge
    kFailLookup,        // fails with its exchange's error
    kFailCall,          // the call fails with Failure()
    kSplit,             // a list's own failure: its cameras go out again in halves
    kSplitWithWitness,  // kSplit, with its last camera alone at once
  };

  // What an exchange was, besides its verdict.
  struct Exchange {
    uint64_t ticket = 0;
    Clock::time_point sent;          // this try went out
    bool connectionReused = false;
    bool reached = false;            // the server had accepted a connection of the call before
    bool mayBeStray = false;         // an answer naming none, on a kept-alive connection of a server that names them
    bool askedAgain = false;         // the lookup has been asked again once already
    std::chrono::milliseconds wait{0};  // kRefusedPace: the wait the server asked for, or the backoff
    size_t window = 1;                  // lookups the window lets on the wire
    size_t cameras = 1;                 // cameras it carried: more than one, a list
  };

  explicit ServerJudgement(std::chrono::seconds outageBound = kDefaultOutageBound,
                           std::chrono::seconds silenceBound = std::chrono::seconds(30))
      : m_outageBound(outageBound), m_silenceBound(silenceBound) {}

  Step Tell(const LookupReply& reply, const Exchange& exchange, Clock::time_point now);

  State state() const;

  // Sampling: lookups not yet sent wait, but for the picks.
  bool Sampling() const { return m_final == State::kUnsure && !m_served && !m_samples.empty(); }
  // Lookups to pick and send now, spread over those waiting, with onTheWire
  // exchanges still to come.
  size_t PicksWanted(size_t onTheWire) const;
  void Picked(size_t count) { m_picks += count; }

  // The held sample judged, once nothing of it is on the wire; morePicks:
  // whether lookups are left to pick.
  enum class Judged { kWait, kServe, kConfirm, kRefusesClient, kNotWebApi };
  Judged Judge(size_t onTheWire, bool morePicks);

  // After an exchange queued at the server: nothing goes out before
  // DrainEnds(), so that the server can work off the requests given up.
  Clock::time_point DrainEnds() const { return m_drainEnds; }

  // Whether the server answered a lookup after then: a lookup first sent
  // then that failed on every try (broken, silent) is its camera's failure
  // alone, not the server's.
  bool AnsweredSince(Clock::time_point then) const { return m_lastAnswer > then; }
  // The lookup of ticket failed alone: its silence was its own, none of the
  // server's.
  void FailedAlone(uint64_t ticket) {
    if (m_lastSilentTicket == ticket) m_lastWasSilent = false;
    m_silentAlone.erase(ticket);
  }

  // Flapping: whether a lookup refused past its tries, the budget or its
  // bound, first so at firstOutOfTries, awaits the server's next answer.
  // False: it is refused to the end.
  bool AwaitsAnswer(Clock::time_point firstOutOfTries, Clock::time_point now) const {
    return now < AwaitEnds(firstOutOfTries);
  }
  // When a lookup first out of tries then is refused to the end, if no
  // answer has freed it.
  Clock::time_point AwaitEnds(Clock::time_point firstOutOfTries) const { return firstOutOfTries + m_outageBound; }

  // Down: nothing but one probe goes out, not before PauseEnds().
  bool Down() const { return m_down; }
  Clock::time_point PauseEnds() const { return m_pauseEnds; }

  // The call's failure once kFailCall was answered or a final state reached.
  const std::string& Failure() const { return m_failure; }
  // The sample that decided kRefusesClient or kNotWebApi: its last refusal.
  const LookupReply& Decisive() const { return m_decisive; }

 private:
  // A reply other than a refusal of pace came to a lookup sent then: an
  // outage is over.
  void Answered(Clock::time_point sent);
  // The server serves the client: the sample, if any, is over.
  void Serve(Clock::time_point now);
  Step Hold(const LookupReply& reply);
  Step Refused(const LookupReply& reply, const Exchange& exchange, Clock::time_point now);
  // A list's failure as a list may fail (kSplit, kSplitWithWitness); none
  // when the outcome is judged as a single code's.
  std::optional<Step> ListFailed(const LookupReply& reply, const Exchange& exchange, Clock::time_point now);
  void Silent(const Exchange& exchange);
  // Whether a silent exchange is its lookup's failure alone: the server
  // replied to an exchange sent after it (a single code's lookup passed over
  // once is so for the rest of its tries).
  bool SilentAlone(const Exchange& exchange);
  // A reply of any kind came to exchange.
  void Replied(const Exchange& exchange, Clock::time_point now);
  // A pause's end, at the latest when the outage bound ends.
  Clock::time_point PauseUntil(Clock::time_point end) const;

  std::chrono::seconds m_outageBound;
  std::chrono::seconds m_silenceBound;
  State m_final = State::kUnsure;  // kRefusesClient or kNotWebApi once decided
  bool m_served = false;
  bool m_down = false;
  Clock::time_point m_downSince;
  std::vector<LookupReply> m_samples;
  size_t m_picks = 0;
  bool m_confirming = false;
  LookupReply m_decisive;
  Clock::time_point m_firstServed = Clock::time_point::max();
  // The outage.
  int m_refusalsInARow = 0;
  Clock::time_point m_runStarted;
  size_t m_answersSinceOutage = kAnswersBetweenOutages;
  size_t m_answersBetween = kAnswersBetweenOutages;
  std::chrono::milliseconds m_pause{0};
  Clock::time_point m_pauseEnds;
  long m_lastRefusalStatus = 0;  // 0: a connection refused
  // Silence.
  Clock::time_point m_lastReply;  // the last reply of any kind
  bool m_lastWasSilent = false;
  size_t m_silentRun = 0;  // single lookups of different cameras silent in a row, no reply between
  bool m_lastSilentAfterTheDrain = true;
  Clock::time_point m_drainEnds;
  uint64_t m_lastSilentTicket = 0;
  Clock::time_point m_lastRepliedSent;  // the latest sending of an exchange replied to
  std::unordered_set<uint64_t> m_silentAlone;  // lookups whose silence was shown their own, until settled
  // Lists.
  Clock::time_point m_lastAnswer;   // the last reply other than a refusal of pace
  Clock::time_point m_lastWitness;  // the last single code sent for a failed list
  bool m_singleRefused = false;     // the last single code's reply was a refusal of pace
  std::string m_failure;
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_SERVERJUDGEMENT_H_
