#include "tests/sdk_double/SdkDouble.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace sdkdouble {
namespace {

using Clock = std::chrono::steady_clock;

// A started preview. Callers copy it out under the lock before invoking its callback. running goes
// false after a stop that answered 0 or after EndView. stopRefused marks a stop that answered
// non-zero.
struct LiveView {
  ISMS_PreviewCallback callback;
  uint32_t userData;
  uint32_t window;
  bool running;
  bool stopRefused;
  Clock::time_point reportFrom;  // the storm calls back from then on
  std::optional<int32_t> endedWith;  // ended by itself: what its stops answer
};

// Every field is read and written only while mutex is held.
struct State {
  std::mutex mutex;
  // One FIFO per function; Record pops from the front.
  std::map<Fn, std::deque<int32_t>> results;
  // One FIFO of page shapes per list function, consumed only by calls whose scripted result is 0.
  std::map<Fn, std::deque<PageOverride>> pages;
  std::vector<Call> calls;
  std::vector<ControlUnitRecord> controlUnits;
  std::vector<RegionRecord> regions;
  std::vector<CameraRecord> cameras;
  // A later start with the same user data replaces the entry; stops never remove it, so
  // FireCallback can still reach a stopped view.
  std::map<uint32_t, ISMS_PreviewCallback> callbacks;  // by user data
  std::map<uint32_t, LiveView> views;                  // started, by play handle
  std::map<uint32_t, uint32_t> lastPlayHandles;        // by window
  std::map<uint32_t, uint32_t> lastUserData;           // by window
  size_t strayStops = 0;
  std::chrono::milliseconds stopTime{0};
  std::map<uint32_t, int> stopsUnderWay;  // by window
  size_t startsDuringAStop = 0;
  // runningIn is the current count of running views; mostRunning is its peak, raised in
  // ISMS_StartPreview.
  std::map<uint32_t, size_t> runningIn;    // by window
  std::map<uint32_t, size_t> mostRunning;  // by window
  CallbackTiming timing;
  std::mt19937 random{1};
  uint32_t nextPlayHandle = 0x10000;  // not reset: unique per process
};

// The function-local static gives one State to the test code and the SDK entry points, built on
// first use.
State& TheState() {
  static State* state = new State();  // never destroyed: SDK threads may outlive statics
  return *state;
}

// Null is logged as "(null)" so the call log tells a null pointer apart from an empty string.
std::string Text(const char* s) { return s == nullptr ? "(null)" : std::string(s); }

// Logs the call and takes its scripted result. Caller holds the lock.
int32_t Record(State& st, Fn fn, std::vector<std::string> args) {
  st.calls.push_back(Call{fn, std::move(args)});
  auto& queue = st.results[fn];
  if (queue.empty()) return 0;
  const int32_t result = queue.front();
  queue.pop_front();
  return result;
}

// A non-zero scripted answer returns before result or records are touched and before any page
// override is taken.
template <typename Record_>
int32_t ServePage(Fn fn, PageRequest* request, PageResult* result, Record_* records,
                  const std::vector<Record_> State::*source) {
  State& st = TheState();
  std::unique_lock<std::mutex> lock(st.mutex);
  const int32_t answer =
      Record(st, fn,
             {std::to_string(request->iPageNo), std::to_string(request->iPageSize),
              std::to_string(request->iReserved), records == nullptr ? "null" : "array"});
  if (answer != 0) return answer;

  PageOverride page;
  auto& overrides = st.pages[fn];
  if (!overrides.empty()) {
    page = overrides.front();
    overrides.pop_front();
  }
  const std::vector<Record_>& all = st.*source;
  // Negative page sizes count as 0, and page numbers below 1 start at the first record.
  const int64_t pageSize = std::max<int32_t>(request->iPageSize, 0);
  const int64_t pageNo = page.contentPageNo.value_or(request->iPageNo);
  // Worked example: 25 records, size 10, page 3 gives first 20, available 5, written 5. Page 4
  // gives first 30, available 0, written 0, and iCount 0.
  const int64_t first = std::max<int64_t>(pageNo - 1, 0) * pageSize;
  const int64_t available = std::max<int64_t>(static_cast<int64_t>(all.size()) - first, 0);
  const int64_t written = std::min(available, pageSize);
  // The override's content page picks which records are copied, while servedPageNo and count
  // change only what the result reports.
  if (!page.leaveRecordsUntouched && records != nullptr) {
    for (int64_t i = 0; i < written; ++i) records[i] = all[static_cast<size_t>(first + i)];
  }
  result->iPageNo = page.servedPageNo.value_or(request->iPageNo);
  result->iCount = page.count.value_or(static_cast<int32_t>(written));
  // The lock is released before the delay, so other SDK calls and the tests' queries proceed while
  // this one sleeps.
  lock.unlock();
  std::this_thread::sleep_for(page.delay);
  return 0;
}

// Copies at most width bytes and zero-fills the rest. For example, "abc" into 8 bytes gives abc
// followed by five zeros.
void CopyText(char* target, size_t width, const std::string& text) {
  std::memset(target, 0, width);
  std::memcpy(target, text.data(), std::min(text.size(), width));
}

}  // namespace

