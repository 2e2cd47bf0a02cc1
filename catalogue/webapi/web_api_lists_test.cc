// Lookups that carry lists of codes, as a host meets them: through the
// plug-in loaded with dlopen, the SDK double and the loopback stand-in
// playing a web API that takes lists, one that reads the whole sysCodes as
// one code, and ones that bound lists or pages, turn the first list away or
// send strays. Whatever the site, every camera gets the id that one lookup
// per camera (VESTRA_WEBAPI_CODES_PER_LOOKUP=1) gives it.
#include <cpprest/http_msg.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MonitorData.pb.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using webapi_standin::CameraListBody;
using webapi_standin::EntryListBody;
using webapi_standin::ListLookupReply;
using webapi_standin::ListServing;
using webapi_standin::NamedEntry;
using webapi_standin::Received;
using webapi_standin::Reply;
using webapi_standin::ReplySocket;
using webapi_standin::SingleCodeLookupReply;
using webapi_standin::SysCodeList;
using webapi_standin::WebApiStandIn;
using Responder = std::function<Reply(const Received&)>;

const char kCodesPerLookup[] = "VESTRA_WEBAPI_CODES_PER_LOOKUP";
const char kLookupsInFlight[] = "VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT";
// Cameras per page of the plug-in's SDK camera list.
constexpr size_t kSdkPage = 400;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value, false);
  return value;
}

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

size_t CeilDiv(size_t a, size_t b) { return (a + b - 1) / b; }

// --- The trace ---------------------------------------------------------------

// The plug-in reads VESTRA_TRACE once per process, at its first operation:
// this program traces all its calls to a file of its own, and each test
// reads the lines its call appended.
class TraceFile : public ::testing::Environment {
 public:
  static const std::string& Path() {
    static const std::string path = [] {
      const char* dir = getenv("TMPDIR");
      return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/web_api_lists_test." +
             std::to_string(getpid()) + ".trace";
    }();
    return path;
  }
  void SetUp() override {
    std::remove(Path().c_str());
    setenv("VESTRA_TRACE", Path().c_str(), 1);
  }
  void TearDown() override { std::remove(Path().c_str()); }

  static std::streamoff Size() {
    std::ifstream file(Path(), std::ios::binary | std::ios::ate);
    return file ? static_cast<std::streamoff>(file.tellg()) : 0;
  }
  // The lines written from offset on, parsed.
  static std::vector<Json::Value> LinesFrom(std::streamoff offset) {
    std::ifstream file(Path(), std::ios::binary);
    std::vector<Json::Value> lines;
    if (!file) return lines;
    file.seekg(offset);
    std::string line;
    while (std::getline(file, line)) lines.push_back(Parse(line));
    return lines;
  }
};
[[maybe_unused]] ::testing::Environment* const kTrace = ::testing::AddGlobalTestEnvironment(new TraceFile);

// --- Catalogues and what the web API sees of them ------------------------------

struct Camera {
  std::string code;
  int id;  // what a lookup of the code alone gives: 0 when no entry names it alone
};

// A catalogue and the web API's cameras: the codes it knows with their ids,
// and those it names twice, with a second id one above the first.
struct Site {
  std::vector<Camera> cameras;
  std::map<std::string, int> ids;
  std::set<std::string> twins;

  std::set<std::string> Codes() const {
    std::set<std::string> codes;
    for (const Camera& camera : cameras) codes.insert(camera.code);
    return codes;
  }
  // With namesInUpperCase the web API names only upper-case codes byte for
  // byte: "pair-", another camera's code ignoring case, is answered by no
  // entry.
  std::vector<int> ExpectedIds(bool namesInUpperCase = false) const {
    std::vector<int> expected;
    for (const Camera& camera : cameras) {
      expected.push_back(namesInUpperCase && camera.code.rfind("pair-", 0) == 0 ? 0 : camera.id);
    }
    return expected;
  }
};

bool Listable(const std::string& code) { return !code.empty() && code.find(',') == std::string::npos; }

// count cameras "cam-<i>", id 5000 + i.
Site PlainSite(size_t count) {
  Site site;
  for (size_t i = 0; i < count; ++i) {
    const std::string code = "cam-" + std::to_string(i);
    site.ids[code] = 5000 + static_cast<int>(i);
    site.cameras.push_back({code, 5000 + static_cast<int>(i)});
  }
  return site;
}

// count cameras of every kind a list can meet: known codes; codes of no camera
// at the web API ("ghost-"); a code twice, on neighbours and pages apart;
// codes holding a comma ("lot,<i>", whose parts name nothing); empty codes;
// codes the web API names twice with two ids ("twin-", fewer than 1 %, the
// share of cameras without an id of the server's a call bears); codes that differ
// only in letter case ("pair-"/"PAIR-", two cameras). The first ten are plain
// known codes.
Site MixedSite(size_t count) {
  Site site;
  const auto known = [&site](const std::string& code, int id) {
    site.ids[code] = id;
    site.cameras.push_back({code, id});
  };
  for (int i = 0; site.cameras.size() < count; ++i) {
    const std::string n = std::to_string(i);
    if (i < 10) {
      known("cam-" + n, 5000 + i);
    } else if (i % 37 == 0) {
      site.cameras.push_back({"ghost-" + n, 0});
    } else if (i % 53 == 0) {
      const Camera twice = site.cameras.back();
      site.cameras.push_back(twice);
    } else if (i % 89 == 0) {
      const Camera twice = site.cameras[site.cameras.size() / 3];
      site.cameras.push_back(twice);
    } else if (i % 101 == 0) {
      site.cameras.push_back({"lot," + n, 0});
    } else if (i % 211 == 0) {
      site.cameras.push_back({"", 0});
    } else if (i % 197 == 0) {
      site.ids["twin-" + n] = 7000 + i;
      site.twins.insert("twin-" + n);
      site.cameras.push_back({"twin-" + n, 0});
    } else if (i % 149 == 0) {
      known("pair-" + n, 3000 + i);
      known("PAIR-" + n, 4000 + i);
    } else {
      known("cam-" + n, 5000 + i);
    }
  }
  site.cameras.resize(count);
  return site;
}

void SetSdkCameras(const Site& site) {
  std::vector<CameraRecord> records;
  for (const Camera& camera : site.cameras) {
    records.push_back(sdkdouble::MakeCamera(camera.code, "Camera", 1, "dev", "r"));
  }
  sdkdouble::SetCameras(std::move(records));
}

