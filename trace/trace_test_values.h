// What trace_test_host and trace_test share: the distinctive secrets of the
// session, which the trace must never hold, and the busy scenario's lines.
#ifndef VESTRA_TRACE_TRACE_TEST_VALUES_H_
#define VESTRA_TRACE_TRACE_TEST_VALUES_H_

namespace trace_test {

constexpr char kPassword[] = "pw7Quetzal4Lantern";
constexpr char kAccessToken[] = "at3Marmot9Harbour";
constexpr char kLoginSecret[] = "ls5Narwhal2Orchard";
constexpr char kWebApiSecret[] = "ws8Okapi6Meridian";

// Trace lines of one round of the busy scenario on one thread: Init and Login
// (2 each), a catalogue of three cameras (2 pages per list, 3 lookups, the
// summary, the outcome: 11), a live view (2),
// its first play handle (1), PTZ (3), its stop (2) and Logout (2).
constexpr int kBusyLinesPerRound = 25;

}  // namespace trace_test

#endif  // VESTRA_TRACE_TRACE_TEST_VALUES_H_