const char* FnName(Fn fn) {
  switch (fn) {
    case Fn::kInit: return "ISMS_Init";
    case Fn::kLogin: return "ISMS_Login";
    case Fn::kLogout: return "ISMS_Logout";
    case Fn::kGetCtrlUnitInfo: return "ISMS_GetCtrlUnitInfo";
    case Fn::kGetRegionInfo: return "ISMS_GetRegionInfo";
    case Fn::kGetCameraInfo: return "ISMS_GetCameraInfo";
    case Fn::kStartPreview: return "ISMS_StartPreview";
    case Fn::kStopPreview: return "ISMS_StopPreview";
    case Fn::kPtzControl: return "ISMS_PtzControl";
  }
  // Reached for values outside the enumerated cases.
  return "?";
}

// nextPlayHandle keeps counting, so play handles never repeat across tests in one process. The
// generator is reseeded with the default timing's seed so draws repeat from test to test.
void Reset() {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.results.clear();
  st.pages.clear();
  st.calls.clear();
  st.controlUnits.clear();
  st.regions.clear();
  st.cameras.clear();
  st.callbacks.clear();
  st.views.clear();
  st.lastPlayHandles.clear();
  st.lastUserData.clear();
  st.strayStops = 0;
  st.stopTime = std::chrono::milliseconds(0);
  st.stopsUnderWay.clear();
  st.startsDuringAStop = 0;
  st.runningIn.clear();
  st.mostRunning.clear();
  st.timing = CallbackTiming();
  st.random.seed(st.timing.seed);
}

void QueueResult(Fn fn, int32_t result) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.results[fn].push_back(result);
}

// Leaves page overrides, records and views as they are.
void DropQueuedResults() {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.results.clear();
}

void QueuePageOverride(Fn listFn, const PageOverride& page) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.pages[listFn].push_back(page);
}

std::vector<Call> Calls() {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.calls;
}

// Filters a copy of the log, so the calls keep their original order.
std::vector<Call> CallsOf(Fn fn) {
  std::vector<Call> all = Calls();
  all.erase(std::remove_if(all.begin(), all.end(), [fn](const Call& c) { return c.fn != fn; }),
            all.end());
  return all;
}

void SetControlUnits(std::vector<ControlUnitRecord> records) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.controlUnits = std::move(records);
}

void SetRegions(std::vector<RegionRecord> records) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.regions = std::move(records);
}

void SetCameras(std::vector<CameraRecord> records) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.cameras = std::move(records);
}

ControlUnitRecord MakeControlUnit(const std::string& code, const std::string& name,
                                  const std::string& parentCode, int32_t level) {
  ControlUnitRecord r{};
  r.iLevel = level;
  CopyText(r.szCode, sizeof r.szCode, code);
  CopyText(r.szName, sizeof r.szName, name);
  CopyText(r.szParentCode, sizeof r.szParentCode, parentCode);
  return r;
}

