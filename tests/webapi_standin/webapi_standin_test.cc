// The stand-in's capacity: requests over the limit are answered 503 at once
// or wait for a slot, and no more than the limit are ever served at once. Its
// restart: connections closed, then refused for a while on the same port.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using webapi_standin::Capacity;
using webapi_standin::Reply;
using webapi_standin::ReplySocket;
using webapi_standin::WebApiStandIn;

// POSTs to the stand-in on a connection of its own; the status, or 0 when the
// exchange fails.
long Post(int port) {
  CURL* easy = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/lookup";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) { return size * count; });
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return status;
}

// A reply that keeps its slot until release is set, then answers 200.
Reply HeldReply(const std::atomic<bool>& release) {
  Reply reply;
  reply.script = [&release](ReplySocket& socket) {
    while (!release.load()) {
      if (!socket.Pause(std::chrono::milliseconds(5))) return;
    }
    socket.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  return reply;
}

// Waits until n requests hold slots at once (the test's own time-out ends a
// wait that never comes true).
void AwaitInService(const WebApiStandIn& standIn, int n) {
  while (standIn.PeakInService() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

class StandInCapacity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
};

TEST_F(StandInCapacity, RefusesWith503AtOnceWhileEverySlotIsHeld) {
  std::atomic<bool> release{false};
  WebApiStandIn standIn;
  standIn.SetCapacity(Capacity{2, Capacity::Overflow::kRefuse});
  standIn.QueueReply(HeldReply(release));
  standIn.QueueReply(HeldReply(release));
  auto first = std::async(std::launch::async, Post, standIn.port());
  auto second = std::async(std::launch::async, Post, standIn.port());
  AwaitInService(standIn, 2);

  EXPECT_EQ(Post(standIn.port()), 503);
  EXPECT_EQ(standIn.RefusedForCapacity(), 1);
  release.store(true);
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  // The slots are free again, and the refusal took no queued reply.
  EXPECT_EQ(Post(standIn.port()), 200);
  EXPECT_EQ(standIn.RefusedForCapacity(), 1);
  EXPECT_EQ(standIn.PeakInService(), 2);
  EXPECT_EQ(standIn.Requests().size(), 4u);
}

TEST_F(StandInCapacity, QueuesForAFreeSlot) {
  std::atomic<bool> release{false};
  WebApiStandIn standIn;
  standIn.SetCapacity(Capacity{1, Capacity::Overflow::kQueue});
  standIn.QueueReply(HeldReply(release));
  auto held = std::async(std::launch::async, Post, standIn.port());
  AwaitInService(standIn, 1);
  auto queued = std::async(std::launch::async, Post, standIn.port());

  // While the one slot is held the second request gets no answer.
  EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.store(true);
  EXPECT_EQ(held.get(), 200);
  EXPECT_EQ(queued.get(), 200);
  EXPECT_EQ(standIn.PeakInService(), 1);
  EXPECT_EQ(standIn.RefusedForCapacity(), 0);
}

TEST_F(StandInCapacity, ServesNoMoreThanTheLimitAtOnce) {
  for (const Capacity::Overflow overflow : {Capacity::Overflow::kQueue, Capacity::Overflow::kRefuse}) {
    WebApiStandIn standIn;
    standIn.SetCapacity(Capacity{3, overflow});
    standIn.SetReplyDelay(std::chrono::milliseconds(20));
    std::vector<std::future<long>> posts;
    for (int i = 0; i < 12; ++i) posts.push_back(std::async(std::launch::async, Post, standIn.port()));
    int ok = 0, refused = 0;
    for (auto& post : posts) {
      const long status = post.get();
      ok += status == 200;
      refused += status == 503;
    }
    EXPECT_LE(standIn.PeakInService(), 3);
    EXPECT_EQ(ok + refused, 12);
    EXPECT_EQ(refused, standIn.RefusedForCapacity());
    if (overflow == Capacity::Overflow::kQueue) {
      EXPECT_EQ(refused, 0);
    }
  }
}

class StandInRestart : public StandInCapacity {};

// A POST on easy (kept alive between calls): curl's result and the status.
std::pair<CURLcode, long> PostOn(CURL* easy, int port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/lookup";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) { return size * count; });
  long status = 0;
  const CURLcode result = curl_easy_perform(easy);
  if (result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return {result, status};
}

TEST_F(StandInRestart, ClosesConnectionsAndRefusesNewOnesThenServesAgain) {
  WebApiStandIn standIn;
  Reply restarting{200, "{}"};
  restarting.refuseConnectionsAfter = std::chrono::milliseconds(600);
  standIn.QueueReply(restarting);
  CURL* easy = curl_easy_init();
  EXPECT_EQ(PostOn(easy, standIn.port()), std::make_pair(CURLE_OK, 200L));
  // The kept-alive connection is gone and a new one is refused.
  EXPECT_EQ(PostOn(easy, standIn.port()).first, CURLE_COULDNT_CONNECT);
  curl_easy_cleanup(easy);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  long status = 0;
  while ((status = Post(standIn.port())) != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(standIn.RequestsReceived(), 2);
  EXPECT_EQ(standIn.AcceptedConnections(), 2);
}

TEST_F(StandInRestart, RefusesConnectionsOnceAskedAndStopsWhileRefusing) {
  WebApiStandIn standIn;
  standIn.RefuseConnectionsFor(std::chrono::seconds(30));
  EXPECT_EQ(Post(standIn.port()), 0);
  EXPECT_EQ(standIn.AcceptedConnections(), 0);
}

}  // namespace
