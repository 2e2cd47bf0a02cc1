// The simulated SDK's HTTP client against the tests' web-API stand-in over
// loopback: replies read whole, replies that misbehave refused, requests that
// must not go out kept in.
#include "sim/HttpClient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace vestra_sim {
namespace {

using webapi_standin::Reply;
using webapi_standin::ReplySocket;
using webapi_standin::WebApiStandIn;

// Long enough that only a real failure ends a call that is expected to succeed or to fail for some
// other reason; only the unfinished-reply test uses a short one (300 ms).
constexpr int kGenerousTimeoutMs = 60000;

// Keeps Post's return value and what it filled in, so a failed case can print the error, or the
// status and body it wrongly accepted.
struct Outcome {
  bool ok = false;
  HttpResponse response;
  std::string error;
};

Outcome PostTo(int port, int timeoutMs, const std::string& host = "127.0.0.1",
               const std::string& target = "/sdk/v1/cameras?token=abc",
               const std::vector<std::string>& headers = {"X-Vestra-Session: s-1"}) {
  Outcome outcome;
  outcome.ok = Post(host, port, target, R"({"pageNo":1})", headers, timeoutMs, &outcome.response, &outcome.error);
  return outcome;
}

// Wraps a script that writes raw bytes on the socket, for replies that a status and a body cannot
// express: chunked, unsized, cut short or reset.
Reply Scripted(std::function<void(ReplySocket&)> script) {
  Reply reply;
  reply.script = std::move(script);
  return reply;
}

// For example, size 2500 gives 'x' bytes with NULs at 0, 1000 and 2000, so a body read as a C
// string would come back short.
std::string BytesWithNul(size_t size) {
  std::string bytes(size, 'x');
  for (size_t i = 0; i < size; i += 1000) bytes[i] = '\0';
  return bytes;
}

TEST(HttpClientTest, ReadsRepliesWhole) {
  struct Case {
    const char* what;
    Reply reply;
    int status;
    std::string body;
  };
  // "exactly the bound" pairs with the one-byte-above case in RefusesABodyAboveTheBound:
  // kMaxResponseBodyBytes is accepted, one byte more is refused.
  const Case cases[] = {
      {"JSON", {200, R"({"list":[]})"}, 200, R"({"list":[]})"},
      {"refusal", {404, R"({"error":"no such camera"})"}, 404, R"({"error":"no such camera"})"},
      {"empty body", {200, ""}, 200, ""},
      {"3 MiB with NUL bytes", {200, BytesWithNul(3 << 20)}, 200, BytesWithNul(3 << 20)},
      {"exactly the bound", {200, std::string(kMaxResponseBodyBytes, 'b')}, 200,
       std::string(kMaxResponseBodyBytes, 'b')},
      {"chunked",
       Scripted([](ReplySocket& s) {
         // The chunk sizes are hex: 3 carries {"a, 4 carries ":1}, and 0 ends the body, so the
         // client must join them into the 7-byte body {"a":1}.
         s.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n");
       }),
       200, R"({"a":1})"},
      {"no length, ended by close",
       Scripted([](ReplySocket& s) { s.Send("HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n{\"b\":2}"); }),
       201, R"({"b":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebApiStandIn standIn;
    standIn.QueueReply(c.reply);
    const Outcome outcome = PostTo(standIn.port(), kGenerousTimeoutMs);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.response.status, c.status);
    // EXPECT_TRUE instead of EXPECT_EQ, so a failing 3 MiB or bound-sized body prints only its
    // size, not its contents.
    EXPECT_TRUE(outcome.response.body == c.body) << outcome.response.body.size() << " bytes";

    const std::vector<webapi_standin::Received> requests = standIn.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/sdk/v1/cameras");
    EXPECT_EQ(requests[0].query, "token=abc");
    EXPECT_EQ(requests[0].body, R"({"pageNo":1})");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.at("x-vestra-session"), "s-1");
    EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(standIn.port()));
  }
}

