// The stand-in's lookup answers: a web API that takes lists of codes and one
// that reads the whole sysCodes as one code.
#include <json/json.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using webapi_standin::CameraIdOf;
using webapi_standin::ListLookupReply;
using webapi_standin::ListServing;
using webapi_standin::Received;
using webapi_standin::Reply;
using webapi_standin::SingleCodeLookupReply;
using webapi_standin::SysCodeList;

// The ids every case serves and checks against. "cam,4" holds a comma, so a reply that splits at
// commas can never name it, while one reading the whole text as one code can.
const std::map<std::string, int> kIds = {{"cam-1", 101}, {"cam-2", 102}, {"cam-3", 103}, {"cam,4", 104}};

// The parse result is not checked; the tests read fields from whatever value it leaves.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// Empty indentation writes the body as compact one-line JSON.
std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Builds a request holding only a body, with pageNo 1 and pageSize 100 unless given. Each field is
// a Json::Value, so a case can pass a number, text or array where another type is expected. Path,
// query, headers and token stay empty.
Received LookupOf(const Json::Value& sysCodes, const Json::Value& pageNo = 1, const Json::Value& pageSize = 100) {
  Json::Value body;
  body["appkey"] = "3f9c1e7b";
  body["pageNo"] = pageNo;
  body["pageSize"] = pageSize;
  body["sysCodes"] = sysCodes;
  body["time"] = Json::Int64(1700000000000);
  Received request;
  request.body = Text(body);
  return request;
}

// The codes a reply's entries name, in order, each entry's id checked
// against kIds; total in *total.
std::vector<std::string> NamedCodes(const Reply& reply, uint64_t* total) {
  // A refused reply has no data, so total reads 0 and the loop below runs zero times.
  const Json::Value body = Parse(reply.body);
  *total = body["data"]["total"].asUInt64();
  std::vector<std::string> codes;
  for (const Json::Value& entry : body["data"]["list"]) {
    const std::string code = entry["cameraIndexCode"].asString();
    codes.push_back(code);
    // Both checks share one expectation so that the && stops kIds.at from running, and throwing,
    // for a code kIds lacks.
    EXPECT_TRUE(kIds.count(code) != 0 && entry["cameraId"].asInt() == kIds.at(code)) << code;
  }
  return codes;
}

// Joins the given number of copies with commas: ("cam-1", 5) gives five codes. Zero times still
// gives one code.
std::string Repeated(const std::string& code, size_t times) {
  std::string list = code;
  for (size_t i = 1; i < times; ++i) list += "," + code;
  return list;
}

TEST(SysCodeListTest, SplitsAtEveryComma) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> codes;
  };
  // ",cam-1,," splits into four pieces, the empty ones at both ends included. An empty sysCodes
  // gives one empty code, not none. Quote and backslash must come back decoded from their JSON
  // escapes.
  const Case cases[] = {
      {"one code", LookupOf("cam-1").body, {"cam-1"}},
      {"a list", LookupOf("cam-1,cam-2").body, {"cam-1", "cam-2"}},
      {"empty codes kept", LookupOf(",cam-1,,").body, {"", "cam-1", "", ""}},
      {"no code", LookupOf("").body, {""}},
      {"escapes decoded", LookupOf("a\"b,c\\d,\xc3\xa9").body, {"a\"b", "c\\d", "\xc3\xa9"}},
      {"sysCodes not a string", LookupOf(Json::Value(7)).body, {}},
      {"no sysCodes", R"({"pageNo":1})", {}},
      {"not JSON", "cam-1,cam-2", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SysCodeList(c.body), c.codes) << c.what;
}

TEST(ListLookupReplyTest, NamesEachKnownCodeOnceInTheOrderAskedPaged) {
  struct Case {
    const char* what;
    Received request;
    ListServing serving;
    std::vector<std::string> codes;
    uint64_t total;
  };
  // With pageSize 2 over three codes, page 1 holds the first two entries, page 2 the third and
  // page 3 none; total stays 3 on every page. {1000, 2} caps the asked pageSize of 100 at 2. Five
  // copies with mostCodes 5 are accepted and answered as one entry.
  const Case cases[] = {
      {"order kept", LookupOf("cam-3,cam-1,cam-2"), {}, {"cam-3", "cam-1", "cam-2"}, 3},
      {"unknown codes skipped", LookupOf("cam-9,cam-2,cam-1x,cam-1"), {}, {"cam-2", "cam-1"}, 2},
      {"a repeated code answered once", LookupOf("cam-2,cam-1,cam-2"), {}, {"cam-2", "cam-1"}, 2},
      {"empty codes between commas", LookupOf(",cam-1,,cam-3,"), {}, {"cam-1", "cam-3"}, 2},
      {"a code holding a comma is two codes", LookupOf("cam,4"), {}, {}, 0},
      {"one code", LookupOf("cam-2"), {}, {"cam-2"}, 1},
      {"no code", LookupOf(""), {}, {}, 0},
      {"first page", LookupOf("cam-1,cam-2,cam-3", 1, 2), {}, {"cam-1", "cam-2"}, 3},
      {"last page", LookupOf("cam-1,cam-2,cam-3", 2, 2), {}, {"cam-3"}, 3},
      {"past the last page", LookupOf("cam-1,cam-2,cam-3", 3, 2), {}, {}, 3},
      {"the furthest page", LookupOf("cam-1,cam-2", Json::UInt64(UINT64_MAX), 100), {}, {}, 2},
      {"the server's own page limit", LookupOf("cam-1,cam-2,cam-3"), {1000, 2}, {"cam-1", "cam-2"}, 3},
      {"the longest list", LookupOf(Repeated("cam-1", 5)), {5, 1000}, {"cam-1"}, 1},
  };
  for (const Case& c : cases) {
    const Reply reply = ListLookupReply(c.request, kIds, c.serving);
    uint64_t total = 0;
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(NamedCodes(reply, &total), c.codes) << c.what;
    EXPECT_EQ(total, c.total) << c.what;
  }
}