// A web API that takes lists (ListLookupReply over the site's ids), naming
// each twin twice and, when asked, every camera in upper case.
Responder ListWebApi(const Site& site, bool namesInUpperCase = false, ListServing serving = {}) {
  auto ids = std::make_shared<const std::map<std::string, int>>(site.ids);
  auto twins = std::make_shared<const std::set<std::string>>(site.twins);
  return [ids, twins, namesInUpperCase, serving](const Received& request) {
    Reply reply = ListLookupReply(request, *ids, serving);
    if (reply.status != 200 || (twins->empty() && !namesInUpperCase)) return reply;
    Json::Value body = Parse(reply.body);
    Json::Value list(Json::arrayValue);
    for (const Json::Value& entry : body["data"]["list"]) {
      list.append(entry);
      if (twins->count(entry["cameraIndexCode"].asString()) != 0) {
        Json::Value second = entry;
        second["cameraId"] = entry["cameraId"].asInt() + 1;
        list.append(second);
      }
    }
    if (namesInUpperCase) {
      for (Json::Value& entry : list) entry["cameraIndexCode"] = Upper(entry["cameraIndexCode"].asString());
    }
    body["data"]["total"] = body["data"]["total"].asUInt64() + (list.size() - body["data"]["list"].size());
    body["data"]["list"] = list;
    reply.body = Text(body);
    return reply;
  };
}

// One request as the web API received it.
struct Sent {
  std::string sysCodes;
  std::vector<std::string> codes;  // sysCodes split at its commas
  bool list = false;               // more than one code, not one camera's code holding a comma
  int64_t pageNo = -1, pageSize = -1;  // -1: not an integer
  // The very bytes of an earlier request of the call, token and time
  // included: the transport sending one exchange again on a new connection.
  bool repeat = false;
};

// An integer field of a body or a trace line; -1 when absent or not an integer.
int64_t Field(const Json::Value& object, const char* name) {
  const Json::Value& value = object.get(name, Json::Value());
  return value.isIntegral() ? value.asInt64() : -1;
}

// What one catalogue call came to.
struct Outcome {
  bool failed = false;
  std::string message;  // the http_exception's
  std::vector<int> ids;
  std::vector<Sent> sent;                  // in the order received
  std::vector<Json::Value> trace;          // the lines the call wrote
  Json::Value summary;                     // its "catalogue" line
  int Lists() const {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.list; }));
  }
  size_t Largest() const {
    size_t largest = 0;
    for (const Sent& s : sent) largest = std::max(largest, s.list ? s.codes.size() : 1);
    return largest;
  }
  const Sent* FirstList() const {
    for (const Sent& s : sent) {
      if (s.list) return &s;
    }
    return nullptr;
  }
};

// One web API and one adapter object logged in to it.
class Host {
 public:
  Host(Responder responder, std::set<std::string> codes) : m_codes(std::move(codes)) {
    server.SetResponder(std::move(responder));
    adapter = vestra_test::NewAdapter();
    LogIn();
  }
  void LogIn() { vestra_test::LogIn(*adapter, "127.0.0.1", server.port()); }

  Outcome Catalogue() { return Catalogue(*adapter); }

  // A catalogue of another adapter object logged in to this web API.
  Outcome Catalogue(ORVANTA::IOrvantaVestraImp& adapter) {
    Outcome outcome;
    const size_t before = server.Requests().size();
    const std::streamoff traced = TraceFile::Size();
    vestra_test::Request request("");
    std::string reply = "the host's own bytes";
    try {
      EXPECT_TRUE(adapter.GetResourceList(request.buffer, reply));
      ORVANTA::VECTOR_DeviceCamera_V20 cameras;
      EXPECT_TRUE(cameras.ParseFromString(reply));
      for (const auto& camera : cameras.vecdevicecamera()) outcome.ids.push_back(camera.ichannelid());
    } catch (const web::http::http_exception& failure) {
      outcome.failed = true;
      outcome.message = failure.what();
    }
    const std::vector<Received> requests = server.Requests();
    std::set<std::string> seen;
    for (size_t i = before; i < requests.size(); ++i) {
      const Json::Value body = Parse(requests[i].body);
      Sent sent;
      sent.sysCodes = body["sysCodes"].asString();
      sent.codes = SysCodeList(requests[i].body);
      sent.list = sent.codes.size() > 1 && m_codes.count(sent.sysCodes) == 0;
      sent.pageNo = Field(body, "pageNo");
      sent.pageSize = Field(body, "pageSize");
      sent.repeat = !seen.insert(requests[i].query + " " + requests[i].body).second;
      outcome.sent.push_back(std::move(sent));
    }
    outcome.trace = TraceFile::LinesFrom(traced);
    for (const Json::Value& line : outcome.trace) {
      if (line["event"].asString() == "catalogue") outcome.summary = line;
    }
    return outcome;
  }

  // The ids of a catalogue that must succeed.
  Outcome Succeeding() {
    Outcome outcome = Catalogue();
    EXPECT_FALSE(outcome.failed) << outcome.message;
    return outcome;
  }

  WebApiStandIn server;
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> adapter;

 private:
  const std::set<std::string> m_codes;
};

class ListLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    sdkdouble::Reset();
    Unset();
  }
  void TearDown() override { Unset(); }
  static void Unset() {
    unsetenv(kCodesPerLookup);
    unsetenv(kLookupsInFlight);
  }
  // value null: unset.
  static void SetCodesPerLookup(const char* value) {
    if (value == nullptr) {
      unsetenv(kCodesPerLookup);
    } else {
      setenv(kCodesPerLookup, value, 1);
    }
  }

  // The cameras whose ids differ from expected, with their codes, for a
  // message that shows the fault.
  static std::string Differences(const Site& site, const std::vector<int>& ids, const std::vector<int>& expected) {
    if (ids.size() != expected.size()) {
      return std::to_string(ids.size()) + " cameras, not " + std::to_string(expected.size());
    }
    std::ostringstream text;
    int shown = 0, wrong = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == expected[i]) continue;
      ++wrong;
      if (shown++ < 12) {
        text << "\n  camera " << i << " \"" << site.cameras[i].code << "\": " << ids[i] << ", expected "
             << expected[i];
      }
    }
    return wrong == 0 ? "" : std::to_string(wrong) + " cameras differ:" + text.str();
  }
};

