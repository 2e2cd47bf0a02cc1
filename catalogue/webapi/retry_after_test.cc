// The waits that Retry-After values ask for, in every form HTTP allows.
#include "catalogue/webapi/RetryAfter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using std::chrono::milliseconds;

std::chrono::system_clock::time_point At(int64_t secondsSince1970) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secondsSince1970));
}

// Sun, 06 Nov 1994 08:49:37 GMT
const auto kNow = At(784111777);

struct RetryAfterCase {
  const char* value;
  std::optional<milliseconds> wait;
};

void ExpectWaits(const RetryAfterCase* begin, const RetryAfterCase* end,
                 std::chrono::system_clock::time_point now) {
  for (const RetryAfterCase* c = begin; c != end; ++c) {
    EXPECT_EQ(vestra::RetryAfter(c->value, now), c->wait) << '"' << c->value << '"';
  }
}

TEST(RetryAfter, DeltaSeconds) {
  const RetryAfterCase cases[] = {
      {"0", milliseconds(0)},
      {"2", milliseconds(2000)},
      {" 3 ", milliseconds(3000)},
      {"\t4", milliseconds(4000)},
      {"10", milliseconds(10000)},
      {"11", milliseconds(10000)},
      {"99999999999999999999999", milliseconds(10000)},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"2s", std::nullopt},
      {"soon", std::nullopt},
      {"1 2", std::nullopt},
  };
  ExpectWaits(std::begin(cases), std::end(cases), kNow);
}

// The three forms, whatever the case of their names, each five seconds ahead.
TEST(RetryAfter, HttpDatesInEachForm) {
  const RetryAfterCase cases[] = {
      // IMF-fixdate
      {"Sun, 06 Nov 1994 08:49:42 GMT", milliseconds(5000)},
      {"sun, 06 nov 1994 08:49:42 gmt", milliseconds(5000)},
      {"SUN, 06 NOV 1994 08:49:42 GMT", milliseconds(5000)},
      // RFC 850
      {"Sunday, 06-Nov-94 08:49:42 GMT", milliseconds(5000)},
      {"sunday, 06-nov-94 08:49:42 Gmt", milliseconds(5000)},
      // asctime, the day of the month padded with a space or a zero
      {"Sun Nov  6 08:49:42 1994", milliseconds(5000)},
      {"Sun Nov 06 08:49:42 1994", milliseconds(5000)},
      {"sun NOV  6 08:49:42 1994", milliseconds(5000)},
      // the day of the week is not checked against the date
      {"Mon, 06 Nov 1994 08:49:42 GMT", milliseconds(5000)},
      // past, present, far ahead
      {"Sun, 06 Nov 1994 08:49:37 GMT", milliseconds(0)},
      {"Sat, 05 Nov 1994 08:49:37 GMT", milliseconds(0)},
      {"Thu, 01 Jan 1970 00:00:00 GMT", milliseconds(0)},
      {"Sun, 06 Nov 1994 08:50:37 GMT", milliseconds(10000)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", milliseconds(10000)},
      {"Fri Dec 31 23:59:59 9999", milliseconds(10000)},
      // a leap second
      {"Sun, 06 Nov 1994 08:49:60 GMT", milliseconds(10000)},
  };
  ExpectWaits(std::begin(cases), std::end(cases), kNow);
}

TEST(RetryAfter, ImpossibleAndMalformedDatesAreNone) {
  const RetryAfterCase cases[] = {
      {"Sat, 31 Feb 1995 08:49:42 GMT", std::nullopt},
      {"Wed, 29 Feb 1995 08:49:42 GMT", std::nullopt},
      {"Thu, 29 Feb 1900 08:49:42 GMT", std::nullopt},
      {"Thu, 31 Apr 1995 08:49:42 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:42 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:42 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:42 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sunday, 31-Feb-95 08:49:42 GMT", std::nullopt},
      {"Sun Feb 30 08:49:42 1995", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:42 GMT", std::nullopt},
      {"Foo, 06 Nov 1994 08:49:42 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:42 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:42", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:42 GMT junk", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:42 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:42 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:42 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:42 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:42 GMT", std::nullopt},
      {"Sun Nov 6 08:49:42 1994", std::nullopt},
      {"Sun Nov  6 08:49:42 94", std::nullopt},
      {"Sun Nov  6 08:49:42 1994 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:42 GMT", std::nullopt},
  };
  ExpectWaits(std::begin(cases), std::end(cases), kNow);
}

// 1996 and 2000 are leap years: they have a 29 February.
TEST(RetryAfter, LeapDaysExistInLeapYears) {
  const RetryAfterCase cases[] = {
      {"Thu, 29 Feb 1996 00:00:03 GMT", milliseconds(3000)},
      {"Tue, 29 Feb 2000 00:00:03 GMT", milliseconds(3000)},
  };
  ExpectWaits(cases, cases + 1, At(825552000));  // Thu, 29 Feb 1996 00:00:00 GMT
  ExpectWaits(cases + 1, cases + 2, At(951782400));  // Tue, 29 Feb 2000 00:00:00 GMT
}

// An RFC 850 date's two-digit year is the year with those digits that lies
// not more than 50 years after now's.
TEST(RetryAfter, TwoDigitYearsNearNow) {
  const RetryAfterCase from1994[] = {
      {"Wednesday, 06-Nov-44 08:49:42 GMT", milliseconds(10000)},  // 2044
      {"Monday, 06-Nov-45 08:49:42 GMT", milliseconds(0)},         // 1945
  };
  ExpectWaits(std::begin(from1994), std::end(from1994), kNow);
  // Thu, 31 Dec 2099 23:59:58 GMT: "00" is 2100, two seconds and three later.
  const RetryAfterCase from2099[] = {
      {"Friday, 01-Jan-00 00:00:03 GMT", milliseconds(5000)},
      {"Thursday, 31-Dec-99 23:59:59 GMT", milliseconds(1000)},
  };
  ExpectWaits(std::begin(from2099), std::end(from2099), At(4102444798));
}

// Several Retry-After field lines arrive as one list, as HTTP combines them:
// no single wait is asked for.
TEST(RetryAfter, SeveralValuesAreNone) {
  const RetryAfterCase cases[] = {
      {"5, 6", std::nullopt},
      {"5,5", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:42 GMT, Sun, 06 Nov 1994 08:49:42 GMT", std::nullopt},
      {"5, Sun, 06 Nov 1994 08:49:42 GMT", std::nullopt},
  };
  ExpectWaits(std::begin(cases), std::end(cases), kNow);
}

}  // namespace
