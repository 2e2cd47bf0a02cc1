// vestra-host trace-summary's text: on a trace recorded through the plug-in
// (trace/trace_test_host session), and on lines that a recording rarely holds.
#include "tools/TraceSummary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Wraps a trace given as text in a stream, so each test can write its lines inline.
std::string Summary(const std::string& trace) {
  std::istringstream stream(trace);
  return vestra_host::TraceSummary(stream);
}

// Compares the whole summary of the recorded fixture exactly, so any change to spacing, column
// widths, ordering or wording in TraceSummary must be mirrored in this expected text. SDK rows
// appear in name order, and refused and failed outcomes appear beside their counts.
TEST(TraceSummary, RecordedSession) {
  std::ifstream recorded(VESTRA_TRACE_FIXTURE);
  ASSERT_TRUE(recorded) << VESTRA_TRACE_FIXTURE;
  EXPECT_EQ(vestra_host::TraceSummary(recorded),
            R"(45 lines from object 1, 2026-12-13 06:42:43.680 to 2026-12-13 06:42:43.723 UTC (0.043 s)

SDK calls                 calls  failed   total ms     max ms
  ISMS_GetCameraInfo          3       0      0.042      0.036
  ISMS_GetCtrlUnitInfo        4       0      0.058      0.052
  ISMS_GetRegionInfo          4       1      0.007      0.003   rc 17 x1
  ISMS_Init                   1       0      0.026      0.026
  ISMS_Login                  1       0      0.018      0.018
  ISMS_Logout                 1       0      0.001      0.001
  ISMS_PtzControl             2       0      0.006      0.005
  ISMS_StartPreview           1       0      0.010      0.010
  ISMS_StopPreview            1       0      0.003      0.003

web-API lookups: 15, by answer
       13  HTTP 200
        1  HTTP 200, id unusable: Value is not convertible to Int.
        1  HTTP 404
  tried more than once: 1; refused at least once: HTTP 503 x1

slowest lookups
          ms  camera  answer
      22.150  cam-01  HTTP 200, id 4101, new connection
      22.033  cam-02  HTTP 200, id 4102, new connection
      22.019  cam-03  HTTP 200, id 4103, new connection
      22.004  cam-04  HTTP 200, id 4104, new connection
      21.977  cam-05  HTTP 200, id 0, new connection
      21.965  cam-06  HTTP 200, id 4106, new connection
      21.946  cam-07  HTTP 200, id 4107, new connection
      21.917  cam-08  HTTP 200, id 4108, new connection
       2.073  cam-a   HTTP 200, id 77, new connection
       2.002  cam-b   HTTP 200, id unusable: Value is not convertible to Int., new connection

cameras answered with id 0: 2
  cam-05  HTTP 200
  cam-09  HTTP 404

catalogues: 2
  06:42:43.713 object 1: 12 cameras, 2 control units, 3 regions; 2 with id 0, 0 failed lookups; 32.978 ms, 8 lookups in flight at most; answered true
    1 refusal, 1 retry; 0 out of tries, 0 out of budget; window 4..9, last 5
  06:42:43.716 object 1: 3 cameras, 2 control units, 3 regions; 0 with id 0, 1 failed lookup; 2.195 ms, 3 lookups in flight at most; threw: Value is not convertible to Int.
    0 refusals, 0 retries; 0 out of tries, 0 out of budget; window 8..8, last 8
)");
}

