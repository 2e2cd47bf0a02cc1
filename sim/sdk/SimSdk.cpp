// The simulated platform SDK: the nine ISMS_ functions over the private protocol
// of sim/Server.h. It keeps one login (address, port, session) and the running
// live views, each drawn by a thread of its own that calls the host's callback
// at the frame rate the server names. No function lets an exception out.
#include "sim/sdk/SimSdk.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/Digest.h"
#include "sim/HttpClient.h"
#include "sim/sdk/ProcessExit.h"

namespace {

// Every call to the server gets 5 s.
constexpr int kTimeoutMs = 5000;

// One per running preview, owned through views_ and keyed by the server's playHandle. mu, wake and
// stop let Halt end the Draw thread's wait early.
struct LiveView {
  uint32_t handle = 0;
  uint32_t window = 0;
  uint32_t userData = 0;
  int frameRate = 25;
  ISMS_PreviewCallback callback = nullptr;
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;  // guarded by mu
  std::thread thread;
};

// Per window id: frames counts callbacks over all views ever shown there, and playing counts views
// running now. Entries are made on the first start and not removed by this code, so Status keeps
// answering after a stop.
struct WindowStatus {
  uint64_t frames = 0;
  int32_t playing = 0;
};

// A reply from the server, already checked for a JSON object body.
struct Answer {
  int32_t result;  // 0 or an ISMS_SIM_ code
  Json::Value body;
};

// Used only through Instance(). mu_ guards the login and both maps; server calls and joins use
// copies taken under it, because Draw takes mu_ on every frame.
class Sdk {
 public:
  // Stops the live views still drawing when the library goes away; the server
  // is not told. When the process ends on Windows their threads are gone
  // already, perhaps holding a lock, and cannot be waited for: the views are
  // left to the process's end, untouched.
  ~Sdk() {
    // On Windows at process end, release() leaks each view, so neither Halt's join nor the
    // destructor of a std::thread that is still joinable (which would call std::terminate) runs.
    if (vestra_sim::ThreadsEndedWithTheProcess()) {
      for (auto& entry : views_) entry.second.release();
      return;
    }
    // Swapped out under the lock and halted after it is released: joining while holding mu_ could
    // wait on a Draw thread that is itself waiting for mu_.
    std::map<uint32_t, std::unique_ptr<LiveView>> views;
    {
      std::lock_guard<std::mutex> lock(mu_);
      views.swap(views_);
    }
    for (auto& entry : views) Halt(*entry.second);
  }

  int32_t Init() {
    std::lock_guard<std::mutex> lock(mu_);
    initialised_ = true;
    return 0;
  }

  // Two round trips: the challenge gives a nonce, and the login sends the SHA-256 hex of
  // "nonce:user:password" instead of the password. For user "op", nonce "n1" and password "pw",
  // that is the hash of "n1:op:pw".
  int32_t Login(const char* ip, int32_t port, const char* user, const char* password) {
    if (ip == nullptr || user == nullptr || password == nullptr || *ip == '\0' || port < 1 ||
        port > 65535)
      return ISMS_SIM_BAD_ARGUMENT;
    // Checked after the arguments, so bad arguments are reported even before ISMS_Init.
    if (!Initialised()) return ISMS_SIM_NOT_INITIALISED;
    const Answer challenge = Call(ip, port, "", "/sdk/v1/login/challenge", Json::Value(Json::objectValue));
    if (challenge.result != 0) return challenge.result;
    if (!challenge.body["nonce"].isString()) return ISMS_SIM_SERVER_ERROR;
    const std::string nonce = challenge.body["nonce"].asString();
    Json::Value request;
    request["user"] = user;
    request["nonce"] = nonce;
    request["proof"] = vestra_sim::Sha256Hex(nonce + ":" + user + ":" + password);
    const Answer login = Call(ip, port, "", "/sdk/v1/login", request);
    // A 401 here means the credentials were rejected, so it is reported as ISMS_SIM_REFUSED, not
    // as "not logged in".
    if (login.result != 0) return login.result == ISMS_SIM_NOT_LOGGED_IN ? ISMS_SIM_REFUSED : login.result;
    if (!login.body["session"].isString()) return ISMS_SIM_SERVER_ERROR;

    // The old login is swapped out under the lock; its logout is sent after the lock is released,
    // and the answer is ignored.
    std::string previousHost, previousSession;
    int previousPort = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      previousHost.swap(host_);
      previousSession.swap(session_);
      previousPort = port_;
      host_ = ip;
      port_ = port;
      session_ = login.body["session"].asString();
    }
    // A new login replaces the one before; its server is told when it can be.
    if (!previousSession.empty())
      Call(previousHost, previousPort, previousSession, "/sdk/v1/logout", Json::Value(Json::objectValue));
    return 0;
  }

