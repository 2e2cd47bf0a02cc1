/*
 * Tests how one HTTP exchange becomes a LookupReply. JudgeExchange reads an HttpOutcome (status,
 * body, content type and transport facts) for the asked code and gives a verdict, an id read only
 * on demand, the server's code and a printable message. CondensedBody bounds a body as it streams
 * in, before it is judged. PrintableText and ClientRefusedText shape server text for display, with
 * any echo of the request body or token removed. JudgeListExchange judges a reply to several codes
 * at once, giving each code its own LookupReply.
 */
#include "catalogue/webapi/LookupReply.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using vestra::CondensedBody;
using vestra::HttpOutcome;
using vestra::JudgeExchange;
using vestra::LookupReply;
using Verdict = LookupReply::Verdict;

// Builds a reply whose transport fields stay at HttpOutcome's defaults; the content type is JSON
// unless given.
HttpOutcome Reply(long status, std::string body, std::string contentType = "application/json") {
  HttpOutcome outcome;
  outcome.status = status;
  outcome.body = std::move(body);
  outcome.contentType = std::move(contentType);
  return outcome;
}

// code and message default to empty, which is what most cases expect.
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

TEST_P(ReadTable, OneVerdictPerReply) {
  const ReadCase& c = GetParam();
  // Every case is judged as a lookup of "cam-7".
  const LookupReply reply = JudgeExchange(Reply(c.status, c.body), "cam-7");
  EXPECT_EQ(reply.verdict, c.verdict);
  EXPECT_EQ(reply.Id(), c.id);
  EXPECT_EQ(reply.code, c.code);
  EXPECT_EQ(reply.message, c.message);
}

// The code is spliced in raw, so callers pass a quoted string, a number or null;
// Entry("\"cam-7\"", 7) gives {"cameraIndexCode":"cam-7","cameraId":7}.
std::string Entry(const std::string& code, int id) {
  return R"({"cameraIndexCode":)" + code + R"(,"cameraId":)" + std::to_string(id) + "}";
}
// Wraps the entries in data.list, the shape the lookup reads.
std::string List(const std::string& entries) { return R"({"data":{"list":[)" + entries + "]}}"; }