// A transport failure, a terminal escape in a camera code, a line that is no
// JSON, one whose field has the wrong kind, and the bound's last line.
TEST(TraceSummary, FailuresAndLinesItCannotRead) {
  // Four lines in, two not understood: the text that is not JSON, and the sdk line whose "rc" is a
  // string, which is why "SDK calls: none". The trace_stopped line of object 0 still extends the
  // span and does not change the object named in the header. The camera column widens to fit the
  // escaped name.
  EXPECT_EQ(Summary(R"({"ts_ms":1700000000000,"obj":2,"event":"lookup","camera":"cam\u001b[31m-x","error":"Failed to connect to 127.0.0.1 port 9: Connection refused","reused":false,"ms":0.5}
not json
{"ts_ms":1700000000001,"obj":2,"event":"sdk","fn":"ISMS_Init","rc":"x","ms":0}
{"ts_ms":1700000000002,"obj":0,"event":"trace_stopped","reason":"the file reached its size bound","max_mb":64}
)"),
            R"(4 lines from object 2, 2023-11-14 22:13:20.000 to 2023-11-14 22:13:20.002 UTC (0.002 s)
2 lines not understood
the trace stopped at 2023-11-14 22:13:20.002 UTC: the file reached its size bound (64 MB)

SDK calls: none

web-API lookups: 1, by answer
        1  failed: Failed to connect to 127.0.0.1 port 9: Connection refused

slowest lookups
          ms  camera         answer
       0.500  cam\x1b[31m-x  failed: Failed to connect to 127.0.0.1 port 9: Connection refused

cameras answered with id 0: 0

catalogues: 0
)");
}

// A lookup that went out more than once shows its tries and the refusal it
// last met, in the answers' summary and among the slowest.
TEST(TraceSummary, TriesAndRefusals) {
  // c1 was tried 3 times and c2 5 times, so both count as tried more than once. Each adds its last
  // refusal, and the refusals are listed by code, 429 before 503.
  const std::string text = Summary(
      R"({"ts_ms":1700000000000,"obj":1,"event":"lookup","camera":"c1","status":200,"id":5,"reused":true,"tries":3,"refused":503,"wait_ms":40,"ms":60.5})"
      "\n"
      R"({"ts_ms":1700000000001,"obj":1,"event":"lookup","camera":"c2","status":429,"id":0,"reused":false,"tries":5,"refused":429,"wait_ms":10000,"ms":40000.0})"
      "\n");
  // Refusals are totalled per status code as "HTTP code xcount", joined with commas.
  EXPECT_NE(text.find("  tried more than once: 2; refused at least once: HTTP 429 x1, HTTP 503 x1\n"),
            std::string::npos)
      << text;
  // A lookup row shows its tries, its last refusal and the wait only when it was tried more than
  // once, and it ends with whether the connection was reused.
  EXPECT_NE(text.find("c1      HTTP 200, id 5, 3 tries (last refused HTTP 503, waited 40 ms), connection reused\n"),
            std::string::npos)
      << text;
  // c2 answered id 0 with status 429, so it appears among the cameras with id 0 under that status.
  EXPECT_NE(text.find("  c2  HTTP 429\n"), std::string::npos) << text;
}

// A camera answered 0 for a failure of its own shows that failure among the
// cameras with id 0.
TEST(TraceSummary, ACamerasOwnFailure) {
  // c1 has both a status and an error, while c2 has an error and no status. The two forms show how
  // the id-0 list chooses its wording.
  const std::string text = Summary(
      R"({"ts_ms":1700000000000,"obj":1,"event":"lookup","camera":"c1","status":200,"id":0,"error":"malformed reply of the web API: a NUL byte at byte 9 of the body","reused":false,"tries":1,"ms":1.5})"
      "\n"
      R"({"ts_ms":1700000000001,"obj":1,"event":"lookup","camera":"c2","id":0,"error":"Recv failure: Connection reset by peer","reused":false,"tries":3,"ms":2.5})"
      "\n");
  // With a status, the error follows "HTTP 200, " and drops the "failed:" prefix.
  EXPECT_NE(text.find("  c1  HTTP 200, malformed reply of the web API: a NUL byte at byte 9 of the body\n"),
            std::string::npos)
      << text;
  // Without a status, the error is shown as a failure.
  EXPECT_NE(text.find("  c2  failed: Recv failure: Connection reset by peer\n"), std::string::npos) << text;
}

// A catalogue's keys and the web API's refusals of the client, as the
// catalogue line carries them; a line without them (an older trace) shows
// none.
TEST(TraceSummary, KeysAndRefusalsOfTheClient) {
  // The first catalogue line carries every optional count. The second lacks the counts for
  // unanswered, ambiguous, outages and exchanges. The third lacks keys and client refusals as
  // well, and stands for an older trace.
  const std::string text = Summary(
      R"({"ts_ms":1700000000000,"obj":1,"event":"catalogue","units":1,"regions":1,"cameras":40,"id_zero":0,"failures":0,"max_in_flight":8,"refusals":0,"retries":0,"out_of_tries":0,"out_of_budget":0,"client_refusals":8,"named_otherwise":3,"ambiguous":2,"unanswered":5,"outages":1,"names_in_other_case":true,"keys":"login","window_min":8,"window_max":8,"window_last":8,"exchanges":6,"list_exchanges":2,"largest_list":100,"codes_alone_after_list":3,"ms":20.0})"
      "\n"
      R"({"ts_ms":1700000000001,"obj":1,"event":"catalogue","units":1,"regions":1,"cameras":300,"id_zero":0,"failures":300,"max_in_flight":8,"refusals":0,"retries":0,"out_of_tries":0,"out_of_budget":0,"client_refusals":1,"named_otherwise":0,"keys":"configured","window_min":8,"window_max":8,"window_last":8,"ms":20.0})"
      "\n"
      R"({"ts_ms":1700000000002,"obj":1,"event":"catalogue","units":1,"regions":1,"cameras":1,"id_zero":0,"failures":0,"max_in_flight":1,"ms":1.0})"
      "\n");
  // "refusals" takes the plural at 8. Keys and the client's refusals share one line.
  EXPECT_NE(text.find("    keys login; 8 refusals of the client; 3 replies naming cameras otherwise\n"),
            std::string::npos)
      << text;
  // "1 refusal" takes the singular, and a count of 0 still prints when the line carries the field.
  EXPECT_NE(text.find("    keys configured; 1 refusal of the client; 0 replies naming cameras otherwise\n"),
            std::string::npos)
      << text;
  // A line that carries names_in_other_case as true adds the clause about letter case.
  EXPECT_NE(text.find("    5 without an answer of the server's, 2 named with several ids; 1 outage waited out; "
                      "cameras named in another letter case\n"),
            std::string::npos)
      << text;
  // The per-camera ratio is exchanges over cameras: 6 / 40 = 0.15.
  EXPECT_NE(text.find("    6 exchanges with the web API, 0.15 per camera; 2 of them lists, the longest of 100 codes; "
                      "3 asked alone after a list\n"),
            std::string::npos)
      << text;
  // The second line has no "unanswered" or "exchanges" fields, so the summary must not invent
  // zeros for it.
  EXPECT_EQ(text.find("0 without an answer"), std::string::npos) << "only lines that carry the counts show them";
  EXPECT_EQ(text.find("0 exchanges"), std::string::npos) << "only lines that carry the counts show them";
  // The third line has no "keys", and no empty keys clause may appear.
  EXPECT_EQ(text.find("keys ;"), std::string::npos) << text;
}

// 105 lookups that all answered id 0: the count shows all 105, and only the first 100 are listed,
// in trace order.
TEST(TraceSummary, ListsAtMostAHundredCamerasWithIdZero) {
  std::string trace;
  for (int i = 0; i < 105; ++i) {
    trace += R"({"ts_ms":1700000000000,"obj":1,"event":"lookup","camera":"c)" + std::to_string(i) +
             R"(","status":200,"id":0,"reused":true,"ms":1.0})" "\n";
  }
  const std::string text = Summary(trace);
  // The list starts right under its heading with the first camera.
  EXPECT_NE(text.find("cameras answered with id 0: 105\n  c0  HTTP 200\n"), std::string::npos);
  // The hundredth listed is c99, and a single line then counts the 5 left out.
  EXPECT_NE(text.find("  c99  HTTP 200\n  ... and 5 more\n"), std::string::npos);
  // c100 is the first camera past the bound and must not be listed.
  EXPECT_EQ(text.find("  c100  HTTP 200\n"), std::string::npos);
}