// Every list request well formed: pageNo 1, pageSize its number of codes, at
// most `most` codes, each a camera's code that lists may carry (neither empty
// nor holding a comma, so never part of one that does).
void ExpectWellFormedLists(const Outcome& outcome, const std::set<std::string>& codes, size_t most) {
  for (const Sent& sent : outcome.sent) {
    if (!sent.list) continue;
    EXPECT_EQ(sent.pageNo, 1) << sent.sysCodes;
    EXPECT_EQ(sent.pageSize, static_cast<int64_t>(sent.codes.size())) << sent.sysCodes;
    EXPECT_LE(sent.codes.size(), most) << sent.sysCodes;
    for (const std::string& code : sent.codes) {
      EXPECT_TRUE(codes.count(code) != 0 && Listable(code)) << "\"" << code << "\" in the list " << sent.sysCodes;
    }
  }
}

// The catalogue line's counts of exchanges against what the web API
// received: each exchange the plug-in sends arrives at least once, and a few
// arrive twice, byte for byte, when the transport sends one again on a new
// connection.
void ExpectExchangeCounts(const Outcome& outcome) {
  ASSERT_TRUE(outcome.summary.isObject()) << "no catalogue line";
  const Json::Value& summary = outcome.summary;
  int64_t distinct = 0, lists = 0, distinctLists = 0;
  for (const Sent& sent : outcome.sent) {
    distinct += !sent.repeat;
    lists += sent.list;
    distinctLists += sent.list && !sent.repeat;
  }
  EXPECT_GE(Field(summary, "exchanges"), distinct) << Text(summary);
  EXPECT_LE(Field(summary, "exchanges"), static_cast<int64_t>(outcome.sent.size())) << Text(summary);
  EXPECT_GE(Field(summary, "list_exchanges"), distinctLists) << Text(summary);
  EXPECT_LE(Field(summary, "list_exchanges"), lists) << Text(summary);
  if (lists > 0) {
    EXPECT_EQ(Field(summary, "largest_list"), static_cast<int64_t>(outcome.Largest())) << Text(summary);
  } else {
    EXPECT_GE(Field(summary, "largest_list"), 0) << Text(summary);
    EXPECT_LE(Field(summary, "largest_list"), 1) << Text(summary);
  }
}

// --- Lists give the ids single lookups give ------------------------------------

struct EqualityCase {
  const char* name;
  const char* codesPerLookup;  // null: unset
  size_t listSize;             // the lists' size this gives
  bool probe;                  // whether the first list is the probe of two codes
  bool namesInUpperCase;       // the web API names cameras in upper case
};
void PrintTo(const EqualityCase& c, std::ostream* out) { *out << c.name; }

class ListsEqualSingleLookups : public ListLookups, public ::testing::WithParamInterface<EqualityCase> {};

