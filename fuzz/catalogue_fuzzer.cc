// GetResourceList as a host calls it, with the input deciding what the SDK
// serves and what the web API answers:
//   - for control units, regions and cameras in turn: up to 8 records, each
//     text one of a few short codes (so that parents, control units and
//     cameras find each other and cycles form), bytes of its own with NUL
//     bytes anywhere, the whole array without a terminator, or empty; then up
//     to 3 scripted pages (a failed call, or a page served under another
//     number, with other records, with any count, or with untouched records);
//   - up to 4 web-API replies, each chosen for the cameras whose index code
//     hashes to it (refusals among them, which the plug-in tries again):
//     status and body framed by the stand-in, a status line
//     with headers of the input's own and a body, or raw bytes; the last two
//     end their connection;
//   - how many codes a lookup carries: the probe's choice (auto), lists of up
//     to 3 codes whatever the replies, or one code.
// The input is read front to back; past its end every read yields zeros.
#include <json/json.h>

#include <cpprest/http_msg.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MonitorData.pb.h"
#include "fuzz/FuzzHost.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using sdkdouble::Fn;
using vestra_fuzz::Check;
using webapi_standin::Reply;

constexpr size_t kMaxRecords = 8;
constexpr size_t kMaxPageScripts = 3;
constexpr size_t kMaxReplies = 4;

class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  uint8_t Byte() { return m_next < m_size ? m_data[m_next++] : 0; }

  int32_t Int() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(Byte()) << (8 * i);
    return static_cast<int32_t>(value);
  }

  // A two-byte length, then up to that many bytes (at most maxLength).
  std::string Bytes(size_t maxLength) {
    const size_t wanted = (Byte() | static_cast<size_t>(Byte()) << 8) % (maxLength + 1);
    const size_t length = std::min(wanted, m_size - m_next);
    std::string bytes(reinterpret_cast<const char*>(m_data + m_next), length);
    m_next += length;
    return bytes;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_next = 0;
};

template <size_t N>
void FillText(InputReader& in, char (&field)[N]) {
  std::memset(field, 0, N);
  switch (in.Byte() % 4) {
    case 0:
      field[0] = 'c';
      field[1] = static_cast<char>('0' + in.Byte() % 6);
      break;
    case 1: {
      const std::string bytes = in.Bytes(N);
      std::memcpy(field, bytes.data(), bytes.size());
      break;
    }
    case 2:
      std::memset(field, in.Byte() | 1, N);
      break;
    default:
      break;
  }
}

ControlUnitRecord ControlUnitFrom(InputReader& in) {
  ControlUnitRecord unit{};
  unit.iLevel = in.Int();
  FillText(in, unit.szCode);
  FillText(in, unit.szName);
  FillText(in, unit.szParentCode);
  return unit;
}

RegionRecord RegionFrom(InputReader& in) {
  RegionRecord region{};
  region.iLevel = in.Int();
  FillText(in, region.szCode);
  FillText(in, region.szName);
  FillText(in, region.szParentCode);
  FillText(in, region.szControlUnitCode);
  return region;
}

CameraRecord CameraFrom(InputReader& in) {
  CameraRecord camera{};
  FillText(in, camera.szIndexCode);
  FillText(in, camera.szName);
  camera.iState = in.Int();
  FillText(in, camera.szDeviceIndexCode);
  FillText(in, camera.szRegionCode);
  return camera;
}

template <typename Record>
std::vector<Record> RecordsFrom(InputReader& in, Record (*recordFrom)(InputReader&)) {
  std::vector<Record> records(in.Byte() % (kMaxRecords + 1));
  for (Record& record : records) record = recordFrom(in);
  return records;
}

// Scripts the next calls of one list function. Every call takes one queued
// result; every successful one also takes one page override.
void ScriptPages(InputReader& in, Fn listFn) {
  static const int32_t kCounts[] = {0, 1, 2, 3, 399, 400, 401, -1, INT32_MAX, INT32_MIN};
  for (size_t n = in.Byte() % (kMaxPageScripts + 1); n > 0; --n) {
    const uint8_t step = in.Byte();
    if (step & 1) {
      sdkdouble::QueueResult(listFn, (step & 2) ? -1 : 5);
      continue;
    }
    sdkdouble::QueueResult(listFn, 0);
    sdkdouble::PageOverride page;
    if (step & 2) page.servedPageNo = in.Byte() % 4;
    if (step & 4) page.contentPageNo = in.Byte() % 3;
    if (step & 8) page.count = kCounts[in.Byte() % (sizeof kCounts / sizeof kCounts[0])];
    page.leaveRecordsUntouched = (step & 16) != 0;
    sdkdouble::QueuePageOverride(listFn, page);
  }
}

std::string BodyFrom(InputReader& in) {
  switch (in.Byte() % 3) {
    case 0:
      return webapi_standin::CameraListBody(in.Bytes(24));
    case 1:
      return "{\"data\":{\"list\":[" + in.Bytes(64) + "]}}";
    default:
      return in.Bytes(512);
  }
}