  int32_t Logout() {
    std::string host, session;
    int port = 0;
    if (!Current(&host, &port, &session)) return ISMS_SIM_NOT_LOGGED_IN;
    const Answer answer = Call(host, port, session, "/sdk/v1/logout", Json::Value(Json::objectValue));
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared only if the session is still the one just logged out, so a Login that completed
    // meanwhile is not undone. It is cleared whatever the server answered.
    if (session_ == session) session_.clear();
    return answer.result;
  }

  // Serves one page of one list into records; fill copies one entry.
  template <typename Record, typename Fill>
  int32_t Page(const char* what, PageRequest* request, PageResult* result, Record* records, Fill fill) {
    // A page number or size below 1 is refused before any call is made.
    if (request == nullptr || result == nullptr || records == nullptr || request->iPageNo < 1 ||
        request->iPageSize < 1)
      return ISMS_SIM_BAD_ARGUMENT;
    std::string host, session;
    int port = 0;
    if (!Current(&host, &port, &session)) return ISMS_SIM_NOT_LOGGED_IN;
    Json::Value body;
    body["pageNo"] = request->iPageNo;
    body["pageSize"] = request->iPageSize;
    const Answer answer = Call(host, port, session, std::string("/sdk/v1/") + what, body);
    if (answer.result != 0) return answer.result;
    const Json::Value& list = answer.body["list"];
    if (!list.isArray() || !answer.body["pageNo"].isInt()) return ISMS_SIM_SERVER_ERROR;
    // At most iPageSize entries are copied, even if the server lists more, so records needs room
    // for iPageSize. For example, size 10 with 12 listed gives iCount 10.
    const Json::ArrayIndex count =
        std::min<Json::ArrayIndex>(list.size(), static_cast<Json::ArrayIndex>(request->iPageSize));
    for (Json::ArrayIndex i = 0; i < count; ++i) {
      // A non-object entry fails the whole page, but the records before it have already been
      // filled.
      if (!list[i].isObject()) return ISMS_SIM_SERVER_ERROR;
      fill(list[i], records[i]);
    }
    // The page number reported is the server's, not the one asked for.
    result->iPageNo = answer.body["pageNo"].asInt();
    result->iPageSize = request->iPageSize;
    result->iCount = static_cast<int32_t>(count);
    return 0;
  }