// Over 1,030 cameras of every kind, a web API that takes lists gives each
// camera the id one lookup per camera gives it, in about a request per list
// of the setting's size, the probe and the codes that must go alone; and the
// trace tells those exchanges as the web API counted them.
TEST_P(ListsEqualSingleLookups, CameraByCamera) {
  const EqualityCase& c = GetParam();
  const Site site = MixedSite(1030);
  const std::set<std::string> codes = site.Codes();
  SetSdkCameras(site);

  SetCodesPerLookup("1");
  Host single(ListWebApi(site, c.namesInUpperCase), codes);
  const Outcome baseline = single.Succeeding();
  EXPECT_EQ(Differences(site, baseline.ids, site.ExpectedIds(c.namesInUpperCase)), "") << "one code per request";
  EXPECT_EQ(baseline.Lists(), 0);
  EXPECT_GE(baseline.sent.size(), site.cameras.size());
  ExpectExchangeCounts(baseline);
  EXPECT_EQ(Field(baseline.summary, "list_exchanges"), 0);
  EXPECT_EQ(Field(baseline.summary, "codes_alone_after_list"), 0);
  for (const Json::Value& line : baseline.trace) {
    if (line["event"].asString() == "lookup") {
      EXPECT_LE(line.get("cameras", 1).asInt(), 1) << Text(line);
    }
  }

  SetCodesPerLookup(c.codesPerLookup);
  Host lists(ListWebApi(site, c.namesInUpperCase), codes);
  const Outcome outcome = lists.Succeeding();
  EXPECT_EQ(Differences(site, outcome.ids, baseline.ids), "") << "lists against one code per request";

  ExpectWellFormedLists(outcome, codes, c.listSize);
  const Sent* first = outcome.FirstList();
  ASSERT_NE(first, nullptr) << "no list went out";
  if (c.probe) {
    EXPECT_EQ(first->codes.size(), 2u) << "the probe: " << first->sysCodes;
  }
  EXPECT_EQ(outcome.Largest(), c.listSize);

  // Requests: the lists, the probe, and the codes asked alone (at most twice
  // each: an empty answer on a kept-alive connection is asked once more on a
  // fresh one).
  size_t listable = 0, alone = 0, unnamed = 0;
  std::set<std::string> distinct, aloneDistinct;
  for (const Camera& camera : site.cameras) {
    if (!Listable(camera.code)) {
      ++alone;
      aloneDistinct.insert(camera.code);
      continue;
    }
    ++listable;
    distinct.insert(camera.code);
    if (site.ids.count(camera.code) == 0 || site.twins.count(camera.code) != 0 ||
        camera.code.rfind("pair-", 0) == 0 || camera.code.rfind("PAIR-", 0) == 0) {
      ++unnamed;
    }
  }
  const size_t pages = CeilDiv(site.cameras.size(), kSdkPage);
  const size_t most = (c.probe ? 1 : 0) + CeilDiv(listable, c.listSize) + pages + 2 * (alone + unnamed);
  const size_t least = CeilDiv(distinct.size() - 2, c.listSize) + aloneDistinct.size();
  EXPECT_LE(outcome.sent.size(), most);
  EXPECT_GE(outcome.sent.size(), least);

  // The trace's counts, against the requests the web API received.
  ExpectExchangeCounts(outcome);
  const Json::Value& summary = outcome.summary;
  // Codes a list carried that went alone afterwards: each at least once, and
  // no more often than such requests went.
  std::set<std::string> listed, aloneAfter;
  size_t aloneAfterRequests = 0;
  for (const Sent& sent : outcome.sent) {
    if (sent.list) {
      listed.insert(sent.codes.begin(), sent.codes.end());
    } else if (listed.count(sent.sysCodes) != 0) {
      aloneAfter.insert(sent.sysCodes);
      ++aloneAfterRequests;
    }
  }
  EXPECT_GE(Field(summary, "codes_alone_after_list"), static_cast<int64_t>(aloneAfter.size())) << Text(summary);
  EXPECT_LE(Field(summary, "codes_alone_after_list"), static_cast<int64_t>(aloneAfterRequests)) << Text(summary);
  // A camera whose code a list carried and an entry of its own named has a
  // lookup line saying how many cameras that list carried; all but a page's
  // last code or so went in lists.
  std::map<std::string, int> carried;  // code: the most cameras a lookup line of it names
  for (const Json::Value& line : outcome.trace) {
    if (line["event"].asString() != "lookup") continue;
    int& cameras = carried[line["camera"].asString()];
    cameras = std::max(cameras, line.get("cameras", 1).asInt());
  }
  size_t neverListed = 0;
  for (const Camera& camera : site.cameras) {
    if (camera.code.rfind("cam-", 0) != 0) continue;
    if (listed.count(camera.code) == 0) {
      ++neverListed;
      continue;
    }
    EXPECT_GE(carried[camera.code], 2) << camera.code << ": no lookup line with the \"cameras\" of its list";
    EXPECT_LE(carried[camera.code], static_cast<int>(2 * c.listSize)) << camera.code;
  }
  EXPECT_LE(neverListed, pages);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ListsEqualSingleLookups,
    ::testing::Values(EqualityCase{"Unset", nullptr, 100, true, false},
                      EqualityCase{"Auto", "auto", 100, true, false},
                      EqualityCase{"AutoNamesInUpperCase", "auto", 100, true, true},
                      EqualityCase{"Fixed100", "100", 100, false, false},
                      EqualityCase{"Fixed7", "7", 7, false, false},
                      EqualityCase{"Fixed7NamesInUpperCase", "7", 7, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The setting ----------------------------------------------------------------

struct SettingCase {
  const char* name;
  const char* value;  // null: unset
  bool probe;         // a probe of two codes goes first
  size_t size;        // codes per list after it; 1: no list at all
};
void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.name; }

class CodesPerLookupSetting : public ListLookups, public ::testing::WithParamInterface<SettingCase> {};

// "1" asks one code per request, as before lists; 2..100 fix the list size,
// with no probe; "auto", and any value that is not valid, probe with two
// codes and then list up to 100. Lists go out together, so they are told
// apart by their sizes, not by the order they arrive in.
TEST_P(CodesPerLookupSetting, ChoosesTheListSize) {
  const SettingCase& c = GetParam();
  const Site site = PlainSite(250);
  SetSdkCameras(site);
  SetCodesPerLookup(c.value);
  Host host(ListWebApi(site), site.Codes());
  const Outcome outcome = host.Succeeding();
  EXPECT_EQ(outcome.ids, site.ExpectedIds());
  ExpectWellFormedLists(outcome, site.Codes(), c.size);
  if (c.size == 1) {
    EXPECT_EQ(outcome.Lists(), 0);
    EXPECT_EQ(outcome.sent.size(), site.cameras.size());
    return;
  }
  // The probe is alone on the wire: nothing is listed before its answer.
  ASSERT_NE(outcome.FirstList(), nullptr);
  if (c.probe) {
    EXPECT_EQ(outcome.FirstList()->codes.size(), 2u) << "no probe: " << outcome.FirstList()->sysCodes;
  }
  // Lists of the size, but for the probe and the page's last one.
  int shorter = 0;
  for (const Sent& sent : outcome.sent) shorter += sent.list && sent.codes.size() < c.size;
  EXPECT_EQ(outcome.Largest(), c.size);
  EXPECT_LE(shorter, (c.probe ? 1 : 0) + 1) << "a probe where the setting fixes the size?";
  EXPECT_LE(outcome.sent.size(), (c.probe ? 1 : 0) + CeilDiv(site.cameras.size(), c.size));
}

INSTANTIATE_TEST_SUITE_P(
    Values, CodesPerLookupSetting,
    ::testing::Values(SettingCase{"Unset", nullptr, true, 100}, SettingCase{"Auto", "auto", true, 100},
                      SettingCase{"One", "1", false, 1}, SettingCase{"Two", "2", false, 2},
                      SettingCase{"Seven", "7", false, 7}, SettingCase{"SevenInSpaces", " 7 ", false, 7},
                      SettingCase{"Hundred", "100", false, 100}, SettingCase{"ZeroIsAuto", "0", true, 100},
                      SettingCase{"HundredAndOneIsAuto", "101", true, 100},
                      SettingCase{"NegativeIsAuto", "-7", true, 100}, SettingCase{"WordIsAuto", "seven", true, 100},
                      SettingCase{"EmptyIsAuto", "", true, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A web API without lists ------------------------------------------------------

// A web API that reads the whole sysCodes as one code, with cameras whose
// codes hold a comma: the probe costs one request, its two codes and the
// comma codes are asked alone, and every id comes. Each adapter object
// remembers until its own next Login: another object probes for itself, and
// its Login leaves the first one's memory alone.
TEST_F(ListLookups, ASiteWithoutListsCostsOneProbePerLogin) {
  Site site = PlainSite(240);
  for (size_t i = 7; i < site.cameras.size(); i += 40) {
    const std::string code = "lot," + std::to_string(i);
    site.ids.erase(site.cameras[i].code);
    site.cameras[i].code = code;
    site.ids[code] = site.cameras[i].id;
  }
  SetSdkCameras(site);
  const auto ids = std::make_shared<const std::map<std::string, int>>(site.ids);
  const Responder noLists = [ids](const Received& request) { return SingleCodeLookupReply(request, *ids); };
  const size_t cameras = site.cameras.size();

  SetCodesPerLookup("1");
  Host single(noLists, site.Codes());
  const Outcome baseline = single.Succeeding();
  EXPECT_EQ(baseline.ids, site.ExpectedIds());
  EXPECT_EQ(baseline.sent.size(), cameras);

  SetCodesPerLookup(nullptr);
  Host host(noLists, site.Codes());
  const Outcome first = host.Succeeding();
  EXPECT_EQ(first.ids, site.ExpectedIds());
  EXPECT_EQ(first.sent.size(), cameras + 1);
  ASSERT_EQ(first.Lists(), 1);
  const Sent& probe = *first.FirstList();
  EXPECT_EQ(probe.codes.size(), 2u) << probe.sysCodes;
  EXPECT_EQ(probe.pageNo, 1);
  EXPECT_EQ(probe.pageSize, 2);
  ExpectWellFormedLists(first, site.Codes(), 2);
  ASSERT_TRUE(first.summary.isObject()) << "no catalogue line";
  EXPECT_EQ(Field(first.summary, "exchanges"), static_cast<int64_t>(cameras + 1)) << Text(first.summary);
  EXPECT_EQ(Field(first.summary, "list_exchanges"), 1) << Text(first.summary);
  EXPECT_EQ(Field(first.summary, "largest_list"), 2) << Text(first.summary);
  EXPECT_EQ(Field(first.summary, "codes_alone_after_list"), 2) << Text(first.summary);

  const auto other = vestra_test::NewAdapter();
  vestra_test::LogIn(*other, "127.0.0.1", host.server.port());
  const Outcome others = host.Catalogue(*other);
  EXPECT_FALSE(others.failed) << others.message;
  EXPECT_EQ(others.ids, site.ExpectedIds());
  EXPECT_EQ(others.sent.size(), cameras + 1) << "another adapter object sends no probe of its own";
  EXPECT_EQ(others.Lists(), 1);

  const Outcome second = host.Succeeding();
  EXPECT_EQ(second.ids, site.ExpectedIds());
  EXPECT_EQ(second.sent.size(), cameras) << "a second probe before the next Login";
  EXPECT_EQ(second.Lists(), 0);

  host.LogIn();
  const Outcome third = host.Succeeding();
  EXPECT_EQ(third.ids, site.ExpectedIds());
  EXPECT_EQ(third.sent.size(), cameras + 1) << "no probe after a new Login";
  EXPECT_EQ(third.Lists(), 1);
}

// --- The probe's answers ------------------------------------------------------------

enum class ProbeEnds {
  kLists,           // the site takes lists
  kNoLists,         // one probe, then one code per request until the next Login
  kNoListsAtPace,   // refused for pace every time: three probes at most, single codes
  kListsAtLast,     // refused for pace twice, then answered: lists
};

struct ProbeCase {
  const char* name;
  // The answer to the nth list request (from 1) of the adapter's life; null:
  // the web API's own.
  std::function<std::optional<Reply>(const Received& request, int nth)> list;
  ProbeEnds ends;
};
void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class ProbeAnswers : public ListLookups, public ::testing::WithParamInterface<ProbeCase> {};

// Whatever the probe meets, every camera gets its id and the call never
// fails on the probe's account (a refused client, a port that is not the web
// API). Only a probe whose reply names both its codes lets lists go; a probe
// refused for pace is tried again, three times at most per Login.
TEST_P(ProbeAnswers, DecideListsAndCostNoId) {
  const ProbeCase& c = GetParam();
  const Site site = PlainSite(300);
  SetSdkCameras(site);
  const Responder web = ListWebApi(site);
  auto lists = std::make_shared<int>(0);
  const auto answer = c.list;
  Host host(
      [web, lists, answer](const Received& request) {
        if (SysCodeList(request.body).size() < 2) return web(request);
        const std::optional<Reply> scripted = answer(request, ++*lists);
        return scripted ? *scripted : web(request);
      },
      site.Codes());

  std::vector<Outcome> calls;
  for (int call = 0; call < 4; ++call) {
    calls.push_back(host.Catalogue());
    const Outcome& outcome = calls.back();
    ASSERT_FALSE(outcome.failed) << "call " << call << ": " << outcome.message;
    EXPECT_EQ(outcome.ids, site.ExpectedIds()) << "call " << call;
    ExpectWellFormedLists(outcome, site.Codes(), 100);
  }
  // Probes: the lists of two codes before the first longer one.
  int probes = 0, longer = 0;
  for (const Outcome& outcome : calls) {
    for (const Sent& sent : outcome.sent) {
      if (!sent.list || sent.repeat) continue;
      if (sent.codes.size() > 2) ++longer;
      if (sent.codes.size() == 2 && longer == 0) ++probes;
    }
  }
  switch (c.ends) {
    case ProbeEnds::kLists:
      EXPECT_EQ(probes, 1);
      EXPECT_GT(calls[0].Lists(), 1) << "no list after the probe";
      ASSERT_NE(calls[1].FirstList(), nullptr);
      EXPECT_EQ(calls[1].FirstList()->codes.size(), 100u) << "the next call probes again";
      break;
    case ProbeEnds::kNoLists:
      EXPECT_EQ(calls[0].Lists(), 1);
      EXPECT_EQ(calls[0].sent.size(), site.cameras.size() + 1);
      for (int call = 1; call < 4; ++call) {
        EXPECT_EQ(calls[call].Lists(), 0) << "call " << call;
        EXPECT_EQ(calls[call].sent.size(), site.cameras.size()) << "call " << call;
      }
      break;
    case ProbeEnds::kNoListsAtPace:
      EXPECT_GE(probes, 2) << "a probe refused for pace is never tried again";
      EXPECT_LE(probes, 3);
      EXPECT_EQ(longer, 0);
      break;
    case ProbeEnds::kListsAtLast:
      EXPECT_EQ(probes, 3);
      EXPECT_GT(longer, 0) << "no list after the probe was answered";
      break;
  }
}

std::optional<Reply> Own() { return std::nullopt; }

ProbeCase Refused(const char* name, int status, ProbeEnds ends) {
  return ProbeCase{name,
                   [status](const Received&, int) -> std::optional<Reply> {
                     return Reply{status, R"({"code":"0x02401003","msg":"refused"})"};
                   },
                   ends};
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProbeAnswers,
    ::testing::Values(
        ProbeCase{"BothNamed", [](const Received&, int) { return Own(); }, ProbeEnds::kLists},
        ProbeCase{"BothNamedInUpperCase",
                  [](const Received& request, int nth) -> std::optional<Reply> {
                    if (nth > 1) return Own();
                    const std::vector<std::string> codes = SysCodeList(request.body);
                    return Reply{200, EntryListBody({NamedEntry(Upper(codes[0]), 5000 + std::stoi(codes[0].substr(4))),
                                                     NamedEntry(Upper(codes[1]), 5000 + std::stoi(codes[1].substr(4)))})};
                  },
                  ProbeEnds::kLists},
        ProbeCase{"OneEntry",
                  [](const Received& request, int nth) -> std::optional<Reply> {
                    if (nth > 1) return Own();
                    const std::string code = SysCodeList(request.body)[0];
                    return Reply{200, EntryListBody({NamedEntry(code, 5000 + std::stoi(code.substr(4)))})};
                  },
                  ProbeEnds::kNoLists},
        ProbeCase{"NoEntry",
                  [](const Received&, int nth) -> std::optional<Reply> {
                    if (nth > 1) return Own();
                    return Reply{200, EntryListBody({})};
                  },
                  ProbeEnds::kNoLists},
        ProbeCase{"EntriesOfOtherCameras",
                  [](const Received&, int nth) -> std::optional<Reply> {
                    if (nth > 1) return Own();
                    return Reply{200, EntryListBody({NamedEntry("cam-290", 9), NamedEntry("cam-291", 9)})};
                  },
                  ProbeEnds::kNoLists},
        Refused("Status401", 401, ProbeEnds::kNoLists), Refused("Status403", 403, ProbeEnds::kNoLists),
        ProbeCase{"Status404",
                  [](const Received&, int) -> std::optional<Reply> { return Reply{404, "<html>Not Found</html>"}; },
                  ProbeEnds::kNoLists},
        ProbeCase{"ErrorCode",
                  [](const Received&, int) -> std::optional<Reply> {
                    return Reply{200, R"({"code":"0x01b01301","msg":"resource not found"})"};
                  },
                  ProbeEnds::kNoLists},
        ProbeCase{"Broken",
                  [](const Received&, int) -> std::optional<Reply> {
                    Reply reply;
                    reply.script = [](ReplySocket& socket) {
                      socket.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"co");
                      socket.Reset();
                    };
                    return reply;
                  },
                  ProbeEnds::kNoLists},
        Refused("Status503Always", 503, ProbeEnds::kNoListsAtPace),
        Refused("Status429Always", 429, ProbeEnds::kNoListsAtPace),
        ProbeCase{"Status503TwiceThenAnswered",
                  [](const Received&, int nth) -> std::optional<Reply> {
                    if (nth > 2) return Own();
                    return Reply{503, R"({"msg":"busy"})"};
                  },
                  ProbeEnds::kListsAtLast}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The list size adapts ---------------------------------------------------------

struct AdaptCase {
  const char* name;
  const char* codesPerLookup;  // null: unset
  size_t mostCodes;            // lists longer are refused with `refusal`
  std::optional<Reply> refusal;  // null: the stand-in's own (400, an error code)
  size_t largestPage;
  size_t smallestSize;  // the list size the call may come down to at the least
};
void PrintTo(const AdaptCase& c, std::ostream* out) { *out << c.name; }

class ListSizeAdapts : public ListLookups, public ::testing::WithParamInterface<AdaptCase> {};

// A web API that refuses lists over 10 codes, or pages its entries 25 at a
// time: every id comes, in about as many requests as lists of the size it
// serves need, never one per camera; and the next call does as well. Lists
// of one length refused together, as they come back from a window of them
// in flight, tell the size once: it halves below that length, not once per
// refusal, and never below what the web API took.
TEST_P(ListSizeAdapts, ToWhatTheWebApiServes) {
  const AdaptCase& c = GetParam();
  const Site site = PlainSite(1000);
  SetSdkCameras(site);
  SetCodesPerLookup(c.codesPerLookup);
  const Responder web = ListWebApi(site, false, ListServing{c.refusal ? 1000 : c.mostCodes, c.largestPage});
  const size_t mostCodes = c.mostCodes;
  const std::optional<Reply> refusal = c.refusal;
  Host host(
      [web, mostCodes, refusal](const Received& request) {
        if (refusal && SysCodeList(request.body).size() > mostCodes) return *refusal;
        return web(request);
      },
      site.Codes());
  for (int call = 0; call < 2; ++call) {
    const Outcome outcome = host.Succeeding();
    EXPECT_EQ(outcome.ids, site.ExpectedIds()) << "call " << call;
    ExpectWellFormedLists(outcome, site.Codes(), 100);
    // The lists at the size the call came down to, the refused or short ones
    // of the lookups in flight at each step and their halves, which go out
    // on their own, the probe, a part list per page.
    const size_t bound = CeilDiv(site.cameras.size(), c.smallestSize) + 8 * 5 * 2 + 1 + 3;
    EXPECT_LE(outcome.sent.size(), bound) << "call " << call;
    EXPECT_GE(outcome.sent.size(), CeilDiv(site.cameras.size(), std::min(c.mostCodes, c.largestPage)))
        << "call " << call;
  }
}

Reply StatusOnly(int status) { return Reply{status, "<html>" + std::to_string(status) + "</html>"}; }

INSTANTIATE_TEST_SUITE_P(
    Servings, ListSizeAdapts,
    ::testing::Values(
        AdaptCase{"Status400OverTen", nullptr, 10, std::nullopt, 1000, 5},
        AdaptCase{"Status413OverTen", nullptr, 10, StatusOnly(413), 1000, 5},
        AdaptCase{"Status414OverTen", nullptr, 10, StatusOnly(414), 1000, 5},
        AdaptCase{"Status431OverTen", nullptr, 10, StatusOnly(431), 1000, 5},
        AdaptCase{"ErrorCodeWithoutEntriesOverTen", nullptr, 10,
                  Reply{200, R"({"code":"0x02401001","msg":"too many codes"})"}, 1000, 5},
        AdaptCase{"Status400OverTenFrom40", "40", 10, std::nullopt, 1000, 10},
        AdaptCase{"PagesOfTwentyFive", nullptr, 1000, std::nullopt, 25, 25},
        AdaptCase{"PagesOfTwentyFiveFrom40", "40", 1000, std::nullopt, 25, 25}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A list's failure is the list's -----------------------------------------------

// What a server before the web API (a proxy, a firewall, a gateway) does to a
// lookup it will not carry.
enum class Fault { kReset, kCloseWithoutReply, kStatus502, kStatus504, kStatus429, kSilence };

Reply Faulty(Fault fault) {
  Reply reply;
  switch (fault) {
    case Fault::kReset:
      reply.script = [](ReplySocket& socket) { socket.Reset(); };
      break;
    case Fault::kCloseWithoutReply:
      reply.script = [](ReplySocket&) {};
      break;
    case Fault::kStatus502:
      return Reply{502, "<html>Bad Gateway</html>"};
    case Fault::kStatus504:
      return Reply{504, "<html>Gateway Time-out</html>"};
    case Fault::kStatus429:
      return Reply{429, R"({"msg":"too many requests"})"};
    case Fault::kSilence:
      reply.script = [](ReplySocket& socket) { socket.AwaitClientClose(); };
      break;
  }
  return reply;
}

struct ListFaultCase {
  const char* name;
  Fault fault;
  // Whether the fault meets the request: the codes it carries, its body's
  // bytes, and how many requests the server answered before.
  std::function<bool(size_t codes, size_t bodyBytes, int answered)> meets;
  size_t takes;  // the list size that the halves come down to at most
};
void PrintTo(const ListFaultCase& c, std::ostream* out) { *out << c.name; }

class ListFaults : public ListLookups, public ::testing::WithParamInterface<ListFaultCase> {};

// Lists that a server before the web API will not carry, while it carries
// the shorter ones and every single code: whatever it does to them, the
// failure is the list's. The list is asked again in halves and the call's
// lists keep to what the server takes: every camera gets its id, in about as
// many requests as lists of that size need.
TEST_P(ListFaults, CostTheListNotTheCall) {
  const ListFaultCase& c = GetParam();
  if (c.fault == Fault::kSilence) setenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1", 1);
  const Site site = PlainSite(1000);
  SetSdkCameras(site);
  const Responder web = ListWebApi(site);
  const auto meets = c.meets;
  const Fault fault = c.fault;
  auto answered = std::make_shared<int>(0);
  Host host(
      [web, meets, fault, answered](const Received& request) {
        if (meets(SysCodeList(request.body).size(), request.body.size(), *answered)) return Faulty(fault);
        ++*answered;
        return web(request);
      },
      site.Codes());
  const Outcome outcome = host.Catalogue();
  unsetenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S");
  ASSERT_FALSE(outcome.failed) << outcome.message;
  EXPECT_EQ(outcome.ids, site.ExpectedIds());
  ExpectWellFormedLists(outcome, site.Codes(), 100);
  // The lists of the size the server takes, the lists refused on the way
  // down (a window's worth per halving), the probe, a part list per page.
  EXPECT_LE(outcome.sent.size(), CeilDiv(site.cameras.size(), c.takes) + 8 * 8 + 1 + 3);
  if (fault == Fault::kSilence) {
    // Each silence costs an idle bound: the first brings the lists down to
    // a length the server answers, not a half of it after another.
    std::set<size_t> silentLengths;
    for (const Sent& sent : outcome.sent) {
      if (sent.list && meets(sent.codes.size(), 0, 0)) silentLengths.insert(sent.codes.size());
    }
    ASSERT_FALSE(silentLengths.empty());
    EXPECT_GT(2 * *silentLengths.begin(), *silentLengths.rbegin())
        << "lists of " << *silentLengths.begin() << " to " << *silentLengths.rbegin() << " codes went silent";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ListFaults,
    ::testing::Values(
        ListFaultCase{"ResetOverTwenty", Fault::kReset, [](size_t codes, size_t, int) { return codes > 20; }, 12},
        ListFaultCase{"ClosedWithoutReplyOverTwenty", Fault::kCloseWithoutReply,
                      [](size_t codes, size_t, int) { return codes > 20; }, 12},
        ListFaultCase{"BodiesOver600BytesResetAfterFiveAnswers", Fault::kReset,
                      [](size_t, size_t bytes, int answered) { return answered >= 5 && bytes > 600; }, 25},
        ListFaultCase{"Status502OverTwenty", Fault::kStatus502, [](size_t codes, size_t, int) { return codes > 20; },
                      12},
        ListFaultCase{"Status504OverTwenty", Fault::kStatus504, [](size_t codes, size_t, int) { return codes > 20; },
                      12},
        ListFaultCase{"SilentOverTwenty", Fault::kSilence, [](size_t codes, size_t, int) { return codes > 20; }, 12},
        ListFaultCase{"Status429ForEveryListAfterTheProbe", Fault::kStatus429,
                      [](size_t codes, size_t, int) { return codes > 2; }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Lists keep their worth ---------------------------------------------------------

struct WorthCase {
  const char* name;
  std::function<bool(size_t camera)> unknown;  // a code the web API has no camera for
  // A list holding an unknown code is refused whole, 200 with an error code,
  // as that code alone is; otherwise the unknown code has no entry.
  bool refusesListsHoldingUnknown;
  size_t largestPage;     // entries per page at most
  bool totalSaysThePage;  // "total" counts only the page's entries, so nothing says it is short
  size_t mostRequests;    // for 2,000 cameras
};
void PrintTo(const WorthCase& c, std::ostream* out) { *out << c.name; }

// One camera in each hundred, a different one in each, never the first two.
bool OnePercent(size_t camera) { return camera % 100 == (camera / 100 * 37 + 50) % 100; }

class ListsKeepTheirWorth : public ListLookups, public ::testing::WithParamInterface<WorthCase> {};

// Servers that take lists of 100 but answer some of them less than fully: an
// unknown code makes one refuse its whole list, the probe meets an unknown
// camera, a page is cut at 20 with nothing saying so. Each camera gets the id
// one lookup per camera gives it (0 for the unknown ones), and the cost stays
// near the clean server's 21 requests, never one per camera: a refused list
// costs a split of itself, a probe that met an unknown camera is made again
// with other codes, a short page a second one.
TEST_P(ListsKeepTheirWorth, AtAboutTheCleanServersCost) {
  const WorthCase& c = GetParam();
  Site site = PlainSite(2000);
  auto unknown = std::make_shared<std::set<std::string>>();
  for (size_t i = 0; i < site.cameras.size(); ++i) {
    if (!c.unknown(i)) continue;
    unknown->insert(site.cameras[i].code);
    site.ids.erase(site.cameras[i].code);
    site.cameras[i].id = 0;
  }
  SetSdkCameras(site);
  const Responder web = ListWebApi(site, false, ListServing{1000, c.largestPage});
  const bool refuses = c.refusesListsHoldingUnknown;
  const bool totalSaysThePage = c.totalSaysThePage;
  Host host(
      [web, unknown, refuses, totalSaysThePage](const Received& request) {
        if (refuses) {
          for (const std::string& code : SysCodeList(request.body)) {
            if (unknown->count(code) != 0) return Reply{200, R"({"code":"0x01b01301","msg":"resource not found"})"};
          }
        }
        Reply reply = web(request);
        if (totalSaysThePage && reply.status == 200) {
          Json::Value body = Parse(reply.body);
          body["data"]["total"] = body["data"]["list"].size();
          reply.body = Text(body);
        }
        return reply;
      },
      site.Codes());
  const Outcome outcome = host.Catalogue();
  ASSERT_FALSE(outcome.failed) << outcome.message;
  EXPECT_EQ(Differences(site, outcome.ids, site.ExpectedIds()), "");
  ExpectWellFormedLists(outcome, site.Codes(), 100);
  EXPECT_LE(outcome.sent.size(), c.mostRequests) << outcome.Lists() << " lists";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ListsKeepTheirWorth,
    ::testing::Values(
        WorthCase{"OnePercentUnknownRefusingTheirLists", OnePercent, true, 1000, false, 400},
        WorthCase{"OnePercentUnknownWithoutEntries", OnePercent, false, 1000, false, 70},
        WorthCase{"TheProbesSecondCameraUnknown", [](size_t i) { return i == 1; }, false, 1000, false, 60},
        WorthCase{"TheProbesFirstCameraUnknownRefusingTheList", [](size_t i) { return i == 0; }, true, 1000, false,
                  60},
        WorthCase{"BothProbedCamerasUnknown", [](size_t i) { return i < 2; }, false, 1000, false, 60},
        WorthCase{"PagesCutAtTwentyTotalSaysTwenty", [](size_t) { return false; }, false, 20, true, 130},
        WorthCase{"PagesCutAtTwentyTotalTells", [](size_t) { return false; }, false, 20, false, 130}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Codes the same ignoring case --------------------------------------------------

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "CAM-7" and "cam-7" both in the catalogue (and "CAM-250" before "cam-250"),
// the web API knowing only the upper-case ones and matching codes ignoring
// case, naming each entry as it knows it: the lower-case code is answered by
// no entry of its own and has 0, never the other camera's id, alone or in
// lists, whichever of the two the catalogue holds first.
TEST_F(ListLookups, ACodeTheSameIgnoringCaseAsAnothersNeverTakesItsId) {
  Site site = PlainSite(300);
  for (const size_t n : {7, 250}) {
    const std::string code = site.cameras[n].code;
    site.ids.erase(code);
    site.ids[Upper(code)] = 9000 + static_cast<int>(n);
    site.cameras[n].id = 0;
  }
  site.cameras.push_back({"CAM-7", 9007});
  site.cameras.insert(site.cameras.begin() + 3, Camera{"CAM-250", 9250});
  SetSdkCameras(site);
  auto known = std::make_shared<std::map<std::string, std::pair<std::string, int>>>();  // by lower case
  for (const auto& [code, id] : site.ids) (*known)[Lower(code)] = {code, id};
  const Responder caseBlind = [known](const Received& request) {
    Reply reply = ListLookupReply(request, [known](const std::string& code) -> std::optional<int> {
      const auto found = known->find(Lower(code));
      return found == known->end() ? std::nullopt : std::optional<int>(found->second.second);
    });
    if (reply.status != 200) return reply;
    Json::Value body = Parse(reply.body);
    for (Json::Value& entry : body["data"]["list"]) {
      entry["cameraIndexCode"] = known->at(Lower(entry["cameraIndexCode"].asString())).first;
    }
    reply.body = Text(body);
    return reply;
  };
  for (const char* codesPerLookup : {"1", "7", static_cast<const char*>(nullptr)}) {
    SetCodesPerLookup(codesPerLookup);
    Host host(caseBlind, site.Codes());
    const Outcome outcome = host.Succeeding();
    EXPECT_EQ(Differences(site, outcome.ids, site.ExpectedIds()), "")
        << "codes per lookup: " << (codesPerLookup != nullptr ? codesPerLookup : "unset");
  }
}

// --- Strays ---------------------------------------------------------------------

struct StrayCase {
  const char* name;
  const char* lookupsInFlight;  // null: the window adapts
  const char* codesPerLookup;   // null: unset
  bool nameless;                // the stray names no camera, id 7; otherwise a copy of the reply
};
void PrintTo(const StrayCase& c, std::ostream* out) { *out << c.name; }

class ListStrays : public ListLookups, public ::testing::WithParamInterface<StrayCase> {};

// Every reply is followed 1 ms later, on its kept-alive connection, by a
// stray: a copy of it, naming the codes of the list before, or an entry of
// id 7 naming no camera. A list that reads it as its reply names none of its
// codes: it goes out again on a fresh connection, and every camera keeps its
// own id.
TEST_P(ListStrays, NeverLoseOrMoveAnId) {
  const StrayCase& c = GetParam();
  const Site site = PlainSite(1000);
  SetSdkCameras(site);
  if (c.lookupsInFlight != nullptr) setenv(kLookupsInFlight, c.lookupsInFlight, 1);
  SetCodesPerLookup(c.codesPerLookup);
  const Responder web = ListWebApi(site);
  const bool nameless = c.nameless;
  Host host(
      [web, nameless](const Received& request) {
        Reply reply = web(request);
        reply.strayCopyAfter = std::chrono::milliseconds(1);
        if (nameless) reply.strayBody = CameraListBody("7");
        return reply;
      },
      site.Codes());
  for (int call = 0; call < 2; ++call) {
    const Outcome outcome = host.Succeeding();
    EXPECT_EQ(outcome.ids, site.ExpectedIds()) << "call " << call;
  }
  EXPECT_GT(host.server.StraysSent(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Strays, ListStrays,
    ::testing::Values(StrayCase{"CopiesOneInFlightAuto", "1", nullptr, false},
                      StrayCase{"CopiesOneInFlightSeven", "1", "7", false},
                      StrayCase{"CopiesWindowAdaptingSeven", nullptr, "7", false},
                      StrayCase{"NamelessOneInFlightAuto", "1", nullptr, true},
                      StrayCase{"NamelessWindowAdaptingSeven", nullptr, "7", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