Reply ReplyFrom(InputReader& in) {
  static const int kStatuses[] = {200, 200, 201, 404, 500, 100, 204, 299, 429, 503};
  Reply reply;
  const uint8_t kind = in.Byte() % 3;
  reply.status = kStatuses[in.Byte() % (sizeof kStatuses / sizeof kStatuses[0])];
  if (kind == 0) {
    reply.body = BodyFrom(in);
    return reply;
  }
  std::string bytes;
  if (kind == 1) {
    bytes = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    for (size_t lines = in.Byte() % 4; lines > 0; --lines) bytes += in.Bytes(80) + "\r\n";
    bytes += "\r\n" + BodyFrom(in);
  } else {
    bytes = in.Bytes(600);
  }
  reply.script = [bytes](webapi_standin::ReplySocket& socket) { socket.Send(bytes); };
  return reply;
}

// The index code a lookup asks for, as the request's JSON body carries it.
std::string SysCodes(const std::string& body) {
  Json::Value root;
  if (!Json::Reader().parse(body, root, false) || !root.isObject()) return std::string();
  return root["sysCodes"].asString();
}

// Fields of a camera that a text array of that width fed.
void CheckCamera(const ORVANTA::tagDeviceCamera_V20& camera) {
  Check(camera.has_ichannelid() && camera.has_istate() && camera.has_szchannelname() &&
            camera.has_szchannelindex() && camera.has_szdeviceindex() &&
            camera.has_szparentorganizationcode() && camera.has_szpath(),
        "every camera carries its seven fields");
  Check(camera.szchannelindex().size() <= 64 && camera.szchannelname().size() <= 256 &&
            camera.szdeviceindex().size() <= 64 && camera.szparentorganizationcode().size() <= 64,
        "no text is read past its array");
  Check(camera.szchannelindex().find('\0') == std::string::npos &&
            camera.szchannelname().find('\0') == std::string::npos,
        "texts end at their first NUL");
}

std::unique_ptr<webapi_standin::WebApiStandIn> g_webApi;
std::unique_ptr<ORVANTA::IOrvantaVestraImp> g_adapter;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vestra_fuzz::Initialize();
  // A reply that stalls an exchange ends it in seconds, not in the default
  // half minute.
  setenv("VESTRA_WEBAPI_CONNECT_TIMEOUT_S", "2", 1);
  setenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "2", 1);
  setenv("VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "4", 1);
  // Refusals are tried again at once, however long the reply asks to wait,
  // and a web API that refuses everything fails the call within a second or
  // two, not after a minute's outage.
  setenv("VESTRA_WEBAPI_RETRY_WAIT_MAX_S", "0", 1);
  setenv("VESTRA_WEBAPI_OUTAGE_S", "1", 1);

  g_webApi = std::make_unique<webapi_standin::WebApiStandIn>();
  g_webApi->SetRecording(false);
  // A client left waiting on a kept-alive connection (after an interim
  // status, say) sees it close soon.
  webapi_standin::ConnectionPolicy policy;
  policy.idleClose = std::chrono::milliseconds(50);
  g_webApi->SetConnectionPolicy(policy);

  g_adapter = vestra_fuzz::NewAdapter();
  vestra_test::LogIn(*g_adapter, "127.0.0.1", g_webApi->port());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  sdkdouble::Reset();
  sdkdouble::SetControlUnits(RecordsFrom(in, &ControlUnitFrom));
  ScriptPages(in, Fn::kGetCtrlUnitInfo);
  sdkdouble::SetRegions(RecordsFrom(in, &RegionFrom));
  ScriptPages(in, Fn::kGetRegionInfo);
  sdkdouble::SetCameras(RecordsFrom(in, &CameraFrom));
  ScriptPages(in, Fn::kGetCameraInfo);
  std::vector<Reply> replies(1 + in.Byte() % kMaxReplies);
  for (Reply& reply : replies) reply = ReplyFrom(in);
  static const char* const kCodesPerLookup[] = {"auto", "3", "1"};
  setenv("VESTRA_WEBAPI_CODES_PER_LOOKUP", kCodesPerLookup[in.Byte() % 3], 1);
  g_webApi->SetResponder([replies](const webapi_standin::Received& request) {
    return replies[std::hash<std::string>()(SysCodes(request.body)) % replies.size()];
  });

  std::string reply = vestra_fuzz::kPassedReply;
  bool answered = false;
  ORVANTA::RequestBuffer empty{0, 0, nullptr};
  try {
    answered = vestra_fuzz::Silently([&] { return g_adapter->GetResourceList(empty, reply); });
  } catch (const web::http::http_exception&) {
    // A transport failure of a lookup: the host is told so.
  } catch (const Json::Exception&) {
    // A "cameraId" that is no int: the host is told so.
  }
  if (!answered) {
    Check(reply == vestra_fuzz::kPassedReply, "a call that fails or throws leaves the reply");
    return 0;
  }
  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  Check(cameras.ParsePartialFromString(reply) && cameras.IsInitialized(),
        "the reply parses as VECTOR_DeviceCamera_V20");
  for (const auto& camera : cameras.vecdevicecamera()) CheckCamera(camera);
  return 0;
}
