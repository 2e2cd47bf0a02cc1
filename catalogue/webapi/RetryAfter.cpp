#include "catalogue/webapi/RetryAfter.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vestra {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"monday", "tuesday",  "wednesday", "thursday",
                                                       "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// Reads a date's text from front to back; any mismatch makes it fail for
// good, so that the reads can be chained and tested once at the end.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  // The exact text, whatever the case of its letters.
  void Literal(std::string_view expected) {
    if (m_text.size() < expected.size()) return Fail();
    for (size_t i = 0; i < expected.size(); ++i) {
      if (Lower(m_text[i]) != Lower(expected[i])) return Fail();
    }
    m_text.remove_prefix(expected.size());
  }

  // Exactly count digits.
  int Digits(size_t count) {
    if (m_text.size() < count) {
      Fail();
      return 0;
    }
    int number = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!IsDigit(m_text[i])) {
        Fail();
        return 0;
      }
      number = number * 10 + (m_text[i] - '0');
    }
    m_text.remove_prefix(count);
    return number;
  }

  // The index of the name in names that the text goes on with, whatever its
  // case; the longest such name wins.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    int found = -1;
    size_t length = 0;
    for (size_t i = 0; i < N; ++i) {
      const std::string_view name = names[i];
      if (name.size() <= length || m_text.size() < name.size()) continue;
      if (std::equal(name.begin(), name.end(), m_text.begin(),
                     [](char a, char b) { return a == Lower(b); })) {
        found = static_cast<int>(i);
        length = name.size();
      }
    }
    if (found < 0) {
      Fail();
      return 0;
    }
    m_text.remove_prefix(length);
    return found;
  }

  // "HH:MM:SS" as seconds into the day (a leap second allowed).
  int TimeOfDay() {
    const int hour = Digits(2);
    Literal(":");
    const int minute = Digits(2);
    Literal(":");
    const int second = Digits(2);
    if (hour > 23 || minute > 59 || second > 60) Fail();
    return hour * 3600 + minute * 60 + second;
  }

  // Whether every read matched and the whole text was read.
  bool Done() const { return m_ok && m_text.empty(); }

 private:
  void Fail() {
    m_ok = false;
    m_text = {};
  }

  std::string_view m_text;
  bool m_ok = true;
};

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool IsDate(int64_t year, int month, int day) {
  static constexpr std::array<int, 12> kDaysInMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  return day <= kDaysInMonth[static_cast<size_t>(month - 1)] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// The civil year of a count of days since 1970-01-01.
int64_t YearOfDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // 0 is March
  return yearOfEra + era * 400 + (monthIndex >= 10 ? 1 : 0);
}

// Seconds since 1970 of a checked date and time, or empty.
std::optional<int64_t> Seconds(bool read, int64_t year, int month, int day, int timeOfDay) {
  if (!read || !IsDate(year, month, day)) return std::nullopt;
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + timeOfDay;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> ImfFixdate(std::string_view text) {
  Reader reader(text);
  reader.Name(kDays);
  reader.Literal(", ");
  const int day = reader.Digits(2);
  reader.Literal(" ");
  const int month = reader.Name(kMonths) + 1;
  reader.Literal(" ");
  const int year = reader.Digits(4);
  reader.Literal(" ");
  const int time = reader.TimeOfDay();
  reader.Literal(" GMT");
  return Seconds(reader.Done(), year, month, day, time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the century is the one that puts the
// year at most 50 years after nowYear, and as close to it as that allows.
std::optional<int64_t> Rfc850Date(std::string_view text, int64_t nowYear) {
  Reader reader(text);
  reader.Name(kLongDays);
  reader.Literal(", ");
  const int day = reader.Digits(2);
  reader.Literal("-");
  const int month = reader.Name(kMonths) + 1;
  reader.Literal("-");
  int64_t year = nowYear - nowYear % 100 + reader.Digits(2);
  reader.Literal(" ");
  const int time = reader.TimeOfDay();
  reader.Literal(" GMT");
  if (year > nowYear + 50) year -= 100;
  if (year + 100 <= nowYear + 50) year += 100;
  return Seconds(reader.Done(), year, month, day, time);
}

// "Sun Nov  6 08:49:37 1994", the day of the month also as two digits.
std::optional<int64_t> AsctimeDate(std::string_view text) {
  Reader reader(text);
  reader.Name(kDays);
  reader.Literal(" ");
  const int month = reader.Name(kMonths) + 1;
  reader.Literal(" ");
  const bool oneDigitDay = text.size() > 8 && text[8] == ' ';
  if (oneDigitDay) reader.Literal(" ");
  const int day = reader.Digits(oneDigitDay ? 1 : 2);
  reader.Literal(" ");
  const int time = reader.TimeOfDay();
  reader.Literal(" ");
  const int year = reader.Digits(4);
  return Seconds(reader.Done(), year, month, day, time);
}

}  // namespace

std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = Trimmed(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), IsDigit)) {
    int64_t seconds = 0;
    for (char c : value) seconds = std::min<int64_t>(seconds * 10 + (c - '0'), 1000000);
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), kLongestRetryAfter);
  }
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t nowDays = (nowSeconds >= 0 ? nowSeconds : nowSeconds - 86399) / 86400;
  std::optional<int64_t> date = ImfFixdate(value);
  if (!date) date = Rfc850Date(value, YearOfDays(nowDays));
  if (!date) date = AsctimeDate(value);
  if (!date) return std::nullopt;
  // Held near now first: a far date would overflow the clock's resolution.
  const int64_t longest = std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter).count();
  const int64_t near = std::clamp(*date, nowSeconds - 1, nowSeconds + longest + 1);
  const auto wait = std::chrono::system_clock::time_point(std::chrono::seconds(near)) - now;
  return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(wait),
                    std::chrono::milliseconds(0), kLongestRetryAfter);
}

}  // namespace vestra