RegionRecord MakeRegion(const std::string& code, const std::string& name,
                        const std::string& parentCode, const std::string& controlUnitCode,
                        int32_t level) {
  RegionRecord r{};
  r.iLevel = level;
  CopyText(r.szCode, sizeof r.szCode, code);
  CopyText(r.szName, sizeof r.szName, name);
  CopyText(r.szParentCode, sizeof r.szParentCode, parentCode);
  CopyText(r.szControlUnitCode, sizeof r.szControlUnitCode, controlUnitCode);
  return r;
}

CameraRecord MakeCamera(const std::string& indexCode, const std::string& name, int32_t state,
                        const std::string& deviceIndexCode, const std::string& regionCode) {
  CameraRecord r{};
  CopyText(r.szIndexCode, sizeof r.szIndexCode, indexCode);
  CopyText(r.szName, sizeof r.szName, name);
  r.iState = state;
  CopyText(r.szDeviceIndexCode, sizeof r.szDeviceIndexCode, deviceIndexCode);
  CopyText(r.szRegionCode, sizeof r.szRegionCode, regionCode);
  return r;
}

// The callback is copied under the lock and called after the lock is released. It runs on a fresh
// thread that is joined before returning, so it sees a thread other than the caller's.
bool FireCallback(uint32_t playHandle, uint32_t userData) {
  ISMS_PreviewCallback callback = nullptr;
  {
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.callbacks.find(userData);
    if (it == st.callbacks.end()) return false;
    callback = it->second;
  }
  std::thread sdkThread([=] { callback(playHandle, 0, 0, 0, userData); });
  sdkThread.join();
  return true;
}

namespace {

// The live view started with playHandle, if any.
std::optional<LiveView> ViewOf(uint32_t playHandle) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto it = st.views.find(playHandle);
  if (it == st.views.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Any view that ISMS_StartPreview recorded can be reported, including one already stopped or
// ended. A start with a null callback makes no view, so it answers false.
bool Report(uint32_t playHandle) {
  const std::optional<LiveView> view = ViewOf(playHandle);
  if (!view) return false;
  std::thread sdkThread([&] { view->callback(playHandle, 0, 0, 0, view->userData); });
  sdkThread.join();
  return true;
}

// Unlike Report, runs the callback on the calling thread.
bool ReportHere(uint32_t playHandle) {
  const std::optional<LiveView> view = ViewOf(playHandle);
  if (!view) return false;
  view->callback(playHandle, 0, 0, 0, view->userData);
  return true;
}

std::optional<uint32_t> LastPlayHandle(uint32_t window) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto it = st.lastPlayHandles.find(window);
  if (it == st.lastPlayHandles.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> LastUserData(uint32_t window) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto it = st.lastUserData.find(window);
  if (it == st.lastUserData.end()) return std::nullopt;
  return it->second;
}

std::vector<uint32_t> RunningViews() {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  std::vector<uint32_t> handles;
  for (const auto& [handle, view] : st.views) {
    if (view.running) handles.push_back(handle);
  }
  return handles;
}

std::vector<uint32_t> RunningViewsNeverRefusedIn(uint32_t window) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  std::vector<uint32_t> handles;
  for (const auto& [handle, view] : st.views) {
    if (view.running && !view.stopRefused && view.window == window) handles.push_back(handle);
  }
  return handles;
}

size_t StrayStops() {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.strayStops;
}

void SetStopTime(std::chrono::milliseconds time) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.stopTime = time;
}

// runningIn is lowered only if the view was still running, so a second EndView doesn't count it
// twice. Later stops of this handle answer result.
bool EndView(uint32_t playHandle, int32_t result) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto it = st.views.find(playHandle);
  if (it == st.views.end()) return false;
  if (it->second.running) --st.runningIn[it->second.window];
  it->second.running = false;
  it->second.endedWith = result;
  return true;
}

size_t StartsDuringAStopInTheWindow() {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.startsDuringAStop;
}