TEST(ListLookupReplyTest, RefusesWithoutDataListsTooLongAndBodiesItCannotRead) {
  struct Case {
    const char* what;
    Received request;
    ListServing serving;
  };
  // Six copies exceed mostCodes 5 by one. 100000 commas make 100001 empty codes, over the default
  // limit of 1000. A pageSize of "100" is text rather than a number, and an empty body is not
  // JSON.
  const Case cases[] = {
      {"one code more than the longest list", LookupOf(Repeated("cam-1", 6)), {5, 1000}},
      {"thousands of commas", LookupOf(std::string(100000, ',')), {}},
      {"sysCodes not a string", LookupOf(Json::Value(Json::arrayValue)), {}},
      {"page 0", LookupOf("cam-1", 0), {}},
      {"page size 0", LookupOf("cam-1", 1, 0), {}},
      {"page size as text", LookupOf("cam-1", 1, "100"), {}},
      {"not JSON", Received{}, {}},
  };
  for (const Case& c : cases) {
    const Reply reply = ListLookupReply(c.request, kIds, c.serving);
    EXPECT_EQ(reply.status, 400) << c.what;
    EXPECT_FALSE(Parse(reply.body).isMember("data")) << c.what;
    // Besides lacking data, a refusal must carry a code other than "0".
    EXPECT_NE(Parse(reply.body)["code"].asString(), "0") << c.what;
  }
}

TEST(SingleCodeLookupReplyTest, ReadsTheWholeTextAsOneCode) {
  struct Case {
    const char* what;
    std::string sysCodes;
    std::vector<std::string> codes;
  };
  // "cam-1,cam-2" is looked up whole and names nothing. "cam,4" is found as it stands, and 100000
  // commas are one unknown code.
  const Case cases[] = {
      {"one code", "cam-2", {"cam-2"}},
      {"an unknown code", "cam-9", {}},
      {"a list", "cam-1,cam-2", {}},
      {"a code holding a comma", "cam,4", {"cam,4"}},
      {"thousands of commas", std::string(100000, ','), {}},
  };
  for (const Case& c : cases) {
    const Reply reply = SingleCodeLookupReply(LookupOf(c.sysCodes), kIds);
    uint64_t total = 0;
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(NamedCodes(reply, &total), c.codes) << c.what;
    // Each code yields at most one entry, so total equals the number of codes named.
    EXPECT_EQ(total, c.codes.size()) << c.what;
  }
}

TEST(LookupReplyTest, TakesIdsFromAFunction) {
  // "cam-<digit>" is camera 100 + the digit, as in kIds.
  const CameraIdOf idOf = [](const std::string& code) -> std::optional<int> {
    // rfind at position 0 tests the prefix. Size 5 leaves exactly one character after "cam-", so
    // "nothing" gets no id and is skipped.
    if (code.rfind("cam-", 0) != 0 || code.size() != 5) return std::nullopt;
    return 100 + (code[4] - '0');
  };
  uint64_t total = 0;
  EXPECT_EQ(NamedCodes(ListLookupReply(LookupOf("cam-3,nothing,cam-1"), idOf), &total),
            (std::vector<std::string>{"cam-3", "cam-1"}));
  EXPECT_EQ(NamedCodes(SingleCodeLookupReply(LookupOf("cam-3"), idOf), &total), (std::vector<std::string>{"cam-3"}));
  // Taken whole, "cam-3,cam-1" is eleven characters long and fails the size test, so no entry
  // comes back.
  EXPECT_TRUE(NamedCodes(SingleCodeLookupReply(LookupOf("cam-3,cam-1"), idOf), &total).empty());
}

}  // namespace
