// The simulated VMS over real loopback sockets: the web API lookup and the
// private protocol of the simulated SDK.
#include "sim/Server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <json/json.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/Digest.h"
#include "sim/HttpClient.h"
#include "tests/support/Ipv6Loopback.h"

namespace vestra_sim {
namespace {

// Credentials shared by every server these tests start and by the requests that prove logins and
// sign lookups with them; the fixture, the lifetime test and the address test all use the same
// three values.
constexpr char kPassword[] = "test-password";
constexpr char kAppKey[] = "3f9c1e7b";
constexpr char kSecret[] = "6bd0d765e1b7bd832528fa6837ed9da8";
// The path a lookup's token covers: the token is the MD5 hex of this path, then the body exactly
// as sent, then the secret. Any change to the body's bytes, even reordered members, needs a new
// token.
constexpr char kLookupPath[] = "/webapi/service/vss/getPlatCameraResListBySysCodes";

// Wall-clock milliseconds since the epoch, the scale of a lookup's "time" field. The refusal test
// shifts it by ten minutes either way to fall outside what the server accepts.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The parse result is ignored. Tests read members of whatever value comes back and compare them
// with what they expect, so a refused or empty reply shows up as a failed comparison, not a crash.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// Compact JSON with no indentation. The same string is both sent as the body and hashed into the
// token, so tests take both from one call to Text.
std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Options every fixture server starts with: the password serves SDK logins, and the application
// key and secret serve the signed web API.
ServerOptions TestOptions() {
  ServerOptions options;
  options.password = kPassword;
  options.appKey = kAppKey;
  options.appSecret = kSecret;
  return options;
}

// Each test gets its own server started on the example site named at build time. This is why tests
// compare counters such as LookupsAnswered with exact numbers.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure in SetUp skips the test body, so no test runs against a site that failed to
    // load or a server that did not start.
    ASSERT_TRUE(Site::Load(VESTRA_SIM_EXAMPLE_SITE, &site_, &error)) << error;
    server_ = std::make_unique<Server>(site_, TestOptions());
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // Posts over loopback with a 3000 ms bound. A non-empty session travels in the X-Vestra-Session
  // header, the header the SDK routes read. A failed post is only an EXPECT failure, so the caller
  // still gets a response to check, left as HttpResponse starts.
  HttpResponse Send(const std::string& target, const std::string& body, const std::string& session = "") {
    HttpResponse response;
    std::string error;
    std::vector<std::string> headers;
    if (!session.empty()) headers.push_back("X-Vestra-Session: " + session);
    EXPECT_TRUE(Post("127.0.0.1", server_->port(), target, body, headers, 3000, &response, &error)) << error;
    return response;
  }

  // The token is taken as given, so tests can send a wrong, empty or re-cased token on purpose.
  HttpResponse Lookup(const std::string& body, const std::string& token) {
    return Send(std::string(kLookupPath) + "?token=" + token, body);
  }

  // Signs the body the way the server checks it and sends it as a lookup.
  HttpResponse SignedLookup(const std::string& body) {
    return Lookup(body, Md5Hex(kLookupPath + body + kSecret));
  }

  // The two-step login: ask for a nonce, then prove the password with the SHA-256 hex of
  // "nonce:user:password". A refused login has no "session" member, so this returns an empty
  // string, which tests check for.
  std::string LoginAs(const std::string& user, const std::string& password) {
    const std::string nonce = Parse(Send("/sdk/v1/login/challenge", "{}").body)["nonce"].asString();
    Json::Value login;
    login["user"] = user;
    login["nonce"] = nonce;
    login["proof"] = Sha256Hex(nonce + ":" + user + ":" + password);
    return Parse(Send("/sdk/v1/login", Text(login)).body)["session"].asString();
  }