// A window that never had a view started answers 0.
size_t MostViewsRunningAtOnce(uint32_t window) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  const auto most = st.mostRunning.find(window);
  return most == st.mostRunning.end() ? 0 : most->second;
}

// Reseeding makes the early and delay draws repeat for the same seed.
void SetCallbackTiming(const CallbackTiming& timing) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.timing = timing;
  st.random.seed(timing.seed);
}

// The report happens on this object's own thread after the delay. The destructor joins that
// thread, so the report is finished before the object is gone.
DelayedReport::DelayedReport(uint32_t playHandle, std::chrono::milliseconds delay)
    : thread_([=] {
        std::this_thread::sleep_for(delay);
        Report(playHandle);
      }) {}

DelayedReport::~DelayedReport() { thread_.join(); }

// Each thread, on each pass, takes a snapshot of running views whose reportFrom has passed, then
// calls them unlocked. stopping_ is checked only between passes, so a pass already started
// finishes.
CallbackStorm::CallbackStorm(int threads, int passes) {
  for (int t = 0; t < threads; ++t) {
    threads_.emplace_back([this, passes] {
      for (int pass = 0; pass < passes && !stopping_.load(); ++pass) {
        std::vector<std::pair<uint32_t, LiveView>> running;
        {
          State& st = TheState();
          std::lock_guard<std::mutex> lock(st.mutex);
          const Clock::time_point now = Clock::now();
          for (const auto& entry : st.views) {
            if (entry.second.running && entry.second.reportFrom <= now) running.push_back(entry);
          }
        }
        for (const auto& [playHandle, view] : running) {
          view.callback(playHandle, 0, 0, 0, view.userData);
        }
      }
    });
  }
}

CallbackStorm::~CallbackStorm() { Stop(); }

// Join alone waits for the threads to finish their passes. Stop sets the flag first, so each
// thread ends after its current pass.
void CallbackStorm::Stop() {
  stopping_.store(true);
  Join();
}

// The joinable check lets Stop and then the destructor both call Join.
void CallbackStorm::Join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace sdkdouble

using sdkdouble::Fn;
using sdkdouble::TheState;

