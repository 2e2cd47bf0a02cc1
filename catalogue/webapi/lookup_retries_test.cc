// Which replies are tried again, the backoff and the budget.
#include "catalogue/webapi/LookupRetries.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Only 429, 502, 503 and 504 are refusals; 500, 501, 505, the other 4xx codes, 1xx, 2xx and 0 are
// not.
TEST(LookupRetries, OnlyComeBackLaterStatusesAreRefusals) {
  for (long status : {429L, 502L, 503L, 504L}) EXPECT_TRUE(vestra::IsRefusal(status)) << status;
  for (long status : {0L, 100L, 200L, 201L, 400L, 401L, 403L, 404L, 500L, 501L, 505L, 599L}) {
    EXPECT_FALSE(vestra::IsRefusal(status)) << status;
  }
}

// The bounds show a base of 5 that doubles per retry and is capped at 500, with the result
// reaching just under twice the base. Retry 8 gives 640, capped to 500, so it ranges from 500 to
// 999.
TEST(LookupRetries, BackoffDoublesUpToItsCapWithHalfOfItRandom) {
  std::vector<long> least, most;
  for (int retry = 1; retry <= 10; ++retry) {
    least.push_back(static_cast<long>(vestra::Backoff(retry, 0.0).count()));
    most.push_back(static_cast<long>(vestra::Backoff(retry, 0.999999).count()));
  }
  EXPECT_EQ(least, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 500, 500, 500}));
  EXPECT_EQ(most, (std::vector<long>{9, 19, 39, 79, 159, 319, 639, 999, 999, 999}));
}

// A fresh budget grants 10 retries, however many refusals ask.
TEST(LookupRetries, BudgetOfACallThatIsRefusedThroughout) {
  vestra::RetryBudget budget;
  int retries = 0;
  for (int refusal = 0; refusal < 2000; ++refusal) retries += budget.TrySpend() ? 1 : 0;
  EXPECT_EQ(retries, 10);
}

// One Earn after exhaustion restores one retry, and a thousand restore only 100, the cap.
TEST(LookupRetries, BudgetIsEarnedBackByAnswersUpToItsCap) {
  vestra::RetryBudget budget;
  while (budget.TrySpend()) {
  }
  budget.Earn();
  EXPECT_TRUE(budget.TrySpend());
  EXPECT_FALSE(budget.TrySpend());
  for (int answer = 0; answer < 1000; ++answer) budget.Earn();
  int retries = 0;
  while (budget.TrySpend()) ++retries;
  EXPECT_EQ(retries, 100);
}

}  // namespace