  int32_t StartPreview(const char* camera, uint32_t window, ISMS_PreviewCallback callback,
                       uint32_t userData) {
    if (camera == nullptr || callback == nullptr) return ISMS_SIM_BAD_ARGUMENT;
    std::string host, session;
    int port = 0;
    if (!Current(&host, &port, &session)) return ISMS_SIM_NOT_LOGGED_IN;
    Json::Value body;
    body["camera"] = camera;
    body["window"] = window;
    const Answer answer = Call(host, port, session, "/sdk/v1/preview/start", body);
    if (answer.result != 0) return answer.result;
    // frameRate must be at least 1, because Draw divides by it.
    if (!answer.body["playHandle"].isUInt() || !answer.body["frameRate"].isInt() ||
        answer.body["frameRate"].asInt() < 1)
      return ISMS_SIM_SERVER_ERROR;

    auto view = std::make_unique<LiveView>();
    view->handle = answer.body["playHandle"].asUInt();
    view->window = window;
    view->userData = userData;
    view->frameRate = answer.body["frameRate"].asInt();
    view->callback = callback;
    LiveView* running = view.get();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A handle the server repeats is refused before anything changes, and the new view is freed
      // on return.
      if (views_.count(view->handle) != 0) return ISMS_SIM_SERVER_ERROR;
      ++windows_[window].playing;
      views_[view->handle] = std::move(view);
      // Started under the lock so that a concurrent stop of this handle finds
      // the thread already joinable.
      try {
        // If the thread cannot be created, the counter and the entry are undone (erasing frees the
        // view) and the exception goes on to Guarded, which returns ISMS_SIM_INTERNAL.
        running->thread = std::thread(&Sdk::Draw, this, running);
      } catch (...) {
        --windows_[window].playing;
        views_.erase(running->handle);
        throw;
      }
    }
    return 0;
  }

  int32_t StopPreview(uint32_t handle) {
    std::unique_ptr<LiveView> view;
    std::string host, session;
    int port = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto found = views_.find(handle);
      if (found == views_.end()) return ISMS_SIM_NO_SUCH_PREVIEW;
      // A callback cannot wait for its own thread.
      if (found->second->thread.get_id() == std::this_thread::get_id()) return ISMS_SIM_BAD_ARGUMENT;
      // Moved out under the lock, so a second stop of the same handle gets
      // ISMS_SIM_NO_SUCH_PREVIEW.
      view = std::move(found->second);
      views_.erase(found);
      host = host_;
      port = port_;
      session = session_;
    }
    // Outside mu_, because Draw takes mu_ for every frame.
    Halt(*view);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Decremented only after the thread has ended, so the window's frame count no longer changes
      // once playing drops.
      --windows_[view->window].playing;
    }
    // The video has stopped in the window whatever the server answers; the
    // server learns of it when it can be reached.
    if (!session.empty()) {
      Json::Value body;
      body["playHandle"] = handle;
      Call(host, port, session, "/sdk/v1/preview/stop", body);
    }
    return 0;
  }

  int32_t PtzControl(const char* camera, int32_t command, int32_t action, int32_t speed) {
    if (camera == nullptr) return ISMS_SIM_BAD_ARGUMENT;
    std::string host, session;
    int port = 0;
    if (!Current(&host, &port, &session)) return ISMS_SIM_NOT_LOGGED_IN;
    Json::Value body;
    body["camera"] = camera;
    body["command"] = command;
    body["action"] = action;
    body["speed"] = speed;
    return Call(host, port, session, "/sdk/v1/ptz", body).result;
  }

  int32_t Running() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int32_t>(views_.size());
  }

  // 1 for a window where no view was ever started; null out-pointers are skipped.
  int32_t Status(uint32_t window, uint64_t* frames, int32_t* playing) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto found = windows_.find(window);
    if (found == windows_.end()) return 1;
    if (frames != nullptr) *frames = found->second.frames;
    if (playing != nullptr) *playing = found->second.playing;
    return 0;
  }

 private:
  bool Initialised() {
    std::lock_guard<std::mutex> lock(mu_);
    return initialised_;
  }

  // The current login; false when there is none.
  bool Current(std::string* host, int* port, std::string* session) {
    std::lock_guard<std::mutex> lock(mu_);
    *host = host_;
    *port = port_;
    *session = session_;
    return initialised_ && !session_.empty();
  }

  // Sends compact JSON. A transport failure gives UNREACHABLE; 401 gives NOT_LOGGED_IN; 400, 403,
  // 404 and 409 give REFUSED; any other status, unparseable JSON or a non-object gives
  // SERVER_ERROR.
  static Answer Call(const std::string& host, int port, const std::string& session,
                     const std::string& path, const Json::Value& body) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::vector<std::string> headers;
    if (!session.empty()) headers.push_back("X-Vestra-Session: " + session);
    vestra_sim::HttpResponse response;
    std::string error;
    if (!vestra_sim::Post(host, port, path, Json::writeString(writer, body), headers, kTimeoutMs,
                          &response, &error))
      return {ISMS_SIM_UNREACHABLE, Json::Value()};
    if (response.status == 401) return {ISMS_SIM_NOT_LOGGED_IN, Json::Value()};
    if (response.status == 403 || response.status == 404 || response.status == 409 ||
        response.status == 400)
      return {ISMS_SIM_REFUSED, Json::Value()};
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* text = response.body.data();
    if (response.status != 200 ||
        !reader->parse(text, text + response.body.size(), &parsed, &error) || !parsed.isObject())
      return {ISMS_SIM_SERVER_ERROR, Json::Value()};
    return {0, std::move(parsed)};
  }

  // The live view's thread: one callback per frame period until stopped.
  void Draw(LiveView* view) {
    using Clock = std::chrono::steady_clock;
    // For example, 25 fps gives 40000 µs and 120 fps gives 8333 µs.
    const auto period = std::chrono::microseconds(1000000 / view->frameRate);
    // The first frame is due at once. Later deadlines advance from the previous deadline, not from
    // the callback's end, so a slow callback does not shift the schedule; when it falls behind,
    // wait_until returns at once.
    Clock::time_point next = Clock::now();
    for (uint32_t frame = 1;; ++frame) {
      {
        std::unique_lock<std::mutex> lock(view->mu);
        // The predicate form returns true only when stop was set, which ends the thread; a
        // time-out returns false and draws the next frame.
        if (view->wake.wait_until(lock, next, [view] { return view->stop; })) return;
      }
      // Frames are numbered from 1 and always reported as 1280×720.
      view->callback(view->handle, frame, 1280, 720, view->userData);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++windows_[view->window].frames;
      }
      next += period;
    }
  }

  static void Halt(LiveView& view) {
    {
      std::lock_guard<std::mutex> lock(view.mu);
      // Set under view.mu so Draw cannot miss it between checking the predicate and starting to
      // wait.
      view.stop = true;
    }
    view.wake.notify_all();
    if (view.thread.joinable()) view.thread.join();
  }

  std::mutex mu_;  // guards everything below; never held while calling out
  bool initialised_ = false;
  std::string host_;
  int port_ = 0;
  std::string session_;
  std::map<uint32_t, std::unique_ptr<LiveView>> views_;
  std::map<uint32_t, WindowStatus> windows_;
};