// A server that stops short of a whole reply holds the call no longer than
// its time-out; without one these would never return.
TEST(HttpClientTest, GivesUpOnAnUnfinishedReplyInTime) {
  struct Case {
    const char* what;
    std::function<void(ReplySocket&)> script;
  };
  const Case cases[] = {
      {"silent", [](ReplySocket& s) { s.AwaitClientClose(); }},
      {"head, then nothing",
       [](ReplySocket& s) {
         // Content-Length promises 10 bytes but only 1 is sent, and the connection is then held
         // open.
         s.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{");
         s.AwaitClientClose();
       }},
      {"a byte at a time, endlessly",
       [](ReplySocket& s) {
         if (!s.Send("HTTP/1.1 200 OK\r\n\r\n")) return;
         // Never finishes the body; it ends only when Send or Pause fails. So only a limit on the
         // whole call can end it, not one on silence.
         while (s.Send("x") && s.Pause(std::chrono::milliseconds(10))) {
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebApiStandIn standIn;
    standIn.QueueReply(Scripted(c.script));
    // 300 ms instead of the generous time-out, so that each case ends quickly and the limit is
    // exercised.
    const Outcome outcome = PostTo(standIn.port(), 300);
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.error.empty());
  }
}

TEST(HttpClientTest, RefusesBrokenReplies) {
  struct Case {
    const char* what;
    std::function<void(ReplySocket&)> script;
  };
  const Case cases[] = {
      {"closed before a byte", [](ReplySocket&) {}},
      {"not HTTP", [](ReplySocket& s) { s.Send("{\"session\":\"s-1\"}\r\n\r\n"); }},
      {"body cut short", [](ReplySocket& s) { s.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":"); }},
      {"reset",
       [](ReplySocket& s) {
         // Sends the same cut-short body as the previous case, then resets the connection instead
         // of closing it in order.
         s.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":");
         s.Reset();
       }},
      {"chunks cut short",
       [](ReplySocket& s) { s.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"a\":"); }},
      {"chunk size not hex",
       [](ReplySocket& s) { s.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebApiStandIn standIn;
    standIn.QueueReply(Scripted(c.script));
    const Outcome outcome = PostTo(standIn.port(), kGenerousTimeoutMs);
    EXPECT_FALSE(outcome.ok) << "status " << outcome.response.status << ", body " << outcome.response.body;
    EXPECT_FALSE(outcome.error.empty());
  }
}

TEST(HttpClientTest, RefusesABodyAboveTheBound) {
  struct Case {
    const char* what;
    Reply reply;
  };
  const Case cases[] = {
      {"one byte above, with its length", {200, std::string(kMaxResponseBodyBytes + 1, 'b')}},
      {"endless, without a length", Scripted([](ReplySocket& s) {
         // 64 KiB at a time with no Content-Length. Nothing ends this reply but the client, so it
         // must stop once the bound is passed.
         const std::string chunk(64 * 1024, 'b');
         if (!s.Send("HTTP/1.1 200 OK\r\n\r\n")) return;
         while (s.Send(chunk)) {
         }
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebApiStandIn standIn;
    standIn.QueueReply(c.reply);
    const Outcome outcome = PostTo(standIn.port(), kGenerousTimeoutMs);
    EXPECT_FALSE(outcome.ok);
    // Both the declared length and the endless reply must fail with the same message naming the
    // bound.
    EXPECT_NE(outcome.error.find("above 16 MiB"), std::string::npos) << outcome.error;
  }
}

TEST(HttpClientTest, RefusesAnUnreachableServer) {
  // A loopback port from ClosedLoopbackPort stands for a server that cannot be reached.
  webapi_standin::ClosedLoopbackPort closed;
  const Outcome outcome = PostTo(closed.port(), kGenerousTimeoutMs);
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.error.empty());
}

// What the caller gives as a host, target or header cannot take the request
// elsewhere or add to it: such a call sends nothing.
TEST(HttpClientTest, SendsNothingForAHostTargetOrHeaderOutOfItsPlace) {
  WebApiStandIn standIn;
  const std::string port = std::to_string(standIn.port());
  struct Case {
    const char* what;
    std::string host;
    std::string target;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"host with a path", "127.0.0.1:" + port + "/sdk/v1/logout?", "/sdk/v1/cameras", {}},
      {"host with a port", "127.0.0.1:" + port, "/sdk/v1/cameras", {}},
      {"host with user information", "user@127.0.0.1", "/sdk/v1/cameras", {}},
      {"host with a fragment", "127.0.0.1#", "/sdk/v1/cameras", {}},
      {"host with a space", "127.0.0.1 ", "/sdk/v1/cameras", {}},
      {"host in brackets", "[127.0.0.1]", "/sdk/v1/cameras", {}},
      {"no host", "", "/sdk/v1/cameras", {}},
      {"target without its slash", "127.0.0.1", "sdk/v1/cameras", {}},
      {"header with a line break", "127.0.0.1", "/sdk/v1/cameras", {"X-Vestra-Session: s-1\r\nX-Other: 1"}},
      {"header with a bare line feed", "127.0.0.1", "/sdk/v1/cameras", {"X-Vestra-Session: s-1\nX-Other: 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = PostTo(standIn.port(), kGenerousTimeoutMs, c.host, c.target, c.headers);
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.error.empty());
  }
  // Counts accepted connections, not only requests, so a call that connected and sent nothing
  // would still fail here.
  EXPECT_EQ(standIn.AcceptedConnections(), 0);
  EXPECT_TRUE(standIn.Requests().empty());
}

TEST(HttpClientTest, IgnoresTheEnvironmentsProxies) {
  webapi_standin::ClosedLoopbackPort proxy;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    vestra_platform::SetEnvironment(name, proxyUrl);
  WebApiStandIn standIn;
  const Outcome outcome = PostTo(standIn.port(), kGenerousTimeoutMs);
  // Reset right after the call and before any check, so that a failing check cannot leave them set
  // for later tests in the process.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    vestra_platform::SetEnvironment(name, "");
  EXPECT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(standIn.Requests().size(), 1u);
}

// Each call takes and gives back libcurl's global state, which is sound only
// when libcurl takes that from several threads at once.
TEST(HttpClientTest, ServesCallsFromSeveralThreadsAtOnce) {
  // Fails with a message instead of running eight threads against a libcurl whose global set-up is
  // not thread-safe.
  ASSERT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE, 0)
      << "this libcurl's global initialisation is not thread-safe";
  WebApiStandIn standIn;
  standIn.SetRecording(false);
  // Echoing the body lets each thread check that it got its own reply back: 8 threads × 25 calls
  // give 200 distinct bodies, such as {"thread":3,"call":7}.
  standIn.SetResponder([](const webapi_standin::Received& request) { return Reply{200, request.body}; });
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 25;
  // One counter per thread, each written only by its own thread and read after the joins, so no
  // lock is needed.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string body = "{\"thread\":" + std::to_string(t) + ",\"call\":" + std::to_string(i) + "}";
        HttpResponse response;
        std::string error;
        const bool ok = Post("127.0.0.1", standIn.port(), "/echo", body, {}, kGenerousTimeoutMs, &response, &error);
        // Adds one for each call that failed, was not 200, or echoed another body.
        wrong[t] += !ok || response.status != 200 || response.body != body;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vestra_sim