INSTANTIATE_TEST_SUITE_P(
    Replies, ReadTable,
    ::testing::Values(
        // An id only from the entry naming the asked camera, wherever it stands.
        ReadCase{"Named", 200, List(Entry("\"cam-7\"", 7)), Verdict::kAnswer, 7},
        ReadCase{"NamedSecond", 200, List(Entry("\"cam-1\"", 1) + "," + Entry("\"cam-7\"", 7)),
                 Verdict::kAnswer, 7},
        ReadCase{"NamedAfterANamelessOne", 200, List(R"({"cameraId":3},)" + Entry("\"cam-7\"", 7)),
                 Verdict::kAnswer, 7},
        ReadCase{"OtherCase", 200, List(Entry("\"CAM-7\"", 4)), Verdict::kAnswer, 4},
        ReadCase{"SiblingThenOtherCase", 200, List(Entry("\"cam-7-sib\"", 9) + "," + Entry("\"CAM-7\"", 1007)),
                 Verdict::kAnswer, 1007},
        ReadCase{"ExactBeatsOtherCase", 200, List(Entry("\"CAM-7\"", 4) + "," + Entry("\"cam-7\"", 7)),
                 Verdict::kAnswer, 7},
        ReadCase{"NamedTwiceAlike", 200, List(Entry("\"cam-7\"", 7) + "," + Entry("\"cam-7\"", 7)),
                 Verdict::kAnswer, 7},
        ReadCase{"NamedTwiceDifferently", 200, List(Entry("\"cam-7\"", 7) + "," + Entry("\"cam-7\"", 8)),
                 Verdict::kAmbiguous, 0},
        ReadCase{"NamedTwiceInOtherCase", 200, List(Entry("\"CAM-7\"", 7) + "," + Entry("\"Cam-7\"", 8)),
                 Verdict::kAmbiguous, 0},
        // Entries without names: the first answers.
        ReadCase{"Nameless", 200, List(R"({"cameraId":3})"), Verdict::kAnswer, 3},
        ReadCase{"NullName", 200, List(Entry("null", 3)), Verdict::kAnswer, 3},
        ReadCase{"FirstNotAnObject", 200, List("5"), Verdict::kAnswer, 0},
        // Entries naming other cameras never give their ids.
        ReadCase{"Number", 200, List(Entry("7", 4)), Verdict::kNamesOthers, 0},
        ReadCase{"ReEncoded", 200, List(Entry("\"cam-\\ufffd\"", 4)), Verdict::kNamesOthers, 0},
        ReadCase{"OtherCameras", 200, List(Entry("\"cam-1\"", 1) + "," + Entry("\"cam-2\"", 2)),
                 Verdict::kNamesOthers, 0},
        ReadCase{"NamelessThenOther", 200, List(R"({"cameraId":3},)" + Entry("\"cam-1\"", 1)),
                 Verdict::kNamesOthers, 0},
        ReadCase{"Prefix", 200, List(Entry("\"cam-70\"", 70)), Verdict::kNamesOthers, 0},
        // No entry: the server's 0, or its error code.
        ReadCase{"CodeZeroText", 200, R"({"code":"0","data":{"list":[]}})", Verdict::kNoEntry, 0, "0"},
        ReadCase{"CodeZeroNumber", 200, R"({"code":0,"msg":"ok"})", Verdict::kNoEntry, 0, "0", "ok"},
        ReadCase{"NullCode", 200, R"({"code":null})", Verdict::kNoEntry, 0},
        ReadCase{"NoCode", 200, R"({"data":{"list":[]}})", Verdict::kNoEntry, 0},
        ReadCase{"ErrorCodeNoData", 200, R"({"code":"0x02401002","msg":"unknown application key"})",
                 Verdict::kErrorCode, 0, "0x02401002", "unknown application key"},
        ReadCase{"ErrorCodeEmptyList", 200, R"({"code":5,"msg":"no","data":{"list":[]}})", Verdict::kErrorCode,
                 0, "5", "no"},
        ReadCase{"ErrorCodeNullData", 200, R"({"code":"E1","data":null})", Verdict::kErrorCode, 0, "E1"},
        ReadCase{"ErrorCodeTrue", 200, R"({"code":true})", Verdict::kErrorCode, 0},
        ReadCase{"ErrorCodeWithAnEntry", 200, R"({"code":"E1","data":{"list":[{"cameraId":9}]}})",
                 Verdict::kAnswer, 9, "E1"},
        // Statuses.
        ReadCase{"Status401Empty", 401, "", Verdict::kRefusedClient, 0},
        ReadCase{"Status403Explained", 403, R"({"code":"0x02401003","msg":"signature does not match"})",
                 Verdict::kRefusedClient, 0, "0x02401003", "signature does not match"},
        ReadCase{"Status403NumberCode", 403, R"({"code":17,"msg":["x"]})", Verdict::kRefusedClient, 0, "17"},
        ReadCase{"Status429", 429, "", Verdict::kRefusedPace, 0},
        ReadCase{"Status503", 503, "", Verdict::kRefusedPace, 0},
        ReadCase{"Status301", 301, "", Verdict::kNotWebApi, 0},
        ReadCase{"Status404", 404, R"({"code":"E1","msg":"x"})", Verdict::kNotWebApi, 0, "E1", "x"},
        ReadCase{"Status500", 500, List(Entry("\"cam-7\"", 7)), Verdict::kNotWebApi, 0},
        ReadCase{"NotJson", 200, "<html>portal</html>", Verdict::kNotWebApi, 0},
        ReadCase{"JsonButNoObject", 200, "[1,2]", Verdict::kNotWebApi, 0},
        ReadCase{"Status400", 400, "", Verdict::kOtherStatus, 0},
        ReadCase{"Status201", 201, List(Entry("\"cam-7\"", 7)), Verdict::kOtherStatus, 0},
        // The server's words, printable.
        ReadCase{"MessageControlsReplaced", 403, "{\"msg\":\"bad\\u001b[2J\\u0085key\\u00e9\"}",
                 Verdict::kRefusedClient, 0, "", "bad?[2J??key\xc3\xa9"},
        ReadCase{"ParsedUpToNul", 200, List(Entry("\"cam-7\"", 7)) + std::string("\0{", 2), Verdict::kAnswer,
                 7},
        ReadCase{"BytesAfterTheValueUnread", 200, List(Entry("\"cam-7\"", 7)) + "} garbage\0"s, Verdict::kAnswer, 7},
        // What no JSON holds inside the value: the web API's reply, malformed,
        // never an id nor "not the web API"; its code and message still read.
        ReadCase{"NulInAMessage", 200, "{\"msg\":\"a\0b\","s + R"("data":{"list":[)" + Entry("\"cam-7\"", 7) + "]}}",
                 Verdict::kMalformed, 0, "", "a NUL byte at byte 9 of the body"},
        ReadCase{"NulBetweenMembers", 200, "{\"code\":\"0\",\0"s + R"("data":{"list":[)" + Entry("\"cam-7\"", 7) + "]}}",
                 Verdict::kMalformed, 0, "0", "a NUL byte at byte 12 of the body"},
        ReadCase{"NulInTheAskedName", 200, R"({"data":{"list":[{"cameraIndexCode":"cam-7)" + "\0"s + R"(","cameraId":7}]}})",
                 Verdict::kMalformed, 0, "", "a NUL byte at byte 42 of the body"},
        ReadCase{"LoneHighSurrogate", 200, R"({"data":{"list":[{"cameraIndexCode":"cam-7\ud800","cameraId":7}]}})",
                 Verdict::kMalformed, 0, "", R"(an escape of a lone UTF-16 surrogate ("\ud800") at byte 42 of the body)"},
        ReadCase{"LoneLowSurrogate", 200, R"({"data":{"list":[{"cameraIndexCode":"cam-7\uDC00","cameraId":7}]}})",
                 Verdict::kMalformed, 0, "", R"(an escape of a lone UTF-16 surrogate ("\uDC00") at byte 42 of the body)"},
        ReadCase{"HighThenAnotherEscape", 200, R"({"msg":"\ud800\u0041","code":"0","data":{"list":[]}})",
                 Verdict::kMalformed, 0, "0", R"(an escape of a lone UTF-16 surrogate ("\ud800") at byte 8 of the body)"},
        ReadCase{"SurrogatePair", 200, R"({"msg":"\ud83d\ude00","code":"0","data":{"list":[]}})", Verdict::kNoEntry,
                 0, "0", "\xf0\x9f\x98\x80"},
        ReadCase{"Status403WithANul", 403, "{\"code\":\"0x02401003\",\"msg\":\"sig\0nature\"}"s,
                 Verdict::kRefusedClient, 0, "0x02401003", "sig nature"}),
    [](const auto& info) { return std::string(info.param.name); });

