// When a lookup goes out again: which replies are refusals, how long to wait
// before trying again (the server's Retry-After, see RetryAfter.h, or a
// backoff), and the budget that keeps one call's retries from becoming a
// storm. Pure rules; the caller brings the clock and the jitter.
#ifndef VESTRA_CATALOGUE_LOOKUPRETRIES_H_
#define VESTRA_CATALOGUE_LOOKUPRETRIES_H_

#include <chrono>

#include "catalogue/webapi/RetryAfter.h"

namespace vestra {

// 429, 502, 503 and 504: the server, or a gateway before it, asks to come back
// later. Every other status is an answer.
bool IsRefusal(long status);

// Tries of one lookup at most: refused each time, and broken each time (reset,
// closed mid-reply, a bound passed, a reply for another camera).
constexpr int kMostTriesRefused = 5;
constexpr int kMostTriesBroken = 3;

constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{1000};

// The wait before retry number retry (1 for the first) when the server named
// none: kFirstBackoff doubled with each retry up to kLongestBackoff, of which
// a random half is dropped (jitter in [0, 1)) so that lookups refused together
// do not come back together.
std::chrono::milliseconds Backoff(int retry, double jitter);

// The retries one call may make, in the manner of gRPC's retry throttling:
// a retry spends a token, an answer earns one back. The call starts with
// kFirstTokens and holds at most kMostTokens: a server that refuses
// everything receives the lookups and kFirstTokens retries, one that answers
// receives at most a retry per answer besides (about twice the lookups in
// all), and one that answers most lookups has its refusals tried again.
class RetryBudget {
 public:
  static constexpr double kFirstTokens = 10;
  static constexpr double kMostTokens = 100;
  static constexpr double kEarnedPerAnswer = 1;

  // Whether a retry may go out; if so, its token is spent.
  bool TrySpend();
  void Earn();

 private:
  double m_tokens = kFirstTokens;
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_LOOKUPRETRIES_H_