Sdk& Instance() {
  // A function-local static, built on the first call; its destructor runs when the library goes
  // away.
  static Sdk sdk;
  return sdk;
}

// Copies text into a record's array of width bytes, zero-filled, cut (at a
// character boundary) so that a terminating zero byte always fits.
void CopyText(char* array, size_t width, const std::string& text) {
  // For example, width 8 and "abcdefé" (é in bytes 6–7): length is 7, text[7] is a continuation
  // byte, so it backs up to 6 and copies "abcdef". Only a cut text is adjusted.
  size_t length = std::min(text.size(), width - 1);
  if (length < text.size())
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  std::memset(array, 0, width);
  std::memcpy(array, text.data(), length);
}

template <size_t N>
void CopyText(char (&array)[N], const Json::Value& value) {
  // N comes from the array's type. A missing or non-string value leaves the field all zeros.
  CopyText(array, N, value.isString() ? value.asString() : std::string());
}

// A missing or non-int value reads as 0.
int32_t IntOf(const Json::Value& value) { return value.isInt() ? value.asInt() : 0; }

template <typename Body>
int32_t Guarded(Body body) {
  // Any exception, including the one StartPreview rethrows or one from a fill, becomes
  // ISMS_SIM_INTERNAL, so none crosses the C boundary.
  try {
    return body();
  } catch (...) {
    return ISMS_SIM_INTERNAL;
  }
}

}  // namespace

