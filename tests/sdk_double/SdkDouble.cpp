#include "tests/sdk_double/SdkDouble.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace sdkdouble {
namespace {

struct LiveView {
  ISMS_PreviewCallback callback;
  uint32_t userData;
};

struct State {
  std::mutex mutex;
  std::map<Fn, std::deque<int32_t>> results;
  std::map<Fn, std::deque<PageOverride>> pages;
  std::vector<Call> calls;
  std::vector<ControlUnitRecord> controlUnits;
  std::vector<RegionRecord> regions;
  std::vector<CameraRecord> cameras;
  std::map<uint32_t, ISMS_PreviewCallback> callbacks;  // by user data
  ISMS_PreviewCallback lastCallback = nullptr;
  std::map<uint32_t, LiveView> views;             // running, by play handle
  std::map<uint32_t, uint32_t> lastPlayHandles;  // by user data
  uint32_t nextPlayHandle = 0x10000;             // not reset: unique per process
};

State& TheState() {
  static State* state = new State();  // never destroyed: SDK threads may outlive statics
  return *state;
}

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
  const int64_t pageSize = std::max<int32_t>(request->iPageSize, 0);
  const int64_t pageNo = page.contentPageNo.value_or(request->iPageNo);
  const int64_t first = std::max<int64_t>(pageNo - 1, 0) * pageSize;
  const int64_t available = std::max<int64_t>(static_cast<int64_t>(all.size()) - first, 0);
  const int64_t written = std::min(available, pageSize);
  if (!page.leaveRecordsUntouched && records != nullptr) {
    for (int64_t i = 0; i < written; ++i) records[i] = all[static_cast<size_t>(first + i)];
  }
  result->iPageNo = page.servedPageNo.value_or(request->iPageNo);
  result->iCount = page.count.value_or(static_cast<int32_t>(written));
  lock.unlock();
  std::this_thread::sleep_for(page.delay);
  return 0;
}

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
  return "?";
}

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
  st.lastCallback = nullptr;
  st.views.clear();
  st.lastPlayHandles.clear();
}

void QueueResult(Fn fn, int32_t result) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.results[fn].push_back(result);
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

ISMS_PreviewCallback LastCallback() {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.lastCallback;
}

std::optional<uint32_t> LastPlayHandle(uint32_t userData) {
  State& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto it = st.lastPlayHandles.find(userData);
  if (it == st.lastPlayHandles.end()) return std::nullopt;
  return it->second;
}

CallbackStorm::CallbackStorm(int threads, int passes) {
  for (int t = 0; t < threads; ++t) {
    threads_.emplace_back([this, passes] {
      for (int pass = 0; pass < passes && !stopping_.load(); ++pass) {
        std::vector<std::pair<uint32_t, LiveView>> running;
        {
          State& st = TheState();
          std::lock_guard<std::mutex> lock(st.mutex);
          running.assign(st.views.begin(), st.views.end());
        }
        for (const auto& [playHandle, view] : running) {
          view.callback(playHandle, 0, 0, 0, view.userData);
        }
      }
    });
  }
}

CallbackStorm::~CallbackStorm() { Stop(); }

void CallbackStorm::Stop() {
  stopping_.store(true);
  Join();
}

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

ISMS_API int32_t ISMS_StartPreview(const char* cameraIndexCode, uint32_t window, int32_t mode,
                                   ISMS_PreviewCallback callback, uint32_t userData) {
  auto& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  const int32_t result = sdkdouble::Record(
      st, Fn::kStartPreview,
      {sdkdouble::Text(cameraIndexCode), std::to_string(window), std::to_string(mode),
       callback == nullptr ? "null" : "callback", std::to_string(userData)});
  if (result == 0) {
    st.callbacks[userData] = callback;
    st.lastCallback = callback;
    const uint32_t playHandle = st.nextPlayHandle++;
    if (callback != nullptr) st.views[playHandle] = sdkdouble::LiveView{callback, userData};
    st.lastPlayHandles[userData] = playHandle;
  }
  return result;
}

ISMS_API int32_t ISMS_StopPreview(uint32_t playHandle) {
  auto& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  const int32_t result = sdkdouble::Record(st, Fn::kStopPreview, {std::to_string(playHandle)});
  if (result == 0) st.views.erase(playHandle);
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