// A body as an exchange keeps it, fed in pieces of `piece` bytes.
HttpOutcome Condensed(long status, const std::string& body, size_t keep, size_t piece) {
  // The last piece is shorter when the body's size is not a multiple of piece.
  CondensedBody condensed(keep);
  for (size_t at = 0; at < body.size(); at += piece) {
    condensed.Append(body.data() + at, std::min(piece, body.size() - at));
  }
  HttpOutcome outcome = Reply(status, condensed.Kept());
  // Carries the cut flag so JudgeExchange knows texts were shortened.
  outcome.textsCut = condensed.TextsCut();
  return outcome;
}

// However long the server's message, and whatever it holds where it is cut,
// the code after it is kept and read, and what is kept reads as JSON.
TEST(CondensedBody, KeepsTheCodeAfterALongMessage) {
  // ASCII, 2- and 4-byte UTF-8, JSON escapes of é and of a surrogate pair, and escaped quote and
  // backslash. Moving the lead from 1010 to 1030 lands the cut inside each kind of unit.
  std::vector<std::string> units = {"x", "\xc3\xa9", "\xf0\x9f\x98\x80", "\\u00e9", "\\ud83d\\ude00", "\\\"", "\\\\"};
  for (const std::string& unit : units) {
    for (size_t lead = 1010; lead <= 1030; ++lead) {
      std::string message(lead, 'k');
      while (message.size() < (2u << 20)) message += unit;
      for (const long status : {200L, 403L}) {
        const std::string body = R"({"msg":")" + message + R"(","code":"0x01b01301","data":null})";
        // 200 bodies keep up to 1 MiB, other statuses up to kKeptBytesOfOtherStatuses.
        const size_t keep = status == 200 ? size_t{1} << 20 : vestra::kKeptBytesOfOtherStatuses;
        // Byte-at-a-time and 4096-byte feeding must give the same outcome.
        for (const size_t piece : {size_t{1}, size_t{4096}}) {
          const HttpOutcome outcome = Condensed(status, body, keep, piece);
          // Even with a 2 MiB message, what is kept stays under kKeptTextBytes plus 100 bytes.
          EXPECT_LT(outcome.body.size(), vestra::kKeptTextBytes + 100);
          EXPECT_TRUE(outcome.textsCut);
          const LookupReply reply = JudgeExchange(outcome, "cam-7");
          EXPECT_EQ(reply.verdict, status == 200 ? Verdict::kErrorCode : Verdict::kRefusedClient) << unit << lead;
          EXPECT_EQ(reply.code, "0x01b01301") << unit << lead;
          // The kept message still starts with its lead of 'k's.
          EXPECT_EQ(reply.message.substr(0, 10), "kkkkkkkkkk") << unit << lead;
        }
      }
    }
  }
}