extern "C" {

ISMS_API int32_t ISMS_Init(void) {
  auto& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  return sdkdouble::Record(st, Fn::kInit, {});
}

ISMS_API int32_t ISMS_Login(const char* ip, int32_t port, const char* user, const char* password) {
  auto& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  return sdkdouble::Record(st, Fn::kLogin,
                           {sdkdouble::Text(ip), std::to_string(port), sdkdouble::Text(user),
                            sdkdouble::Text(password)});
}

ISMS_API int32_t ISMS_Logout(void) {
  auto& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  return sdkdouble::Record(st, Fn::kLogout, {});
}

ISMS_API int32_t ISMS_GetCtrlUnitInfo(PageRequest* request, PageResult* result,
                                      ControlUnitRecord* records) {
  return sdkdouble::ServePage(Fn::kGetCtrlUnitInfo, request, result, records,
                              &sdkdouble::State::controlUnits);
}

ISMS_API int32_t ISMS_GetRegionInfo(PageRequest* request, PageResult* result, RegionRecord* records) {
  return sdkdouble::ServePage(Fn::kGetRegionInfo, request, result, records,
                              &sdkdouble::State::regions);
}

ISMS_API int32_t ISMS_GetCameraInfo(PageRequest* request, PageResult* result, CameraRecord* records) {
  return sdkdouble::ServePage(Fn::kGetCameraInfo, request, result, records,
                              &sdkdouble::State::cameras);
}

// The log entry and the count of starts during a stop are made before the result check, so a
// refused start still counts. It otherwise leaves no handle or view behind.
ISMS_API int32_t ISMS_StartPreview(const char* cameraIndexCode, uint32_t window, int32_t mode,
                                   ISMS_PreviewCallback callback, uint32_t userData) {
  auto& st = TheState();
  std::unique_lock<std::mutex> lock(st.mutex);
  const int32_t result = sdkdouble::Record(
      st, Fn::kStartPreview,
      {sdkdouble::Text(cameraIndexCode), std::to_string(window), std::to_string(mode),
       callback == nullptr ? "null" : "callback", std::to_string(userData)});
  const auto stops = st.stopsUnderWay.find(window);
  if (stops != st.stopsUnderWay.end() && stops->second > 0) ++st.startsDuringAStop;
  if (result != 0) return result;
  st.callbacks[userData] = callback;
  const uint32_t playHandle = st.nextPlayHandle++;
  st.lastPlayHandles[window] = playHandle;
  st.lastUserData[window] = userData;
  // With a null callback, a handle is assigned but no view is recorded, so it never counts as
  // running. No random draws are taken either, which shifts the sequence for later starts.
  if (callback == nullptr) return 0;
  // Example: earlyPercent 30 fires at once when the draw modulo 100 is below 30, and maxDelay 50
  // ms gives a delay from 0 to 50 ms.
  const bool early = static_cast<int>(st.random() % 100) < st.timing.earlyPercent;
  const auto delay = std::chrono::milliseconds(
      st.timing.maxDelay.count() > 0 ? st.random() % (st.timing.maxDelay.count() + 1) : 0);
  // reportFrom holds back the callback storm until the drawn delay has passed.
  st.views[playHandle] =
      sdkdouble::LiveView{callback, userData, window, true, false, sdkdouble::Clock::now() + delay, std::nullopt};
  size_t& most = st.mostRunning[window];
  // Example: two views running in window 4 and a third start make runningIn 3 and raise
  // mostRunning to 3 if it was lower.
  most = (std::max)(most, ++st.runningIn[window]);
  // The lock is released before the early callback, so it can call the double itself.
  lock.unlock();
  if (early) {
    std::thread sdkThread([=] { callback(playHandle, 0, 0, 0, userData); });
    sdkThread.join();
  }
  return 0;
}

ISMS_API int32_t ISMS_StopPreview(uint32_t playHandle) {
  auto& st = TheState();
  std::unique_lock<std::mutex> lock(st.mutex);
  const auto ended = st.views.find(playHandle);
  // A view ended by itself answers its recorded value. The call is logged, but no queued result is
  // consumed and no counter changes.
  if (ended != st.views.end() && ended->second.endedWith) {
    st.calls.push_back(sdkdouble::Call{Fn::kStopPreview, {std::to_string(playHandle)}});
    return *ended->second.endedWith;
  }
  // The result is drawn before the simulated wait, so queued results keep the order in which stops
  // arrive.
  const int32_t result = sdkdouble::Record(st, Fn::kStopPreview, {std::to_string(playHandle)});
  if (st.stopTime.count() > 0) {
    // The view runs, and counts as being stopped in its window, until the
    // stop answers.
    const auto view = st.views.find(playHandle);
    const std::optional<uint32_t> window =
        view == st.views.end() ? std::nullopt : std::optional<uint32_t>(view->second.window);
    if (window) ++st.stopsUnderWay[*window];
    const std::chrono::milliseconds time = st.stopTime;
    lock.unlock();
    std::this_thread::sleep_for(time);
    // The view is looked up again after relocking, because other calls may have changed the map
    // during the sleep.
    lock.lock();
    if (window) --st.stopsUnderWay[*window];
  }
  auto it = st.views.find(playHandle);
  // Stopping an unknown handle or one already stopped is stray. A refused stop leaves the view
  // running and marks it refused.
  if (it == st.views.end() || !it->second.running) {
    ++st.strayStops;
  } else if (result == 0) {
    it->second.running = false;
    --st.runningIn[it->second.window];
  } else {
    it->second.stopRefused = true;
  }
  return result;
}

ISMS_API int32_t ISMS_PtzControl(const char* cameraIndexCode, int32_t command, int32_t action,
                                 int32_t speed, int32_t reserved) {
  auto& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  return sdkdouble::Record(st, Fn::kPtzControl,
                           {sdkdouble::Text(cameraIndexCode), std::to_string(command),
                            std::to_string(action), std::to_string(speed),
                            std::to_string(reserved)});
}

}  // extern "C"
