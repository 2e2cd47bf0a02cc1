/*
 * Checks how ReadLookupReply turns an HTTP status, a body and the asked camera's index code into a
 * LookupReply verdict, an id read through Id(), and a refusal's code and message. A table of
 * replies runs through one parameterised test. Further tests check that a wrongly typed id throws
 * only when read, that PrintableText bounds server text by bytes without splitting a character,
 * and that ClientRefusedText names what to check.
 */
#include "catalogue/LookupReply.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

namespace {

using vestra::LookupReply;
using vestra::ReadLookupReply;
using Verdict = LookupReply::Verdict;

// One table row: the status and body fed in, then the expected verdict, id, code and message; name
// becomes the test's suffix through the lambda that ends the instantiation.
struct ReadCase {
  const char* name;
  long status;
  std::string body;
  Verdict verdict;
  int id;
  std::string code = "";
  std::string message = "";
};

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, ReadsTheEntryOfTheAskedCamera) {
  const ReadCase& c = GetParam();
  const LookupReply reply = ReadLookupReply(c.status, c.body, "cam-7");
  EXPECT_EQ(reply.verdict, c.verdict);
  EXPECT_EQ(reply.Id(), c.id);
  EXPECT_EQ(reply.code, c.code);
  EXPECT_EQ(reply.message, c.message);
}

// Inserts code unquoted, so callers pass a JSON string with its quotes, or a bare null or 7 to
// give the name another type.
std::string Entry(const std::string& code, int id) {
  return R"({"cameraIndexCode":)" + code + R"(,"cameraId":)" + std::to_string(id) + "}";
}
std::string List(const std::string& entries) { return R"({"code":"0","data":{"list":[)" + entries + "]}}"; }