// Times shown as UTC dates across leap days, century years and the start of
// the count.
TEST(TraceSummary, ShowsTimesAsUtcDates) {
  // Each case pairs a millisecond count with the text the header must show for it. The cases cross
  // the start of the count, a century leap day, a century year without one, a year's end and the
  // last millisecond of a day.
  const struct {
    int64_t ms;
    const char* shown;
  } cases[] = {
      {0, "1970-01-01 00:00:00.000"},
      {951782400000, "2000-02-29 00:00:00.000"},
      {951868799999, "2000-02-29 23:59:59.999"},
      {951868800000, "2000-03-01 00:00:00.000"},
      {1709251199123, "2024-02-29 23:59:59.123"},
      {1735689599000, "2024-12-31 23:59:59.000"},
      {1735689600000, "2025-01-01 00:00:00.000"},
      {4107542400000, "2100-03-01 00:00:00.000"},
  };
  // Each case is a one-line trace, so the start and end times are the same value and the header
  // reads "1 line".
  for (const auto& c : cases) {
    const std::string text = Summary(R"({"ts_ms":)" + std::to_string(c.ms) +
                                     R"(,"obj":1,"event":"sdk","fn":"ISMS_Init","rc":0,"ms":0})" "\n");
    // rfind with position 0 tests that the summary begins with the expected header.
    EXPECT_EQ(text.rfind(std::string("1 line from object 1, ") + c.shown + " to " + c.shown + " UTC", 0), 0u)
        << c.ms << ": " << text;
  }
}