// Texts inside the entries, and bodies within the bound, are kept byte for
// byte; past the bound only the count goes on.
TEST(CondensedBody, KeepsTheEntriesWhole) {
  const std::string code(5000, 'c');
  const std::string body = List(Entry("\"" + code + "\"", 7));
  // A 5000-byte code inside an entry survives whole even when fed 7 bytes at a time, so the id for
  // that code is still found.
  const HttpOutcome outcome = Condensed(200, body, size_t{1} << 20, 7);
  EXPECT_EQ(outcome.body, body);
  EXPECT_FALSE(outcome.textsCut);
  EXPECT_EQ(JudgeExchange(outcome, code).Id(), 7);

  CondensedBody spaces(100);
  const std::string blank(1000, ' ');
  // 1000 spaces against a bound of 100: the first 100 bytes are kept, and Size() counts all 1000.
  spaces.Append(blank.data(), blank.size());
  EXPECT_EQ(spaces.Kept(), std::string(100, ' '));
  EXPECT_EQ(spaces.Size(), 1000u);
}

// A message cut inside an echo of the token never shows the part it kept.
TEST(CondensedBody, ACutEchoOfTheTokenStaysOut) {
  const std::string body = R"({"appkey":"3f9c1e7b","pageNo":1,"pageSize":100,"sysCodes":"cam-7","time":1})";
  const std::string token = "0123456789abcdef0123456789abcdef";
  // The cut counts the bytes as sent, escaped: 14 digits of the token are
  // kept.
  const size_t escapedBody = Json::FastWriter().write(Json::Value(body)).size() - 3;
  std::string message;
  size_t sent = 0;
  // sent counts escaped bytes of whole body copies while they stay under 1000.
  for (; sent + escapedBody < 1000; sent += escapedBody) message += body;
  // The 'y' padding puts exactly kKeptTextBytes - 14 escaped bytes before the token, so the cut
  // falls after its first 14 digits.
  message += std::string(vestra::kKeptTextBytes - 14 - sent, 'y') + token + " and more";
  Json::Value echo;
  echo["msg"] = message + std::string(4000, 'z');
  echo["code"] = "E9";
  const HttpOutcome outcome = Condensed(403, Json::FastWriter().write(echo), vestra::kKeptBytesOfOtherStatuses, 512);
  // Passing the body and the token lets the judge replace echoed copies of the body with
  // "(request)" and keep the partial token out.
  const LookupReply reply = JudgeExchange(outcome, "cam-7", body, token);
  EXPECT_EQ(reply.code, "E9");
  EXPECT_NE(reply.message.find("(request)yyy"), std::string::npos) << reply.message;
  EXPECT_EQ(reply.message.find("0123"), std::string::npos) << reply.message;
}

// The facts of the connection decide the verdicts of exchanges without a reply.
TEST(LookupReply, ExchangesWithoutAReply) {
  struct Case {
    bool connected, refused, silent;
    Verdict verdict;
  };
  // Without a reply: connected but not silent is kBroken, connected and silent is kSilent, refused
  // is kConnectionRefused, and anything else is kUnreachable.
  for (const Case& c : {Case{true, false, false, Verdict::kBroken}, Case{true, false, true, Verdict::kSilent},
                        Case{false, true, false, Verdict::kConnectionRefused},
                        Case{false, false, false, Verdict::kUnreachable}}) {
    HttpOutcome outcome;
    outcome.transportFailed = true;
    outcome.connected = c.connected;
    outcome.refused = c.refused;
    outcome.silent = c.silent;
    EXPECT_EQ(JudgeExchange(outcome, "cam-7").verdict, c.verdict);
  }
}

// A string id still gives kAnswer; the type error surfaces only when Id() reads it.
TEST(LookupReply, AnIdOfTheWrongKindThrowsOnlyWhenRead) {
  const LookupReply text =
      JudgeExchange(Reply(200, R"({"data":{"list":[{"cameraIndexCode":"cam-7","cameraId":"17"}]}})"), "cam-7");
  EXPECT_EQ(text.verdict, Verdict::kAnswer) << "read without throwing";
  EXPECT_THROW(text.Id(), Json::Exception);
}

