// Which replies are tried again, the waits and the budget.
#include "catalogue/LookupRetries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Among the statuses listed only 429, 502, 503 and 504 count as refusals; 401, 403 and a plain 500
// do not.
TEST(LookupRetries, OnlyComeBackLaterStatusesAreRefusals) {
  for (long status : {429L, 502L, 503L, 504L}) EXPECT_TRUE(vestra::IsRefusal(status)) << status;
  for (long status : {0L, 100L, 200L, 201L, 400L, 401L, 403L, 404L, 500L, 501L, 505L, 599L}) {
    EXPECT_FALSE(vestra::IsRefusal(status)) << status;
  }
}

struct RetryAfterCase {
  std::string value;
  std::optional<milliseconds> wait;
};

// now: Sun, 06 Nov 1994 08:49:37 GMT
TEST(LookupRetries, RetryAfterValues) {
  // The dates below fall 5 s, 60 s and 0 s after this now, a day before it and about 15 hours
  // after it.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  // Waits are clamped to 10 s: 11, an overflowing count and a date a minute ahead all give 10000
  // ms, and a date now or past gives 0. Surrounding spaces are allowed; negative, fractional or
  // suffixed values, the two older HTTP date forms, a zone other than GMT and an impossible hour
  // or month give no wait.
  const std::vector<RetryAfterCase> cases = {
      {"0", milliseconds(0)},
      {"2", milliseconds(2000)},
      {" 3 ", milliseconds(3000)},
      {"10", milliseconds(10000)},
      {"11", milliseconds(10000)},
      {"99999999999999999999999", milliseconds(10000)},
      {"Sun, 06 Nov 1994 08:49:42 GMT", milliseconds(5000)},
      {"Sun, 06 Nov 1994 08:50:37 GMT", milliseconds(10000)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", milliseconds(0)},
      {"Sat, 05 Nov 1994 08:49:37 GMT", milliseconds(0)},
      {"Mon, 07 Nov 1994 00:00:00 GMT", milliseconds(10000)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"2s", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:42 GMT", std::nullopt},
      {"Sun Nov  6 08:49:42 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:42 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:42 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:42 GMT", std::nullopt},
  };
  for (const RetryAfterCase& c : cases) {
    EXPECT_EQ(vestra::RetryAfter(c.value, now), c.wait) << '"' << c.value << '"';
  }
}

// Backoff(retry, fraction) starts at 5 and doubles per retry up to 500, then adds fraction times
// that base, truncated: retry 3 gives 20 at 0.0 and 20 + 19.99998 = 39 at 0.999999, so each wait
// lies in [base, 2 x base).
TEST(LookupRetries, BackoffDoublesUpToItsCapWithHalfOfItRandom) {
  std::vector<long> least, most;
  for (int retry = 1; retry <= 10; ++retry) {
    least.push_back(static_cast<long>(vestra::Backoff(retry, 0.0).count()));
    most.push_back(static_cast<long>(vestra::Backoff(retry, 0.999999).count()));
  }
  EXPECT_EQ(least, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 500, 500, 500}));
  EXPECT_EQ(most, (std::vector<long>{9, 19, 39, 79, 159, 319, 639, 999, 999, 999}));
}

TEST(LookupRetries, BudgetOfACallThatIsRefusedThroughout) {
  vestra::RetryBudget budget;
  int retries = 0;
  // A fresh budget lets only 10 of 2000 successive refusals retry.
  for (int refusal = 0; refusal < 2000; ++refusal) retries += budget.TrySpend() ? 1 : 0;
  EXPECT_EQ(retries, 10);
}

TEST(LookupRetries, BudgetIsEarnedBackByAnswersUpToItsCap) {
  vestra::RetryBudget budget;
  while (budget.TrySpend()) {
  }
  // Once the budget is drained, one Earn pays for exactly one more retry; 1000 Earns fill it only
  // to its cap of 100.
  budget.Earn();
  EXPECT_TRUE(budget.TrySpend());
  EXPECT_FALSE(budget.TrySpend());
  for (int answer = 0; answer < 1000; ++answer) budget.Earn();
  int retries = 0;
  while (budget.TrySpend()) ++retries;
  EXPECT_EQ(retries, 100);
}

}  // namespace