// The rows pin these rules: an exact, case-sensitive match on cameraIndexCode picks that entry
// anywhere in the list; with no match, a list naming another camera gives kNamesOnlyOtherCameras
// and Id() reads the first element, 0 if it is no object. Status 401 or 403 always refuses; at 200
// a nonzero code refuses only when no entry came back. 404 and 500 give kAnswer with id 0 even
// with a matching list, and a body is parsed only up to a NUL.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReadTable,
    ::testing::Values(
        // Naming: the asked entry wherever it stands; only other names.
        ReadCase{"Named", 200, List(Entry("\"cam-7\"", 7)), Verdict::kAnswer, 7},
        ReadCase{"NamedSecond", 200, List(Entry("\"cam-1\"", 1) + "," + Entry("\"cam-7\"", 7)),
                 Verdict::kAnswer, 7},
        ReadCase{"NamedAfterANamelessOne", 200, List(R"({"cameraId":3},)" + Entry("\"cam-7\"", 7)),
                 Verdict::kAnswer, 7},
        ReadCase{"Nameless", 200, List(R"({"cameraId":3})"), Verdict::kAnswer, 3},
        ReadCase{"NullName", 200, List(Entry("null", 3)), Verdict::kAnswer, 3},
        ReadCase{"OtherCase", 200, List(Entry("\"CAM-7\"", 4)), Verdict::kNamesOnlyOtherCameras, 4},
        ReadCase{"Number", 200, List(Entry("7", 4)), Verdict::kNamesOnlyOtherCameras, 4},
        ReadCase{"ReEncoded", 200, List(Entry("\"cam-\\ufffd\"", 4)), Verdict::kNamesOnlyOtherCameras, 4},
        ReadCase{"OtherCameras", 200, List(Entry("\"cam-1\"", 1) + "," + Entry("\"cam-2\"", 2)),
                 Verdict::kNamesOnlyOtherCameras, 1},
        ReadCase{"NamelessThenOther", 200, List(R"({"cameraId":3},)" + Entry("\"cam-1\"", 1)),
                 Verdict::kNamesOnlyOtherCameras, 3},
        ReadCase{"OtherThenNotAnObject", 200, List(Entry("\"cam-1\"", 1) + ",5"),
                 Verdict::kNamesOnlyOtherCameras, 1},
        ReadCase{"FirstNotAnObject", 200, List("5," + Entry("\"cam-1\"", 1)),
                 Verdict::kNamesOnlyOtherCameras, 0},
        // Refusals of the client.
        ReadCase{"Status401Empty", 401, "", Verdict::kClientRefused, 0},
        ReadCase{"Status403Explained", 403, R"({"code":"0x02401003","msg":"signature does not match"})",
                 Verdict::kClientRefused, 0, "0x02401003", "signature does not match"},
        ReadCase{"Status403NotJson", 403, "<html>Forbidden</html>", Verdict::kClientRefused, 0},
        ReadCase{"Status403NumberCode", 403, R"({"code":17,"msg":["x"]})", Verdict::kClientRefused, 0,
                 "17"},
        ReadCase{"ErrorCodeNoData", 200, R"({"code":"0x02401002","msg":"unknown application key"})",
                 Verdict::kClientRefused, 0, "0x02401002", "unknown application key"},
        ReadCase{"ErrorCodeEmptyList", 200, R"({"code":5,"msg":"no","data":{"list":[]}})",
                 Verdict::kClientRefused, 0, "5", "no"},
        ReadCase{"ErrorCodeNullData", 200, R"({"code":"E1","data":null})", Verdict::kClientRefused, 0,
                 "E1"},
        ReadCase{"ErrorCodeTrue", 200, R"({"code":true})", Verdict::kClientRefused, 0},
        ReadCase{"MessageControlsReplaced", 403, "{\"msg\":\"bad\\u001b[2J\\u0085key\\u00e9\"}",
                 Verdict::kClientRefused, 0, "", "bad?[2J??key\xc3\xa9"},
        // Not refusals.
        ReadCase{"ErrorCodeWithAnEntry", 200, R"({"code":"E1","data":{"list":[{"cameraId":9}]}})",
                 Verdict::kAnswer, 9},
        ReadCase{"CodeZeroText", 200, R"({"code":"0","data":{"list":[]}})", Verdict::kAnswer, 0},
        ReadCase{"CodeZeroNumber", 200, R"({"code":0,"msg":"ok"})", Verdict::kAnswer, 0},
        ReadCase{"CodeZeroReal", 200, R"({"code":0.0})", Verdict::kAnswer, 0},
        ReadCase{"NullCode", 200, R"({"code":null})", Verdict::kAnswer, 0},
        ReadCase{"NoCode", 200, R"({"data":{"list":[]}})", Verdict::kAnswer, 0},
        ReadCase{"NotJson", 200, "<html>busy</html>", Verdict::kAnswer, 0},
        ReadCase{"Status404", 404, R"({"code":"E1","msg":"x"})", Verdict::kAnswer, 0},
        ReadCase{"Status500", 500, List(Entry("\"cam-7\"", 7)), Verdict::kAnswer, 0},
        ReadCase{"ParsedUpToNul", 200, List(Entry("\"cam-7\"", 7)) + std::string("\0{", 2),
                 Verdict::kAnswer, 7}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading stays lenient: an array id or the text "17" passes ReadLookupReply, and the type error
// surfaces as Json::Exception only when Id() converts it.
TEST(LookupReply, AnIdOfTheWrongKindThrowsOnlyWhenRead) {
  const LookupReply other = ReadLookupReply(200, R"({"data":{"list":[{"cameraIndexCode":"x","cameraId":[1]}]}})", "cam-7");
  EXPECT_EQ(other.verdict, Verdict::kNamesOnlyOtherCameras) << "read without throwing";
  EXPECT_THROW(other.Id(), Json::Exception);
  const LookupReply text = ReadLookupReply(200, R"({"data":{"list":[{"cameraId":"17"}]}})", "cam-7");
  EXPECT_THROW(text.Id(), Json::Exception);
}

TEST(LookupReply, PrintableTextIsBoundedAtACharacter) {
  struct Case {
    std::string text;
    size_t most;
    std::string shown;
  };
  const std::string e = "\xc3\xa9";  // U+00E9, two bytes
  // most is a byte limit the result never exceeds. Longer text is cut at a character boundary and
  // ends in "...": four two-byte characters plus x is 9 bytes, so with 8 only two characters fit
  // beside the dots. Control bytes, invalid, truncated, overlong or surrogate sequences become one
  // ? per byte, and a limit under three leaves only dots.
  for (const Case& c : {
           Case{"plain", 10, "plain"},
           Case{"exactly ten", 11, "exactly ten"},
           Case{"one too many", 11, "one too ..."},
           Case{e + e + e + e, 8, e + e + e + e},
           Case{e + e + e + e + "x", 8, e + e + "..."},
           Case{"ab\x01\xff\xc3", 10, "ab???"},
           Case{"\xe0\x80\x80", 10, "???"},  // overlong
           Case{"\xed\xa0\x80", 10, "???"},  // a surrogate
           Case{"\xf0\x9f\x98\x80", 10, "\xf0\x9f\x98\x80"},
           Case{"tab\there", 20, "tab?here"},
           Case{"abcdef", 2, ".."},
       }) {
    EXPECT_EQ(vestra::PrintableText(c.text, c.most), c.shown) << c.text;
    EXPECT_LE(vestra::PrintableText(c.text, c.most).size(), c.most);
  }
}

TEST(LookupReply, ClientRefusedTextNamesStatusMessageAndWhatToCheck) {
  const LookupReply refusal =
      ReadLookupReply(403, R"({"code":"0x02401003","msg":"signature does not match"})", "cam-7");
  const std::string text = vestra::ClientRefusedText(403, refusal);
  // rfind from position 0 matches only at the start, so this checks the text begins with
  // kClientRefusedMessage.
  EXPECT_EQ(text.rfind(vestra::kClientRefusedMessage, 0), 0u) << text;
  for (const char* part : {"HTTP 403", "0x02401003", "\"signature does not match\"", "key and secret", "clock"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  // An empty 401 body gives no code or message, so the status is followed directly by a semicolon.
  const std::string bare = vestra::ClientRefusedText(401, ReadLookupReply(401, "", "cam-7"));
  EXPECT_NE(bare.find("HTTP 401;"), std::string::npos) << bare;
}

}  // namespace