TEST(LookupReply, PrintableTextIsBoundedAtACharacter) {
  struct Case {
    std::string text;
    size_t most;
    std::string shown;
  };
  const std::string e = "\xc3\xa9";  // U+00E9, two bytes
  // Results never exceed most bytes, and a cut ends on a whole character plus "...". "one too
  // many" at 11 keeps 8 bytes plus "...", and at 2 only ".." fits. Four é are exactly 8 bytes;
  // adding "x" leaves room only for é é and "..." (7 bytes). Each byte of an invalid, overlong,
  // surrogate, control or reordering sequence becomes '?', while the em dash stays.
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
           // Format characters that reorder, join, break or hide text.
           Case{"a\xe2\x80\xae" "b", 10, "a???b"},      // U+202E
           Case{"a\xe2\x80\xa8" "b", 10, "a???b"},      // U+2028
           Case{"a\xe2\x80\x8b" "b", 10, "a???b"},   // U+200B
           Case{"a\xe2\x81\xa0" "b", 10, "a???b"},   // U+2060
           Case{"\xef\xbb\xbf" "a", 10, "???a"},     // U+FEFF
           Case{"a\xe2\x80\x94" "b", 10, "a\xe2\x80\x94" "b"},  // U+2014 stays
       }) {
    EXPECT_EQ(vestra::PrintableText(c.text, c.most), c.shown) << c.text;
    EXPECT_LE(vestra::PrintableText(c.text, c.most).size(), c.most);
  }
}

// What a server echoes of the request never leaves it: neither the body nor
// the token, however the server spells them.
TEST(LookupReply, TheServersWordsCarryNoRequest) {
  const std::string body = R"({"appkey":"3f9c1e7b","pageNo":1,"pageSize":100,"sysCodes":"cam-7","time":1})";
  const std::string token = "0123456789abcdef0123456789abcdef";
  Json::Value echo;
  echo["code"] = "E9";
  // The echo holds the token, the whole body, and the token in upper case.
  echo["msg"] = "bad request POST /x?token=" + token + " body " + body + " upper 0123456789ABCDEF0123456789ABCDEF";
  const LookupReply reply = JudgeExchange(Reply(403, Json::FastWriter().write(echo)), "cam-7", body, token);
  EXPECT_EQ(reply.message.find(token), std::string::npos) << reply.message;
  EXPECT_EQ(reply.message.find("sysCodes"), std::string::npos) << reply.message;
  // No spelling of the token survives, nor any part of the body, while the server's own words do.
  EXPECT_EQ(reply.message.find("0123456789ABCDEF"), std::string::npos) << reply.message;
  EXPECT_NE(reply.message.find("bad request"), std::string::npos) << reply.message;
}

TEST(LookupReply, ClientRefusedTextNamesStatusMessageAndWhatToCheck) {
  const LookupReply refusal =
      JudgeExchange(Reply(403, R"({"code":"0x02401003","msg":"signature \"does\" not match"})"), "cam-7");
  const std::string text = vestra::ClientRefusedText(refusal);
  // The text starts with kClientRefusedMessage, then names the status, the code, the message
  // quoted with its escapes, and what to check.
  EXPECT_EQ(text.rfind(vestra::kClientRefusedMessage, 0), 0u) << text;
  for (const char* part :
       {"HTTP 403", "0x02401003", R"("signature \"does\" not match")", "key and secret", "clock"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  const std::string bare = vestra::ClientRefusedText(JudgeExchange(Reply(401, ""), "cam-7"));
  // With no body, the status is still named, followed by a semicolon.
  EXPECT_NE(bare.find("HTTP 401;"), std::string::npos) << bare;
}

}  // namespace

