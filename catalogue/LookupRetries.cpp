/*
 * Rules for retrying a lookup: which statuses invite a retry, how a Retry-After value becomes a
 * wait, the exponential backoff between retries, and a token budget that bounds retries by
 * answers. All are pure functions except RetryBudget, whose tokens TrySpend takes and Earn adds.
 */
#include "catalogue/LookupRetries.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vestra {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits at text[at..at+count) as a number, or -1.
int Number(std::string_view text, size_t at, size_t count) {
  // count is at most 4 here, so number cannot overflow; any non-digit gives -1, which the range
  // checks then reject.
  int number = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!IsDigit(text[i])) return -1;
    number = number * 10 + (text[i] - '0');
  }
  return number;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Counting years from March puts the leap day at a year's end; for 1970-01-01 the year becomes
  // 1969, dayOfYear 306, and the result 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as seconds since 1970, or empty.
std::optional<int64_t> ImfFixdate(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every separator sits at a fixed offset of the 29-byte form, so anything else, such as a
  // one-digit day, fails here.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::find(kDays.begin(), kDays.end(), text.substr(0, 3)) == kDays.end()) return std::nullopt;
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  const int day = Number(text, 5, 2), year = Number(text, 12, 4);
  const int hour = Number(text, 17, 2), minute = Number(text, 20, 2), second = Number(text, 23, 2);
  // Second 60 passes, leaving room for a leap second.
  if (month == kMonths.end() || day < 1 || day > 31 || year < 0 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  const unsigned monthNumber = static_cast<unsigned>(month - kMonths.begin()) + 1;
  return DaysFromCivil(year, monthNumber, static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

}  // namespace

bool IsRefusal(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = Trimmed(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), IsDigit)) {
    int64_t seconds = 0;
    // The running value stops at 1000000, so a long digit string cannot overflow before the cap at
    // kLongestRetryAfter.
    for (char c : value) seconds = std::min<int64_t>(seconds * 10 + (c - '0'), 1000000);
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), kLongestRetryAfter);
  }
  const std::optional<int64_t> date = ImfFixdate(value);
  if (!date) return std::nullopt;
  // A date already past gives a negative wait, which the clamp turns into 0.
  const auto wait = std::chrono::system_clock::time_point(std::chrono::seconds(*date)) - now;
  return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(wait),
                    std::chrono::milliseconds(0), kLongestRetryAfter);
}

std::chrono::milliseconds Backoff(int retry, double jitter) {
  std::chrono::milliseconds wait = kFirstBackoff;
  // Each retry after the first doubles the wait, so retry 3 waits four times kFirstBackoff unless
  // that passes kLongestBackoff; stopping at the cap keeps a large retry from overflowing.
  for (int i = 1; i < retry && wait < kLongestBackoff; ++i) wait *= 2;
  wait = std::min(wait, kLongestBackoff);
  // Between half and all of the wait is kept: jitter 0 keeps half, 1 keeps all, and values outside
  // 0 to 1 are clamped first.
  const double kept = 0.5 + 0.5 * std::clamp(jitter, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(wait.count()) * kept));
}

bool RetryBudget::TrySpend() {
  // Only a whole token buys a retry.
  if (m_tokens < 1) return false;
  m_tokens -= 1;
  return true;
}

// Earnings stop at kMostTokens, so a long run of answers cannot bank unlimited retries.
void RetryBudget::Earn() { m_tokens = std::min(m_tokens + kEarnedPerAnswer, kMostTokens); }

}  // namespace vestra
