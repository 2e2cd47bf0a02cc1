#include "catalogue/webapi/ServerJudgement.h"

#include <algorithm>

namespace vestra {

namespace {

using Verdict = LookupReply::Verdict;

std::string Seconds(std::chrono::steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

}  // namespace

ServerJudgement::State ServerJudgement::state() const {
  if (m_final != State::kUnsure) return m_final;
  if (m_down) return State::kDown;
  return m_served ? State::kServing : State::kUnsure;
}

ServerJudgement::Step ServerJudgement::Tell(const LookupReply& reply, const Exchange& exchange,
                                            Clock::time_point now) {
  if (exchange.cameras > 1 && !m_down) {
    if (const std::optional<Step> step = ListFailed(reply, exchange, now)) return *step;
  }
  switch (reply.verdict) {
    case Verdict::kSilent: {
      // A lookup the server passed over, and every later silence of it, is
      // no silence of the server's: it counts toward none, and the server's
      // silence is judged on the lookups it may have left unanswered.
      if (!SilentAlone(exchange)) {
        // Silent exchanges of a server that replied within the bound, or
        // that went out before the server could have worked off the
        // requests given up earlier, are queued behind others, not a server
        // gone quiet.
        const bool afterTheDrain = exchange.sent >= m_drainEnds;
        if (!m_lastWasSilent || m_lastSilentTicket != exchange.ticket) ++m_silentRun;
        // Lookups of different cameras silent in a row, as many as the
        // window (kOutageRun at least), with no reply between nor within the
        // silence bound before: what the window had on the wire, none of it
        // answered, as a hung server leaves it. A server working off a queue
        // replies meanwhile.
        const bool windowSilent = m_silentRun >= std::max<size_t>(kOutageRun, exchange.window) &&
                                  now - m_lastReply >= m_silenceBound;
        if (windowSilent || (m_lastWasSilent && m_lastSilentTicket != exchange.ticket && m_lastSilentAfterTheDrain &&
                             afterTheDrain && now - m_lastReply >= m_silenceBound)) {
          m_failure = "the web API has stopped answering: " + std::to_string(m_silentRun) +
                      " lookups in a row received nothing within the idle bound of " + Seconds(m_silenceBound);
          return Step::kFailCall;
        }
        Silent(exchange);
      }
      if (m_lastReply <= exchange.sent) return Step::kRetryFresh;
      // The server replied to others while this one waited: it may have
      // queued it, and go on serving the requests given up. Nothing goes out
      // until it can have worked them off.
      m_drainEnds = std::max(m_drainEnds, now + m_silenceBound);
      return Step::kRetryQueued;
    }
    case Verdict::kBroken:
      return Step::kRetryFresh;
    case Verdict::kUnreachable:
      return Step::kFailLookup;
    case Verdict::kTlsFailure:
      // Where the web API is, or how it is trusted, is wrong for every lookup.
      m_failure = reply.message;
      return Step::kFailCall;
    case Verdict::kConnectionRefused:
      // Before the server ever took a connection of the call, nothing listens.
      return exchange.reached ? Refused(reply, exchange, now) : Step::kFailLookup;
    case Verdict::kRefusedPace:
      Replied(exchange, now);
      if (exchange.cameras == 1) m_singleRefused = true;
      return Refused(reply, exchange, now);
    default:
      break;
  }
  Replied(exchange, now);
  m_lastAnswer = now;
  if (exchange.cameras == 1) m_singleRefused = false;
  Answered(exchange.sent);
  switch (reply.verdict) {
    case Verdict::kRefusedClient:
      if (!m_served) return Hold(reply);
      // Refused before the server first answered: a gateway's burst limit or
      // a passing state; asked once more.
      return exchange.sent < m_firstServed && !exchange.askedAgain ? Step::kAskAgain : Step::kSettle;
    case Verdict::kErrorCode:
    case Verdict::kNotWebApi:
      return m_served ? Step::kSettle : Hold(reply);
    case Verdict::kNamesOthers:
      // On a kept-alive connection, another request's reply; on a fresh one,
      // the server's answer for some other camera, never this one's.
      if (exchange.connectionReused) return Step::kRetryFresh;
      Serve(now);
      return Step::kSettleUnanswered;
    default:
      if (exchange.mayBeStray) return Step::kRetryFresh;
      Serve(now);
      return Step::kSettle;
  }
}

std::optional<ServerJudgement::Step> ServerJudgement::ListFailed(const LookupReply& reply,
                                                                 const Exchange& exchange,
                                                                 Clock::time_point now) {
  switch (reply.verdict) {
    case Verdict::kErrorCode:
    case Verdict::kOtherStatus:
    case Verdict::kRefusedClient:
    case Verdict::kNotWebApi:
      // Too long a list, or a refusal that single codes must judge: the
      // server replied, which says it answers.
      Replied(exchange, now);
      m_lastAnswer = now;
      return Step::kSplit;
    case Verdict::kRefusedPace:
      Replied(exchange, now);
      // Single codes refused as well: the server refuses the call's pace.
      if (m_singleRefused) return std::nullopt;
      break;
    case Verdict::kBroken:
      // On a kept-alive connection, the connection may have been at fault.
      if (exchange.connectionReused) return std::nullopt;
      break;
    case Verdict::kSilent:
      if (!SilentAlone(exchange)) Silent(exchange);
      break;
    default:
      return std::nullopt;
  }
  // Nothing answered since the list went out: a single code tells whether
  // the server answers at all. One witness for the lists sent before it.
  if (m_lastAnswer <= exchange.sent && m_lastWitness <= exchange.sent) {
    m_lastWitness = now;
    return Step::kSplitWithWitness;
  }
  return Step::kSplit;
}

void ServerJudgement::Replied(const Exchange& exchange, Clock::time_point now) {
  m_lastWasSilent = false;
  m_silentRun = 0;
  m_lastReply = now;
  m_lastRepliedSent = std::max(m_lastRepliedSent, exchange.sent);
}

bool ServerJudgement::SilentAlone(const Exchange& exchange) {
  // The server replied to a request sent after this one: it served past
  // it, so no hang explains the silence. A list's camera keeps its ticket
  // when asked alone later, so only a single code's lookup is remembered.
  if (exchange.sent < m_lastRepliedSent) {
    if (exchange.cameras == 1) m_silentAlone.insert(exchange.ticket);
    return true;
  }
  return exchange.cameras == 1 && m_silentAlone.count(exchange.ticket) > 0;
}

void ServerJudgement::Silent(const Exchange& exchange) {
  m_lastWasSilent = true;
  m_lastSilentTicket = exchange.ticket;
  m_lastSilentAfterTheDrain = exchange.sent >= m_drainEnds;
}

void ServerJudgement::Answered(Clock::time_point sent) {
  // A reply to a lookup sent before the outage began says nothing of now.
  if (m_down && sent < m_downSince) return;
  m_refusalsInARow = 0;
  if (m_down) {
    m_down = false;
    m_answersSinceOutage = 0;
    // Answered at the first probe: refusals in bursts, as a rate limiter's,
    // not a server down. The next outage needs twice the answers before it.
    if (m_pause == kFirstPause) m_answersBetween = std::min(m_answersBetween * 2, kMostAnswersBetweenOutages);
  } else {
    ++m_answersSinceOutage;
  }
}

void ServerJudgement::Serve(Clock::time_point now) {
  if (m_served) return;
  m_served = true;
  m_firstServed = now;
  m_samples.clear();
}

ServerJudgement::Step ServerJudgement::Hold(const LookupReply& reply) {
  m_samples.push_back(reply);
  return Step::kHold;
}

ServerJudgement::Step ServerJudgement::Refused(const LookupReply& reply, const Exchange& exchange,
                                               Clock::time_point now) {
  m_lastRefusalStatus = reply.verdict == Verdict::kConnectionRefused ? 0 : reply.status;
  if (m_refusalsInARow++ == 0) m_runStarted = now;
  if (m_down) {
    if (now - m_runStarted >= m_outageBound) {
      m_failure = "the web API has refused every lookup for " + Seconds(now - m_runStarted) + " (" +
                  (m_lastRefusalStatus == 0 ? std::string("connections refused")
                                            : "HTTP " + std::to_string(m_lastRefusalStatus)) +
                  "), longer than the outage bound of " + Seconds(m_outageBound);
      return Step::kFailCall;
    }
    // Only a probe's refusal makes the pause grow: those sent before the
    // outage began come back refused together.
    if (exchange.sent >= m_downSince) m_pause = std::min(m_pause * 2, std::chrono::milliseconds(kLongestPause));
    m_pauseEnds = PauseUntil((std::max)(m_pauseEnds, now + (std::max)(m_pause, exchange.wait)));
    return Step::kWaitOutage;
  }
  // Everything the window had on the wire refused, as a server that is
  // restarting refuses it; a gateway limiting connections answers some.
  const int run = std::max(kOutageRun, static_cast<int>(exchange.window));
  if (m_refusalsInARow >= run && m_answersSinceOutage >= m_answersBetween) {
    m_down = true;
    m_downSince = now;
    m_pause = kFirstPause;
    m_pauseEnds = PauseUntil(now + (std::max)(m_pause, exchange.wait));
    return Step::kWaitOutage;
  }
  return Step::kRetry;
}

ServerJudgement::Clock::time_point ServerJudgement::PauseUntil(Clock::time_point end) const {
  // The last probe goes out when the outage bound ends, whatever the server
  // asked for: its refusal then fails the call in time.
  return (std::min)(end, m_runStarted + m_outageBound);
}

size_t ServerJudgement::PicksWanted(size_t onTheWire) const {
  if (!Sampling() || m_confirming) return 0;
  const size_t spread = kSpreadPicks > m_picks ? kSpreadPicks - m_picks : 0;
  const size_t known = m_samples.size() + onTheWire;
  return std::max(spread, kSampleSize > known ? kSampleSize - known : 0);
}

ServerJudgement::Judged ServerJudgement::Judge(size_t onTheWire, bool morePicks) {
  if (!Sampling() || onTheWire > 0 || (morePicks && PicksWanted(0) > 0)) return Judged::kWait;
  const LookupReply& first = m_samples.front();
  const auto all = [&](auto same) { return std::all_of(m_samples.begin(), m_samples.end(), same); };
  m_decisive = m_samples.back();
  if (all([](const LookupReply& r) { return r.verdict == LookupReply::Verdict::kNotWebApi; }) &&
      m_samples.size() >= kSampleSize) {
    m_final = State::kNotWebApi;
    return Judged::kNotWebApi;
  }
  if (all([&](const LookupReply& r) {
        return r.verdict == LookupReply::Verdict::kErrorCode && r.code == first.code;
      })) {
    m_final = State::kRefusesClient;
    return Judged::kRefusesClient;
  }
  if (all([](const LookupReply& r) { return r.verdict == LookupReply::Verdict::kRefusedClient; })) {
    if (!m_confirming) {
      m_confirming = true;
      return Judged::kConfirm;
    }
    m_final = State::kRefusesClient;
    return Judged::kRefusesClient;
  }
  // Too few answers unlike the web API's to say it is not, or a mixture: the
  // server's answers, each its camera's 0.
  m_served = true;
  m_samples.clear();
  return Judged::kServe;
}

}  // namespace vestra