// An empty stream and a stream with no trace line each collapse the summary into a single
// sentence, with no sections.
TEST(TraceSummary, NothingToRead) {
  EXPECT_EQ(Summary(""), "no lines\n");
  EXPECT_EQ(Summary("garbage\n"), "1 line, none of them trace lines\n");
}

}  // namespace

// What vestra-host catalogue says of the exchanges: the last catalogue line
// of the run, never an earlier run's.
TEST(TraceSummary, TheLastCataloguesExchanges) {
  // Two catalogues and a lookup between them. The later catalogue, of object 2, has 5 exchanges
  // for 400 cameras, and 5 / 400 = 0.0125 is shown as 0.01.
  const std::string trace =
      R"({"ts_ms":1700000000000,"obj":1,"event":"catalogue","cameras":400,"exchanges":400,"ms":20.0})"
      "\n"
      R"({"ts_ms":1700000000500,"obj":1,"event":"lookup","camera":"c1","status":200,"id":1,"ms":1.0})"
      "\n"
      R"({"ts_ms":1700000001000,"obj":2,"event":"catalogue","cameras":400,"exchanges":5,"ms":20.0})"
      "\n";
  std::istringstream all(trace);
  // Both catalogues are at or after sinceMs, and only the last is reported.
  EXPECT_EQ(vestra_host::LastCatalogueExchanges(all, 1700000000000), "5 exchanges with the web API, 0.01 per camera");
  std::istringstream later(trace);
  // sinceMs is past every line, so no catalogue qualifies and the result is empty.
  EXPECT_EQ(vestra_host::LastCatalogueExchanges(later, 1700000002000), "");
  std::istringstream older(R"({"ts_ms":1700000000000,"obj":1,"event":"catalogue","cameras":4,"ms":2.0})");
  // A catalogue line without an "exchanges" count yields empty even when sinceMs admits it.
  EXPECT_EQ(vestra_host::LastCatalogueExchanges(older, 0), "");
}