  Site site_;
  std::unique_ptr<Server> server_;
};

// A lookup for code on page 1 of up to 100 entries, stamped with the current time. Tests change
// members of this value before turning it into text and signing it, because the token covers the
// text.
Json::Value LookupBody(const std::string& code) {
  Json::Value body;
  body["appkey"] = kAppKey;
  body["pageNo"] = 1;
  body["pageSize"] = 100;
  body["sysCodes"] = code;
  body["time"] = Json::Int64(NowMs());
  return body;
}

// A connection of the test's own, for what Post cannot send:
// chunked bodies, several requests on one connection, heads and bodies over
// the server's bounds. Each receive waits at most 30 s: a safety bound against
// a hang, not a timing margin.
class RawConnection {
 public:
  // connected_ becomes true only when all three steps succeed: the socket is made, the 30 s
  // receive bound is set, and the connect is made. Because && stops early, a failed socket() skips
  // both calls on -1.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    const timeval bound{30, 0};
    connected_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // fd_ is -1 when socket() failed; there is then nothing to close.
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies are deleted because a copy would close the same descriptor a second time.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // False when the server has closed or reset the connection first.
  bool Send(const std::string& bytes) {
    // The loop is needed because send may take only part of the bytes. MSG_NOSIGNAL makes writing
    // to a connection the server has closed return an error instead of raising SIGPIPE, which
    // would end the whole test process.
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // Returning 0 or -1 here means the peer is gone or the connection failed.
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one whole response: its status, with its body in *body; 0 when the
  // connection ends or breaks first.
  int Read(std::string* body = nullptr) {
    // Receives until in_ holds a whole head and as many body bytes as its Content-Length names.
    // Bytes past that stay in in_ for the next call, which is how two responses to two requests
    // sent together are read apart.
    for (;;) {
      const size_t headEnd = in_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = in_.substr(0, headEnd);
        // The head is lowercased so the field below is found however the server cases it.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Searching for the name with CRLF before it matches only at the start of a field line.
        // "\r\ncontent-length:" is 17 characters, so the +17 below lands on the value.
        const size_t field = head.find("\r\ncontent-length:");
        // A head without the field counts as having an empty body. Chunked responses are not
        // decoded here.
        const size_t length =
            field == std::string::npos ? 0 : std::strtoul(head.c_str() + field + 17, nullptr, 10);
        if (in_.size() >= headEnd + 4 + length) {
          // The status is the number after "HTTP/1.1 "; for example, "HTTP/1.1 431 ..." gives 431.
          // Any other start gives -1, which matches no expected status.
          const int status = in_.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(in_.c_str() + 9) : -1;
          if (body != nullptr) *body = in_.substr(headEnd + 4, length);
          // Drops this response only, keeping whatever follows it.
          in_.erase(0, headEnd + 4 + length);
          return status;
        }
      }
      char chunk[16384];
      // Waits at most the 30 s bound. A timeout, a reset or the server closing all give n <= 0,
      // and Read then reports 0.
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      in_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Whether the server has ended the connection: a read meets its end or a
  // reset, not data and not the bound.
  bool Ended() {
    // Reads at most one byte. A return of 0 is an orderly close; an error other than EAGAIN or
    // EWOULDBLOCK (the 30 s bound running out) is a reset. A byte of data means the connection has
    // not ended, and that byte is dropped.
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  // -1 when socket() failed.
  int fd_;
  bool connected_ = false;
  // Bytes received and not yet handed out by Read.
  std::string in_;
};

// The head ends with the blank line, and each extra field must end in CRLF. It frames no body
// itself, so callers add Content-Length or chunked encoding.
std::string RequestHead(const std::string& target, const std::string& fields) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + fields +
         "\r\n";
}

// The length is counted in bytes of body. Extra fields go before Content-Length.
std::string WithLength(const std::string& target, const std::string& body, const std::string& fields = "") {
  return RequestHead(target, fields + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// Chunked framing: each chunk is its size in hex, CRLF, the data and CRLF, and a zero-size chunk
// ends the body. A 20-byte body in chunks of 7, for example, goes as chunks of 7, 7 and 6 bytes.
std::string Chunked(const std::string& target, const std::string& body, size_t chunkSize) {
  std::string request = RequestHead(target, "Transfer-Encoding: chunked\r\n");
  for (size_t at = 0; at < body.size(); at += chunkSize) {
    const std::string chunk = body.substr(at, chunkSize);
    char size[24];
    // %zx writes the size in hex as chunked framing requires: a 16-byte chunk is announced as
    // "10".
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    request += size + chunk + "\r\n";
  }
  return request + "0\r\n\r\n";
}

// The signed target for body, for requests sent without the fixture's helpers.
std::string SignedTarget(const std::string& body) {
  return std::string(kLookupPath) + "?token=" + Md5Hex(kLookupPath + body + kSecret);
}

// Entries of a directory of /proc/self: its threads (task) or its open
// descriptors (fd).
size_t EntriesOf(const char* directory) {
  // Names starting with a dot are skipped, which leaves out "." and "..".
  DIR* dir = opendir(directory);
  size_t count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// Each entry of /proc/self/task is one thread of this process.
size_t ThreadsOfThisProcess() { return EntriesOf("/proc/self/task"); }

// A known code is answered with its camera's id from the site. An unknown code still gets 200 with
// an empty list array, and both requests count as answered.
TEST_F(ServerTest, WebApiAnswersSignedLookups) {
  const Json::Value known = Parse(SignedLookup(Text(LookupBody("NFU-CAM-0002"))).body);
  ASSERT_EQ(known["data"]["list"].size(), 1u);
  EXPECT_EQ(known["data"]["list"][0]["cameraId"].asInt(), site_.FindCamera("NFU-CAM-0002")->cameraId);

  const HttpResponse unknown = SignedLookup(Text(LookupBody("NFU-CAM-9999")));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_TRUE(Parse(unknown.body)["data"]["list"].isArray());
  EXPECT_EQ(Parse(unknown.body)["data"]["list"].size(), 0u);
  EXPECT_EQ(server_->LookupsAnswered(), 2u);
}

// Of the four requests before the counters are read, two are lookups (one of them refused for its
// token), between them asking four codes, and three reach the SDK routes: a challenge, a login and
// a camera list refused for its session.
TEST_F(ServerTest, CountsTheRequestsItServes) {
  EXPECT_EQ(SignedLookup(Text(LookupBody("NFU-CAM-0002,NFU-CAM-0007,,NFU-CAM-9999"))).status, 200);
  EXPECT_EQ(Lookup(Text(LookupBody("NFU-CAM-0002")), "0123").status, 403);
  EXPECT_FALSE(LoginAs("operator", kPassword).empty());  // a challenge and a login
  EXPECT_EQ(Send("/sdk/v1/cameras", "{}", "no-session").status, 401);

  // Reading the counters twice and getting the same numbers shows that a read of /sim/v1/counters
  // adds to none of them, sdkRequests included.
  for (int read = 0; read < 2; ++read) {  // a read of the counters counts nowhere
    const HttpResponse counters = Send("/sim/v1/counters", "{}");
    ASSERT_EQ(counters.status, 200);
    const Json::Value counted = Parse(counters.body);
    EXPECT_EQ(counted["lookups"].asUInt64(), 2u);
    EXPECT_EQ(counted["lookupsRefused"].asUInt64(), 1u);
    EXPECT_EQ(counted["codesAsked"].asUInt64(), 4u);
    EXPECT_EQ(counted["sdkRequests"].asUInt64(), 3u);
  }
  EXPECT_EQ(server_->CodesAsked(), 4u);
  EXPECT_EQ(server_->SdkRequests(), 3u);
}

// Each case differs from a good signed lookup in one respect. Each must be refused without a
// "data" member and add one to LookupsRefused, and none may count as answered.
TEST_F(ServerTest, WebApiRefusesWithoutData) {
  const std::string good = Text(LookupBody("NFU-CAM-0002"));
  Json::Value wrongKey = LookupBody("NFU-CAM-0002");
  wrongKey["appkey"] = "00000000";
  Json::Value stale = LookupBody("NFU-CAM-0002");
  stale["time"] = Json::Int64(NowMs() - 10 * 60 * 1000);
  Json::Value future = LookupBody("NFU-CAM-0002");
  future["time"] = Json::Int64(NowMs() + 10 * 60 * 1000);
  Json::Value earliest = LookupBody("NFU-CAM-0002");
  // The most negative time a JSON integer can hold, so the age computed from it is the extreme
  // case.
  earliest["time"] = Json::Int64(INT64_MIN);
  Json::Value timeAsText = LookupBody("NFU-CAM-0002");
  // The same current time, sent as a JSON string instead of a number.
  timeAsText["time"] = std::to_string(NowMs());
  Json::Value codesAsArray = LookupBody("");
  codesAsArray["sysCodes"] = Json::Value(Json::arrayValue);
  codesAsArray["sysCodes"].append("NFU-CAM-0002");
  codesAsArray["sysCodes"].append("NFU-CAM-0003");

  struct Case {
    const char* what;
    std::string body;
    std::string token;
  };
  const Case cases[] = {
      {"token of another body", good, Md5Hex(kLookupPath + Text(wrongKey) + kSecret)},
      {"token signed with another secret", good, Md5Hex(kLookupPath + good + "not-the-secret")},
      {"no token", good, ""},
      {"upper-case token", good, [&] {
         std::string token = Md5Hex(kLookupPath + good + kSecret);
         for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return token;
       }()},
      {"wrong application key", Text(wrongKey), Md5Hex(kLookupPath + Text(wrongKey) + kSecret)},
      {"stale time", Text(stale), Md5Hex(kLookupPath + Text(stale) + kSecret)},
      {"time from the future", Text(future), Md5Hex(kLookupPath + Text(future) + kSecret)},
      {"earliest time", Text(earliest), Md5Hex(kLookupPath + Text(earliest) + kSecret)},
      {"time as text", Text(timeAsText), Md5Hex(kLookupPath + Text(timeAsText) + kSecret)},
      {"body not JSON", "not json", Md5Hex(std::string(kLookupPath) + "not json" + kSecret)},
      {"sysCodes as an array", Text(codesAsArray), Md5Hex(kLookupPath + Text(codesAsArray) + kSecret)},
  };
  for (const Case& c : cases) {
    const HttpResponse response = Lookup(c.body, c.token);
    EXPECT_NE(response.status, 200) << c.what;
    EXPECT_FALSE(Parse(response.body).isMember("data")) << c.what;
  }
  // One refusal per case, counted by std::size so adding a case needs no change here.
  EXPECT_EQ(server_->LookupsRefused(), std::size(cases));
  EXPECT_EQ(server_->LookupsAnswered(), 0u);
}

// A lookup's answer as the list tests read it: the codes its entries name,
// in order, each entry's id checked against the site.
struct ListAnswer {
  // HTTP status of the reply.
  int status = 0;
  // Tells a refusal, which has no "data" member, apart from an answer with an empty list.
  bool hasData = false;
  std::vector<std::string> codes;
  // The reply's data.total, or 0 when the reply has none.
  uint64_t total = 0;
};

// Builds, signs and posts a lookup to any server, not only the fixture's. As it collects the
// codes, each entry's cameraId is checked against the camera the server's site gives for that
// code.
ListAnswer LookUp(const Server& server, const std::string& sysCodes, int pageNo = 1, int pageSize = 100) {
  Json::Value request = LookupBody(sysCodes);
  request["pageNo"] = pageNo;
  request["pageSize"] = pageSize;
  const std::string body = Text(request);
  HttpResponse response;
  std::string error;
  EXPECT_TRUE(Post("127.0.0.1", server.port(), SignedTarget(body), body, {}, 3000, &response, &error)) << error;
  const Json::Value reply = Parse(response.body);
  ListAnswer answer{response.status, reply.isMember("data"), {}, reply["data"]["total"].asUInt64()};
  for (const Json::Value& entry : reply["data"]["list"]) {
    const std::string code = entry["cameraIndexCode"].asString();
    answer.codes.push_back(code);
    const Camera* camera = server.site().FindCamera(code);
    EXPECT_TRUE(camera != nullptr && entry["cameraId"].asInt() == camera->cameraId) << code;
  }
  return answer;
}

// Joined with commas and no comma at either end: {"a","b"} gives "a,b".
std::string Codes(const std::vector<std::string>& codes) {
  std::string joined;
  for (const std::string& code : codes) joined += (joined.empty() ? "" : ",") + code;
  return joined;
}

// Codes are answered in the order asked. Unknown and empty codes are skipped, a repeat is answered
// once at its first place, and spaces are part of a code. Pages and total count only codes that
// name cameras: "unknown,a,unknown,b" names a and b, so page 2 of size 1 holds b and total is 2.
TEST_F(ServerTest, WebApiAnswersCodeListsInTheOrderAskedPaged) {
  const std::string a = "NFU-CAM-0002", b = "NFU-CAM-0007", c = "NFU-CAM-0031", unknown = "NFU-CAM-9999";
  std::vector<std::string> allCameras;
  for (const Camera& camera : site_.cameras) allCameras.push_back(camera.indexCode);
  // The largest list: every camera of the site, then unknown codes up to the
  // largest page.
  std::vector<std::string> largest = allCameras;
  // Pads with the unknown code so the list holds exactly kMaxPageSize codes, while only the site's
  // own cameras are answered.
  largest.resize(kMaxPageSize, unknown);
  struct Case {
    const char* what;
    std::string sysCodes;
    int pageNo;
    int pageSize;
    std::vector<std::string> codes;
    uint64_t total;
  };
  const Case cases[] = {
      {"order kept", c + "," + a + "," + b, 1, 100, {c, a, b}, 3},
      {"unknown codes skipped", unknown + "," + b + "," + unknown + "x," + a, 1, 100, {b, a}, 2},
      {"only unknown codes", unknown + "," + unknown + "0", 1, 100, {}, 0},
      {"a repeated code answered once, where first asked", b + "," + a + "," + b + "," + a, 1, 100, {b, a}, 2},
      {"empty codes between commas", "," + a + ",,," + b + ",", 1, 100, {a, b}, 2},
      {"only commas", ",,,,", 1, 100, {}, 0},
      {"spaces belong to the code", a + ", " + b + " ," + c, 1, 100, {a, c}, 2},
      {"first page", a + "," + b + "," + c, 1, 2, {a, b}, 3},
      {"last page", a + "," + b + "," + c, 2, 2, {c}, 3},
      {"past the last page", a + "," + b + "," + c, 3, 2, {}, 3},
      {"pages count named cameras, not codes", unknown + "," + a + "," + unknown + "," + b, 2, 1, {b}, 2},
      {"the largest list", Codes(largest), 1, kMaxPageSize, allCameras, allCameras.size()},
  };
  for (const Case& k : cases) {
    const ListAnswer answer = LookUp(*server_, k.sysCodes, k.pageNo, k.pageSize);
    EXPECT_EQ(answer.status, 200) << k.what;
    EXPECT_EQ(answer.codes, k.codes) << k.what;
    EXPECT_EQ(answer.total, k.total) << k.what;
  }
  EXPECT_EQ(server_->LookupsAnswered(), std::size(cases));
}

// The bound is on codes asked, not distinct ones: kMaxPageSize + 1 copies of one known code are
// refused. So are 100000 commas, which split into more empty codes than the bound. Both get 400
// without data.
TEST_F(ServerTest, WebApiRefusesListsLongerThanTheLargestPage) {
  const std::vector<std::string> tooLong(kMaxPageSize + 1, "NFU-CAM-0002");
  for (const std::string& sysCodes : {Codes(tooLong), std::string(100000, ',')}) {
    const ListAnswer answer = LookUp(*server_, sysCodes, 1, kMaxPageSize);
    EXPECT_EQ(answer.status, 400) << sysCodes.size();
    EXPECT_FALSE(answer.hasData) << sysCodes.size();
  }
  EXPECT_EQ(server_->LookupsRefused(), 2u);
}

// HTTPS options the server cannot serve with are refused at Start, before
// anything listens.
TEST(ServerTlsTest, RefusesUnusableHttpsOptions) {
  struct Case {
    const char* what;
    std::string certificate;
    std::string key;
    int tlsPort;
    const char* error;
  };
  // A PEM wrapper around text that is not base64. The certificate and key are present, so the
  // presence checks pass, but the HTTPS server cannot load them.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  for (const Case& c : {Case{"a certificate alone", pem, "", 0, "both a certificate and a private key"},
                        Case{"a key alone", "", pem, 0, "both a certificate and a private key"},
                        Case{"an HTTPS port out of range", pem, pem, 70000, "HTTPS port"},
                        Case{"a certificate that is none", pem, pem, 0, "the HTTPS server did not start"}}) {
    // Each case starts a server on a one-camera generated site. Start must fail with an error
    // naming the cause, and tlsPort must stay 0.
    ServerOptions options = TestOptions();
    options.tlsCertificate = c.certificate;
    options.tlsKey = c.key;
    options.tlsPort = c.tlsPort;
    Server server(Site::Generate(1, 1), options);
    std::string error;
    EXPECT_FALSE(server.Start(&error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(server.tlsPort(), 0) << c.what;
  }
}

// Two servers over one site. The list server splits sysCodes at commas, so it never finds the
// camera whose code holds one. The server with singleCodeLookups takes sysCodes whole, so "a,b"
// names no camera but "NFU-CAM,0001" names the added one.
TEST(ServerLookupTest, SingleCodeLookupsReadSysCodesWhole) {
  std::string error;
  Site site;
  ASSERT_TRUE(Site::Load(VESTRA_SIM_EXAMPLE_SITE, &site, &error)) << error;
  Camera commaCamera = site.cameras[0];
  commaCamera.indexCode = "NFU-CAM,0001";
  commaCamera.cameraId = 987654;
  site.cameras.push_back(commaCamera);
  // The site must still validate with the added camera.
  ASSERT_TRUE(site.Validate(&error)) << error;
  Server lists(site, TestOptions());
  ServerOptions singleOptions = TestOptions();
  singleOptions.singleCodeLookups = true;
  Server single(site, singleOptions);
  ASSERT_TRUE(lists.Start(&error)) << error;
  ASSERT_TRUE(single.Start(&error)) << error;

  const std::string a = "NFU-CAM-0002", b = "NFU-CAM-0007";
  struct Case {
    const char* what;
    std::string sysCodes;
    std::vector<std::string> fromLists;
    std::vector<std::string> fromSingle;
  };
  const Case cases[] = {
      {"one code", a, {a}, {a}},
      {"an unknown code", "NFU-CAM-9999", {}, {}},
      {"no code", "", {}, {}},
      {"two codes", a + "," + b, {a, b}, {}},
      {"a code repeated", a + "," + a, {a}, {}},
      {"a code holding a comma", "NFU-CAM,0001", {}, {"NFU-CAM,0001"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookUp(lists, c.sysCodes).codes, c.fromLists) << c.what;
    const ListAnswer answer = LookUp(single, c.sysCodes);
    EXPECT_EQ(answer.status, 200) << c.what;
    EXPECT_EQ(answer.codes, c.fromSingle) << c.what;
    EXPECT_EQ(answer.total, c.fromSingle.size()) << c.what;
  }
  // Commas beyond the largest list are one long unknown code.
  const ListAnswer commas = LookUp(single, std::string(100000, ','));
  EXPECT_EQ(commas.status, 200);
  EXPECT_TRUE(commas.codes.empty());
  EXPECT_EQ(single.LookupsRefused(), 0u);
}

TEST_F(ServerTest, LoginNeedsAFreshNonceAndTheRightProof) {
  EXPECT_EQ(LoginAs("operator", "wrong"), "");
  EXPECT_EQ(LoginAs("intruder", kPassword), "");
  const std::string nonce = Parse(Send("/sdk/v1/login/challenge", "{}").body)["nonce"].asString();
  Json::Value login;
  login["user"] = "operator";
  login["nonce"] = nonce;
  login["proof"] = Sha256Hex(nonce + ":operator:" + kPassword);
  EXPECT_EQ(Send("/sdk/v1/login", Text(login)).status, 200);
  // The same nonce and proof a second time is refused: each nonce serves one login.
  EXPECT_EQ(Send("/sdk/v1/login", Text(login)).status, 401) << "a nonce serves once";

  // SDK routes refuse requests without a session, and after logout they refuse the session that
  // logged out.
  EXPECT_EQ(Send("/sdk/v1/cameras", R"({"pageNo":1,"pageSize":10})").status, 401);
  const std::string session = LoginAs("security.desk", kPassword);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(Send("/sdk/v1/cameras", R"({"pageNo":1,"pageSize":10})", session).status, 200);
  EXPECT_EQ(Send("/sdk/v1/logout", "{}", session).status, 200);
  EXPECT_EQ(Send("/sdk/v1/cameras", R"({"pageNo":1,"pageSize":10})", session).status, 401);
}

TEST_F(ServerTest, FloodedChallengesAndForgottenSessionsDoNotLockOutLogins) {
  // 1100 challenges never used for a login must not stop the login that follows.
  for (int i = 0; i < 1100; ++i) ASSERT_EQ(Send("/sdk/v1/login/challenge", "{}").status, 200);
  const std::string first = LoginAs("operator", kPassword);
  ASSERT_FALSE(first.empty());

  // Hosts that never log out: the least recently used session gives way.
  const std::string cameras = R"({"pageNo":1,"pageSize":1})";
  // Trace: first and second log in, first is used again, then 1023 more log in, 1025 logins in
  // all. With 1024 kept, one gives way, and it is second, the least recently used.
  const std::string second = LoginAs("operator", kPassword);
  EXPECT_EQ(Send("/sdk/v1/cameras", cameras, first).status, 200);
  for (int i = 0; i < 1023; ++i) ASSERT_FALSE(LoginAs("operator", kPassword).empty()) << i;
  EXPECT_EQ(server_->LoggedInSessions(), 1024u);
  EXPECT_EQ(Send("/sdk/v1/cameras", cameras, first).status, 200) << "used since, so kept";
  EXPECT_EQ(Send("/sdk/v1/cameras", cameras, second).status, 401) << "the least recently used";
}

// Start twice is 64 live views for one session, and the 65th gets 409. The other session's start
// still succeeds, one stop makes room again, and a logout ends every live view of its session.
TEST_F(ServerTest, LiveViewsAreBoundedPerSessionAndEndWithIt) {
  const std::string session = LoginAs("operator", kPassword);
  const std::string other = LoginAs("security.desk", kPassword);
  std::string online;
  for (const Camera& camera : site_.cameras)
    if (camera.state == kCameraOnline) online = camera.indexCode;
  const std::string start = "{\"camera\":\"" + online + "\",\"window\":1}";
  // The stop body carries the playHandle from a start reply, written as a JSON number.
  const auto stopOf = [](const HttpResponse& started) {
    return "{\"playHandle\":" + Parse(started.body)["playHandle"].asString() + "}";
  };
  const HttpResponse mine = Send("/sdk/v1/preview/start", start, session);
  ASSERT_EQ(mine.status, 200);
  for (int i = 1; i < 64; ++i) ASSERT_EQ(Send("/sdk/v1/preview/start", start, session).status, 200) << i;
  EXPECT_EQ(Send("/sdk/v1/preview/start", start, session).status, 409);
  const HttpResponse theirs = Send("/sdk/v1/preview/start", start, other);
  ASSERT_EQ(theirs.status, 200) << "another session's limit is its own";
  EXPECT_EQ(Send("/sdk/v1/preview/stop", stopOf(mine), session).status, 200);
  EXPECT_EQ(Send("/sdk/v1/preview/start", start, session).status, 200) << "a stop makes room";

  EXPECT_EQ(Send("/sdk/v1/logout", "{}", session).status, 200);
  ASSERT_EQ(server_->LiveSessions().size(), 1u) << "a logout ends the session's live views";
  EXPECT_EQ(server_->LiveSessions()[0].user, "security.desk");
  EXPECT_EQ(Send("/sdk/v1/preview/stop", stopOf(theirs), other).status, 200);
  EXPECT_TRUE(server_->LiveSessions().empty());
}

// Pages of 40 from the example site: the third holding total - 80 and the fourth none both hold
// only when the site has from 80 to 120 cameras.
TEST_F(ServerTest, ListsArePagedByNumberAndSize) {
  const std::string session = LoginAs("operator", kPassword);
  const size_t total = site_.cameras.size();
  struct Case {
    int pageNo;
    int pageSize;
    size_t count;
  };
  const Case cases[] = {{1, 40, 40}, {3, 40, total - 80}, {4, 40, 0}, {1, 400, total}, {2, 400, 0}};
  for (const Case& c : cases) {
    const Json::Value page = Parse(Send("/sdk/v1/cameras",
                                        "{\"pageNo\":" + std::to_string(c.pageNo) +
                                            ",\"pageSize\":" + std::to_string(c.pageSize) + "}",
                                        session)
                                       .body);
    EXPECT_EQ(page["list"].size(), c.count) << c.pageNo << "/" << c.pageSize;
    EXPECT_EQ(page["pageNo"].asInt(), c.pageNo);
  }
  const Json::Value second = Parse(Send("/sdk/v1/cameras", R"({"pageNo":2,"pageSize":40})", session).body);
  // Lists keep the site's order: page 2 of 40 begins at the camera with index 40.
  EXPECT_EQ(second["list"][0]["indexCode"].asString(), site_.cameras[40].indexCode);
  const Json::Value regions = Parse(Send("/sdk/v1/regions", R"({"pageNo":1,"pageSize":400})", session).body);
  EXPECT_EQ(regions["list"].size(), site_.regions.size());
  EXPECT_EQ(regions["list"][0]["controlUnitCode"].asString(), site_.regions[0].controlUnitCode);
  // A page number or page size of 0 is refused with 400.
  EXPECT_EQ(Send("/sdk/v1/cameras", R"({"pageNo":0,"pageSize":40})", session).status, 400);
  EXPECT_EQ(Send("/sdk/v1/cameras", R"({"pageNo":1,"pageSize":0})", session).status, 400);
}

TEST_F(ServerTest, KeepsPtzPositionsAndLiveSessionsPerCamera) {
  const std::string session = LoginAs("operator", kPassword);
  std::string dome, fixed, offline;
  // The last camera of each kind in the site: dome is online with PTZ, fixed is online without
  // PTZ, offline is any camera not online.
  for (const Camera& camera : site_.cameras) {
    if (camera.state != kCameraOnline) offline = camera.indexCode;
    else if (camera.ptz) dome = camera.indexCode;
    else fixed = camera.indexCode;
  }
  const auto ptz = [&](const std::string& camera, int command, int action, int speed) {
    return Send("/sdk/v1/ptz",
                "{\"camera\":\"" + camera + "\",\"command\":" + std::to_string(command) +
                    ",\"action\":" + std::to_string(action) + ",\"speed\":" + std::to_string(speed) + "}",
                session)
        .status;
  };
  EXPECT_EQ(ptz(dome, kPtzPanRight, 0, 4), 200);
  EXPECT_EQ(ptz(dome, kPtzStop, 0, 4), 200);
  EXPECT_EQ(ptz(dome, kPtzZoomIn, 0, 3), 200);
  // The position is kept per camera after accepted commands. The count of recorded commands
  // staying at 3 below shows refused commands are not recorded.
  EXPECT_EQ(server_->PositionOf(dome).pan, 20);
  EXPECT_EQ(server_->PositionOf(dome).zoom, 4);
  EXPECT_EQ(server_->PtzCommands().size(), 3u);
  // Refusals: 409 for a fixed or offline camera, 400 for an unknown command or speed 9, 404 for an
  // unknown camera.
  EXPECT_EQ(ptz(fixed, kPtzPanRight, 0, 4), 409);
  EXPECT_EQ(ptz(offline, kPtzPanRight, 0, 4), 409);
  EXPECT_EQ(ptz(dome, 99, 0, 4), 400);
  EXPECT_EQ(ptz(dome, kPtzPanRight, 0, 9), 400);
  EXPECT_EQ(ptz("NFU-CAM-9999", kPtzPanRight, 0, 4), 404);
  EXPECT_EQ(server_->PtzCommands().size(), 3u);

  const HttpResponse started =
      Send("/sdk/v1/preview/start", "{\"camera\":\"" + fixed + "\",\"window\":7}", session);
  ASSERT_EQ(started.status, 200);
  const uint32_t handle = Parse(started.body)["playHandle"].asUInt();
  ASSERT_EQ(server_->LiveSessions().size(), 1u);
  EXPECT_EQ(server_->LiveSessions()[0].camera, fixed);
  // The live view records the window named at start, here 7.
  EXPECT_EQ(server_->LiveSessions()[0].window, 7u);
  EXPECT_EQ(Send("/sdk/v1/preview/start", "{\"camera\":\"" + offline + "\",\"window\":8}", session).status, 409);
  const std::string stop = "{\"playHandle\":" + std::to_string(handle) + "}";
  EXPECT_EQ(Send("/sdk/v1/preview/stop", stop, session).status, 200);
  EXPECT_TRUE(server_->LiveSessions().empty());
  // A second stop of the same handle finds nothing playing and gets 404.
  EXPECT_EQ(Send("/sdk/v1/preview/stop", stop, session).status, 404);
}

TEST_F(ServerTest, AnswersBadRequestsAndStopsWithConnectionsOpen) {
  // An SDK path with an unknown session gets 401 even though the path itself is unknown. Other
  // unknown paths get 404.
  EXPECT_EQ(Send("/sdk/v1/nothing", "{}", "x").status, 401);
  EXPECT_EQ(Send("/elsewhere", "{}").status, 404);

  // This socket has no receive bound. The recv below returns only because Stop closes or resets
  // the connection that is still waiting for 9 more body bytes.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server_->port()));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const char partial[] = "POST /sdk/v1/login HTTP/1.1\r\nContent-Length: 10\r\n\r\n{";
  // sizeof partial - 1 leaves out the terminating NUL.
  ASSERT_GT(::send(idle, partial, sizeof partial - 1, 0), 0);
  server_->Stop();
  char byte;
  EXPECT_LE(::recv(idle, &byte, 1, 0), 0) << "the server closed or reset the connection";
  ::close(idle);
}

// All cases share one connection in order, so each request must leave the connection ready for the
// next. The last case sends two requests at once and reads their two responses in order.
TEST_F(ServerTest, TakesBodiesWholeOrChunkedOnOneConnection) {
  const std::string body = Text(LookupBody("NFU-CAM-0002"));
  const std::string target = SignedTarget(body);
  struct Case {
    const char* what;
    std::string requests;
    int responses;
  };
  const Case cases[] = {
      {"Content-Length", WithLength(target, body), 1},
      {"one chunk", Chunked(target, body, body.size()), 1},
      {"chunks of 7 bytes", Chunked(target, body, 7), 1},
      {"chunks of 1 byte", Chunked(target, body, 1), 1},
      {"two requests sent at once", Chunked(target, body, 16) + WithLength(target, body), 2},
  };
  RawConnection connection(server_->port());
  ASSERT_TRUE(connection.connected());
  int lookups = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(connection.Send(c.requests)) << c.what;
    for (int i = 0; i < c.responses; ++i) {
      std::string reply;
      ASSERT_EQ(connection.Read(&reply), 200) << c.what;
      EXPECT_EQ(Parse(reply)["data"]["list"][0]["cameraId"].asInt(),
                site_.FindCamera("NFU-CAM-0002")->cameraId)
          << c.what;
      ++lookups;
    }
  }
  EXPECT_EQ(server_->LookupsAnswered(), static_cast<size_t>(lookups));
  EXPECT_EQ(server_->LookupsRefused(), 0u);
}

// The plug-in keeps up to 64 connections open: more than that, each with a
// request waiting before any is answered, and each used again, are served by
// the one thread the server started with.
TEST_F(ServerTest, ServesManyKeepAliveConnectionsAtOnceOnOneThread) {
  constexpr int kConnections = 80;
  // Counted while the fixture's server already runs, so its threads are in both counts.
  const size_t threads = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(connections.back()->connected()) << i;
  }
  // Every connection sends before any reply is read, in two rounds. This needs all 80 connections
  // served together and each reused.
  for (int round = 0; round < 2; ++round) {
    for (const auto& connection : connections) {
      const std::string body = Text(LookupBody("NFU-CAM-0002"));
      ASSERT_TRUE(connection->Send(WithLength(SignedTarget(body), body)));
    }
    for (const auto& connection : connections) ASSERT_EQ(connection->Read(), 200) << "round " << round;
  }
  // An equal thread count shows the server started no thread per connection.
  EXPECT_EQ(ThreadsOfThisProcess(), threads);
  EXPECT_EQ(server_->LookupsAnswered(), 2u * kConnections);
}

// A head of 15 KiB is served and one of 20 KiB gets 431, so the head bound lies between. A body of
// 1 MiB is served whole or chunked, one byte more gets 413, and a declared length over 1 MiB is
// refused from the head alone.
TEST_F(ServerTest, RefusesHeadsAndBodiesOverTheBounds) {
  const std::string challenge = "/sdk/v1/login/challenge";
  const auto padded = [&](size_t bytes) {
    return WithLength(challenge, "{}", "X-Padding: " + std::string(bytes, 'p') + "\r\n");
  };
  const size_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool mayBeCutInstead;  // refused before it was read whole: a reset may overtake the reply
  };
  const Case cases[] = {
      {"head of 15 KiB", padded(15 * 1024), 200, false},
      {"head of 20 KiB", padded(20 * 1024), 431, false},
      {"head of 64 KiB", padded(64 * 1024), 431, true},
      {"body of 1 MiB", WithLength(challenge, std::string(kMiB, ' ')), 200, false},
      {"chunked body of 1 MiB", Chunked(challenge, std::string(kMiB, ' '), 64 * 1024), 200, false},
      {"body declared over 1 MiB, not sent", RequestHead(challenge, "Content-Length: 1048577\r\n"), 413,
       false},
      {"chunked body over 1 MiB", Chunked(challenge, std::string(kMiB + 1, ' '), 64 * 1024), 413, false},
  };
  for (const Case& c : cases) {
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected()) << c.what;
    const bool sent = connection.Send(c.request);
    const int status = connection.Read();
    // The server may refuse and close while the 64 KiB head is still being sent, so a reset can
    // come before the reply. Then Read gives 0 and Send may fail, so neither is required.
    if (c.mayBeCutInstead) {
      EXPECT_TRUE(status == c.status || status == 0) << c.what << ": " << status;
      continue;
    }
    EXPECT_TRUE(sent) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
  }
  // A fresh connection after all the refusals still gets 200.
  RawConnection after(server_->port());
  ASSERT_TRUE(after.Send(WithLength(challenge, "{}")));
  EXPECT_EQ(after.Read(), 200) << "refusals leave the server serving";
}

TEST_F(ServerTest, StopEndsEveryConnectionWhateverItsState) {
  struct Case {
    const char* what;
    std::string sent;
    bool answered;  // a whole request, answered before the stop
  };
  const Case cases[] = {
      {"nothing sent", "", false},
      {"part of a head", "POST /sdk/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\n", false},
      {"part of a body", RequestHead("/sdk/v1/login", "Content-Length: 10\r\n") + "{", false},
      {"part of a chunked body",
       RequestHead("/sdk/v1/login", "Transfer-Encoding: chunked\r\n") + "4\r\n{\"u\"", false},
      {"between requests", WithLength("/sdk/v1/login/challenge", "{}"), true},
  };
  // One connection per case, all left open in their states; only the last has had a reply.
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (const Case& c : cases) {
    connections.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(connections.back()->connected()) << c.what;
    ASSERT_TRUE(connections.back()->Send(c.sent)) << c.what;
    if (c.answered) {
      ASSERT_EQ(connections.back()->Read(), 200) << c.what;
    }
  }
  server_->Stop();
  // Ended must see a close or reset on every connection, including those waiting mid-head,
  // mid-body or mid-chunk.
  for (size_t i = 0; i < connections.size(); ++i) EXPECT_TRUE(connections[i]->Ended()) << cases[i].what;
  // A temporary connection made after Stop must fail to connect.
  EXPECT_FALSE(RawConnection(server_->port()).connected()) << "nothing listens after the stop";
}

// One entry per open descriptor. The descriptor opendir holds while listing is counted each time,
// so it cancels out between before and after.
size_t OpenDescriptors() { return EntriesOf("/proc/self/fd"); }

TEST(ServerLifetimeTest, StopReleasesEverySocket) {
  Site site = Site::Generate(10, 1);
  ServerOptions options;
  options.password = kPassword;
  options.appKey = kAppKey;
  options.appSecret = kSecret;
  // Counted before any server exists, so any descriptor a round leaves open raises the final
  // count.
  const size_t before = OpenDescriptors();
  for (int round = 0; round < 3; ++round) {
    Server server(site, options);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    HttpResponse response;
    ASSERT_TRUE(Post("127.0.0.1", server.port(), "/sdk/v1/login/challenge", "{}", {}, 3000, &response, &error));
    server.Stop();
    // Stop called again on a stopped server must be accepted and close nothing twice.
    server.Stop();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// The server listens on an IPv4 or IPv6 address as the SDK's login names it,
// and on nothing else.
TEST(ServerAddressTest, ListensOnAnIpv4OrIpv6Address) {
  struct AddressCase {
    const char* address;
    bool listens;
  };
  // Only bare IPv4 and IPv6 literals listen. Brackets, host names, a zone suffix, a trailing space
  // and the empty string are all refused with the same error.
  const AddressCase cases[] = {
      {"127.0.0.1", true}, {"::1", true},       {"[::1]", false}, {"localhost", false},
      {"::1%lo", false},   {"127.0.0.1 ", false}, {"", false},
  };
  Site site = Site::Generate(10, 1);
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.address);
    // Without IPv6 on loopback, the ::1 case is skipped with a printed note instead of failing.
    if (std::string(c.address) == "::1" && !vestra_test::HasIpv6Loopback()) {
      std::printf("no IPv6 on loopback here: ::1 not tried\n");
      continue;
    }
    ServerOptions options;
    options.address = c.address;
    options.password = kPassword;
    options.appKey = kAppKey;
    options.appSecret = kSecret;
    Server server(site, options);
    std::string error;
    ASSERT_EQ(server.Start(&error), c.listens) << error;
    if (!c.listens) {
      EXPECT_NE(error.find("not an IPv4 or IPv6 address"), std::string::npos) << error;
      continue;
    }
    HttpResponse response;
    // Posts to the literal exactly as given, so ::1 is passed unbracketed.
    EXPECT_TRUE(Post(c.address, server.port(), "/sdk/v1/login/challenge", "{}", {}, 3000, &response, &error))
        << error;
    EXPECT_EQ(response.status, 200);
  }
}

// An IPv6 literal is bracketed so its colons are not taken for the port separator. Names and IPv4
// addresses are joined as they are.
TEST(HostAndPortTest, BracketsIpv6) {
  EXPECT_EQ(HostAndPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(HostAndPort("vms.example", 8080), "vms.example:8080");
  EXPECT_EQ(HostAndPort("::1", 443), "[::1]:443");
}

}  // namespace
}  // namespace vestra_sim
