/*
 * Applies the retry rules: refusal statuses, a capped doubling backoff shortened by jitter, and a
 * token budget for retries.
 */
#include "catalogue/webapi/LookupRetries.h"

#include <algorithm>
#include <cstdint>

namespace vestra {

bool IsRefusal(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

std::chrono::milliseconds Backoff(int retry, double jitter) {
  std::chrono::milliseconds wait = kFirstBackoff;
  // Retry 3 with jitter 0.5: 10 ms doubles twice to 40 ms, and 0.75 of that gives 30 ms; doubling
  // stops once the cap is reached.
  for (int i = 1; i < retry && wait < kLongestBackoff; ++i) wait *= 2;
  wait = std::min(wait, kLongestBackoff);
  const double kept = 0.5 + 0.5 * std::clamp(jitter, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(wait.count()) * kept));
}

bool RetryBudget::TrySpend() {
  if (m_tokens < 1) return false;
  m_tokens -= 1;
  return true;
}

void RetryBudget::Earn() { m_tokens = std::min(m_tokens + kEarnedPerAnswer, kMostTokens); }

}  // namespace vestra