namespace list_replies {

using vestra::JudgeListExchange;
using vestra::ListReply;

// The total is spliced in raw before the list, so callers can pass numbers, strings or null.
std::string Body(const std::string& entries, const std::string& total = "") {
  return R"({"code":"0","data":{)" + (total.empty() ? "" : R"("total":)" + total + ",") + R"("list":[)" + entries +
         "]}}";
}

// Per code asked: its id when the list answers it, -1 when it is asked alone.
struct ListCase {
  const char* name;
  std::vector<std::string> codes;
  std::string body;
  // The verdict of the whole exchange; each code's own verdict goes into ids.
  Verdict verdict;           // of the exchange
  // One entry per code asked, in order: its id, or -1 for any verdict other than kAnswer.
  std::vector<int> ids;
  // Whether the exchange matched a code only by case.
  bool otherCase = false;
};

class ListTable : public ::testing::TestWithParam<ListCase> {};

// A list gives a code only the id a lookup of that code alone gives; any code
// it cannot tell goes alone.
TEST_P(ListTable, GivesOnlyIdsALookupAloneGives) {
  const ListCase& c = GetParam();
  // Judged with an empty body and token, so no echo is removed.
  const ListReply reply = JudgeListExchange(Reply(200, c.body), c.codes, "", "");
  EXPECT_EQ(reply.exchange.verdict, c.verdict);
  EXPECT_EQ(reply.exchange.namedInOtherCase, c.otherCase);
  // Every code asked gets exactly one LookupReply, in the order asked.
  ASSERT_EQ(reply.codes.size(), c.codes.size());
  std::vector<int> ids;
  for (const LookupReply& code : reply.codes) ids.push_back(code.verdict == Verdict::kAnswer ? code.Id() : -1);
  EXPECT_EQ(ids, c.ids);
}

// Entries may come in any order. A repeated code is answered at each of its places. A code with
// two ids goes alone. A match in other case counts only when no other asked code claims that
// entry. Nameless and number-named entries give kNoEntry, and entries naming only other codes give
// kNamesOthers.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListTable,
    ::testing::Values(
        ListCase{"InAnyOrder", {"a", "b", "c"}, Body(Entry("\"c\"", 3) + "," + Entry("\"a\"", 1)),
                 Verdict::kAnswer, {1, -1, 3}},
        ListCase{"RepeatedCodeAnsweredOnce", {"a", "b", "a"}, Body(Entry("\"a\"", 1) + "," + Entry("\"b\"", 2)),
                 Verdict::kAnswer, {1, 2, 1}},
        ListCase{"TwoIdsForOneCode", {"a", "b"}, Body(Entry("\"a\"", 1) + "," + Entry("\"a\"", 5) + "," +
                                                      Entry("\"b\"", 2)),
                 Verdict::kAnswer, {-1, 2}},
        ListCase{"OtherCaseAlone", {"abc", "x"}, Body(Entry("\"ABC\"", 7)), Verdict::kAnswer, {7, -1}, true},
        // "ABC" is another code's entry: the unknown "abc" never takes it.
        ListCase{"OtherCaseOfAnotherCode", {"abc", "ABC"}, Body(Entry("\"ABC\"", 7)), Verdict::kAnswer, {-1, 7}},
        // Two codes equal ignoring case: neither can tell whose the entry is.
        ListCase{"OtherCaseOfTwoCodes", {"abc", "aBc"}, Body(Entry("\"ABC\"", 7)), Verdict::kAnswer, {-1, -1}},
        ListCase{"NamelessEntries", {"a", "b"}, Body(R"({"cameraId":1},{"cameraId":2})"), Verdict::kNoEntry,
                 {-1, -1}},
        ListCase{"OnlyOthers", {"a", "b"}, Body(Entry("\"z\"", 9)), Verdict::kNamesOthers, {-1, -1}},
        ListCase{"NoEntry", {"a", "b"}, Body(""), Verdict::kNoEntry, {-1, -1}},
        ListCase{"NumberNames", {"1", "2"}, Body(Entry("1", 1) + "," + Entry("2", 2)), Verdict::kNoEntry, {-1, -1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListReplies, ReadTheServedPageAndItsTotal) {
  const ListReply cut = JudgeListExchange(Reply(200, Body(Entry("\"a\"", 1), "40")), {"a", "b"}, "", "");
  // entries counts what the page served (1), while total keeps the server's 40.
  EXPECT_EQ(cut.entries, 1u);
  EXPECT_EQ(cut.total, 40);
  // A negative, string, real, overflowing or null total reads as -1.
  for (const char* total : {"-1", "\"40\"", "1.5", "1e30", "null"}) {
    EXPECT_EQ(JudgeListExchange(Reply(200, Body(Entry("\"a\"", 1), total)), {"a", "b"}, "", "").total, -1) << total;
  }
  const ListReply refused = JudgeListExchange(Reply(200, R"({"code":"0x02401001","msg":"too many"})"), {"a", "b"},
                                              "", "");
  EXPECT_EQ(refused.exchange.verdict, Verdict::kErrorCode);
  // An error-code reply still gives one LookupReply per code asked.
  EXPECT_EQ(refused.codes.size(), 2u);
}

}  // namespace list_replies