extern "C" {

ISMS_API int32_t ISMS_Init(void) {
  // Only marks the SDK initialised; calling it again changes nothing.
  return Guarded([] { return Instance().Init(); });
}

ISMS_API int32_t ISMS_Login(const char* ip, int32_t port, const char* user, const char* password) {
  return Guarded([&] { return Instance().Login(ip, port, user, password); });
}

ISMS_API int32_t ISMS_Logout(void) {
  return Guarded([] { return Instance().Logout(); });
}

ISMS_API int32_t ISMS_GetCtrlUnitInfo(struct PageRequest* request, struct PageResult* result,
                                      struct ControlUnitRecord* records) {
  return Guarded([&] {
    return Instance().Page("controlUnits", request, result, records,
                           [](const Json::Value& entry, ControlUnitRecord& record) {
                             record.iLevel = IntOf(entry["level"]);
                             CopyText(record.szCode, entry["code"]);
                             CopyText(record.szName, entry["name"]);
                             CopyText(record.szParentCode, entry["parentCode"]);
                           });
  });
}

ISMS_API int32_t ISMS_GetRegionInfo(struct PageRequest* request, struct PageResult* result,
                                    struct RegionRecord* records) {
  return Guarded([&] {
    return Instance().Page("regions", request, result, records,
                           [](const Json::Value& entry, RegionRecord& record) {
                             record.iLevel = IntOf(entry["level"]);
                             CopyText(record.szCode, entry["code"]);
                             CopyText(record.szName, entry["name"]);
                             CopyText(record.szParentCode, entry["parentCode"]);
                             CopyText(record.szControlUnitCode, entry["controlUnitCode"]);
                           });
  });
}

ISMS_API int32_t ISMS_GetCameraInfo(struct PageRequest* request, struct PageResult* result,
                                    struct CameraRecord* records) {
  return Guarded([&] {
    return Instance().Page("cameras", request, result, records,
                           [](const Json::Value& entry, CameraRecord& record) {
                             CopyText(record.szIndexCode, entry["indexCode"]);
                             CopyText(record.szName, entry["name"]);
                             record.iState = IntOf(entry["state"]);
                             CopyText(record.szDeviceIndexCode, entry["deviceIndexCode"]);
                             CopyText(record.szRegionCode, entry["regionCode"]);
                           });
  });
}

// The mode argument is ignored.
ISMS_API int32_t ISMS_StartPreview(const char* cameraIndexCode, uint32_t window, int32_t /*mode*/,
                                   ISMS_PreviewCallback callback, uint32_t userData) {
  return Guarded([&] { return Instance().StartPreview(cameraIndexCode, window, callback, userData); });
}

ISMS_API int32_t ISMS_StopPreview(uint32_t playHandle) {
  return Guarded([&] { return Instance().StopPreview(playHandle); });
}

// The reserved argument is ignored.
ISMS_API int32_t ISMS_PtzControl(const char* cameraIndexCode, int32_t command, int32_t action,
                                 int32_t speed, int32_t /*reserved*/) {
  return Guarded([&] { return Instance().PtzControl(cameraIndexCode, command, action, speed); });
}

// Not one of the nine ISMS_ functions: it reads the window counters that Draw and the preview
// calls keep.
ISMS_API int32_t ISMSSim_WindowStatus(uint32_t window, uint64_t* frames, int32_t* playing) {
  return Guarded([&] { return Instance().Status(window, frames, playing); });
}

// The number of previews started and not yet stopped.
ISMS_API int32_t ISMSSim_RunningViews(void) {
  return Guarded([] { return Instance().Running(); });
}

}  // extern "C"
