// The wait a web-API refusal asks for in its Retry-After header field.
// Pure: the caller brings the clock.
#ifndef VESTRA_CATALOGUE_RETRYAFTER_H_
#define VESTRA_CATALOGUE_RETRYAFTER_H_

#include <chrono>
#include <optional>
#include <string_view>

namespace vestra {

// The longest wait a Retry-After value is taken to ask for.
constexpr std::chrono::milliseconds kLongestRetryAfter{10000};

// The wait a Retry-After field value asks for, at most kLongestRetryAfter:
// - delta-seconds ("120"), or
// - an HTTP-date less now, none for a date already past, in any of its three
//   forms: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850
//   ("Sunday, 06-Nov-94 08:49:37 GMT", its two-digit year read as the year
//   with those digits that is not more than 50 years after now's) and
//   asctime ("Sun Nov  6 08:49:37 1994"). Names of days and months and "GMT"
//   are read whatever their case; the day of the week is not checked against
//   the date.
// Blanks around the value are allowed. Empty when the value is none of these:
// an impossible date or time (31 Feb, 29 Feb of a common year, hour 24,
// minute 60) is none, and so is a list of values (several Retry-After field
// lines, which HTTP combines into one value separated by commas).
std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_RETRYAFTER_H_
