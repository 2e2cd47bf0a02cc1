#include "catalogue/webapi/CameraIdLookup.h"

#include <cpprest/base_uri.h>
#include <cpprest/http_msg.h>
#include <cpprest/json.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "catalogue/webapi/LookupReply.h"
#include "catalogue/Md5.h"
#include "trace/Trace.h"

namespace vestra {

const char kCameraLookupPath[] = "/webapi/service/vss/getPlatCameraResListBySysCodes";

namespace {

// The body goes out as the very bytes that were signed, with the charset
// stated.
const char kContentType[] = "application/json; charset=utf-8";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// White space as the C locale classifies it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A plain decimal number in min..max, white space around it allowed (a value
// written "1 " in a service file means 1), or fallback.
int64_t NumberSetting(const char* name, int64_t min, int64_t max, int64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  std::string_view text(value);
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return fallback;
  int64_t number = 0;
  for (const char c : text) {
    if (!IsDigit(c) || number > max) return fallback;
    number = number * 10 + (c - '0');
  }
  return number >= min && number <= max ? number : fallback;
}

std::chrono::seconds BoundSetting(const char* name, std::chrono::seconds fallback) {
  return std::chrono::seconds(NumberSetting(name, 1, fallback.count(), fallback.count()));
}

int64_t MillisecondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where utility::string_t is UTF-16, UTF-8 is decoded and encoded again, so
// that the body carries the index code's very bytes, as where it is narrow. A
// byte that begins no well-formed UTF-8 sequence (a stray continuation byte,
// an overlong form, a surrogate's encoding, a truncated sequence, 0xF5 to
// 0xFF) becomes the unpaired low surrogate 0xDC00 + byte, which no UTF-8 text
// decodes to, and NarrowText turns such a code unit back into that byte.
// Templates, so that only the branch of the build's string type is compiled.
template <typename StringT>
StringT Widened(const std::string& text) {
  if constexpr (std::is_same_v<StringT, std::string>) {
    return text;
  } else {
    StringT wide;
    wide.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
      const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
      const unsigned char lead = byte(i);
      size_t length = 0;
      char32_t point = 0;
      unsigned char low = 0x80;  // the range of the second byte
      unsigned char high = 0xBF;
      if (lead < 0x80) {
        length = 1;
        point = lead;
      } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
      }
      bool wellFormed = length > 0 && i + length <= text.size();
      for (size_t k = 1; wellFormed && k < length; ++k) {
        const unsigned char next = byte(i + k);
        wellFormed = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        point = (point << 6) | (next & 0x3F);
      }
      if (!wellFormed) {
        wide.push_back(static_cast<typename StringT::value_type>(0xDC00 | lead));
        ++i;
        continue;
      }
      if (point >= 0x10000) {
        point -= 0x10000;
        wide.push_back(static_cast<typename StringT::value_type>(0xD800 | (point >> 10)));
        wide.push_back(static_cast<typename StringT::value_type>(0xDC00 | (point & 0x3FF)));
      } else {
        wide.push_back(static_cast<typename StringT::value_type>(point));
      }
      i += length;
    }
    return wide;
  }
}

// The reverse of WidenText. An unpaired surrogate that WidenText does not make
// (it never reaches here) becomes U+FFFD.
template <typename StringT>
std::string Narrowed(const StringT& text) {
  if constexpr (std::is_same_v<StringT, std::string>) {
    return text;
  } else {
    std::string narrow;
    narrow.reserve(text.size());
    const auto put = [&](char32_t byte) { narrow.push_back(static_cast<char>(byte)); };
    for (size_t i = 0; i < text.size(); ++i) {
      char32_t point = static_cast<char16_t>(text[i]);
      if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size() &&
          static_cast<char16_t>(text[i + 1]) >= 0xDC00 && static_cast<char16_t>(text[i + 1]) <= 0xDFFF) {
        point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<char16_t>(text[++i]) - 0xDC00);
      } else if (point >= 0xDC80 && point <= 0xDCFF) {
        put(point & 0xFF);
        continue;
      } else if (point >= 0xD800 && point <= 0xDFFF) {
        point = 0xFFFD;
      }
      if (point < 0x80) {
        put(point);
      } else if (point < 0x800) {
        put(0xC0 | (point >> 6));
        put(0x80 | (point & 0x3F));
      } else if (point < 0x10000) {
        put(0xE0 | (point >> 12));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
      } else {
        put(0xF0 | (point >> 18));
        put(0x80 | ((point >> 12) & 0x3F));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
      }
    }
    return narrow;
  }
}

// Why a lookup refused past its tries, and freed by no answer, answers 0.
const char kRefusedToTheEnd[] = "refused to the end: no answer of the server's freed it in time";

}  // namespace

utility::string_t WidenText(const std::string& text) { return Widened<utility::string_t>(text); }

std::string NarrowText(const utility::string_t& text) { return Narrowed(text); }

void CheckWebApiAddress(const std::string& host, int32_t port) {
  std::string error;
  if (WebApiAddress().Origin(host, port, &error).empty()) throw web::uri_exception(error.c_str());
}

WebApiSettings WebApiSettingsFromEnvironment() {
  WebApiSettings settings;
  settings.lookupsInFlight = static_cast<size_t>(NumberSetting(
      "VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", LookupWindow::kSmallest, LookupWindow::kLargest, 0));
  HttpLimits& limits = settings.limits;
  limits.connectTimeout = BoundSetting("VESTRA_WEBAPI_CONNECT_TIMEOUT_S", limits.connectTimeout);
  limits.idleTimeout = BoundSetting("VESTRA_WEBAPI_IDLE_TIMEOUT_S", limits.idleTimeout);
  limits.exchangeTimeout = BoundSetting("VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", limits.exchangeTimeout);
  settings.outageBound = std::chrono::seconds(
      NumberSetting("VESTRA_WEBAPI_OUTAGE_S", 1, 600, ServerJudgement::kDefaultOutageBound.count()));
  settings.longestRetryWait = std::chrono::seconds(NumberSetting(
      "VESTRA_WEBAPI_RETRY_WAIT_MAX_S", 0,
      std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter).count(),
      std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter).count()));
  settings.codesPerLookup = static_cast<size_t>(
      NumberSetting("VESTRA_WEBAPI_CODES_PER_LOOKUP", 1, static_cast<int64_t>(kMostCodesPerLookup), 0));
  settings.place = WebApiPlaceFromEnvironment();
  return settings;
}

WebApiClient::WebApiClient(const WebApiSettings& settings, uint32_t traceObject, WebApiKeyChoice keys,
                           SiteLists lists)
    : m_traceObject(traceObject),
      m_place(settings.place),
      m_exchanges(kContentType, settings.limits,
                  settings.lookupsInFlight > 0 ? settings.lookupsInFlight : LookupWindow::kLargest,
                  HttpSecurity{settings.place.address.Https(), settings.place.trust}),
      m_longestRetryWait(settings.longestRetryWait),
      m_lookupBound(2 * settings.limits.exchangeTimeout),
      m_outageBound(settings.outageBound),
      m_silenceBound(settings.limits.idleTimeout),
      m_slowAnswer(std::chrono::duration_cast<std::chrono::microseconds>(settings.limits.idleTimeout) / 4),
      m_window(settings.lookupsInFlight > 0 ? LookupWindow::Fixed(settings.lookupsInFlight)
                                            : LookupWindow()),
      m_judgement(settings.outageBound, settings.limits.idleTimeout),
      m_random(static_cast<std::minstd_rand::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count())),
      m_lists(settings.codesPerLookup, lists),
      m_keys(std::move(keys)) {
  if (!m_place.error.empty()) throw web::uri_exception(m_place.error.c_str());
  if (m_place.address.Https() && !HttpExchanges::TlsAvailable()) {
    throw web::uri_exception((std::string(kWebApiUrlSetting) + " is https, but this build's libcurl has no TLS: "
                              "set it to an http:// address, or use a build with TLS")
                                 .c_str());
  }
  m_counts.windowSmallest = m_counts.windowLargest = m_counts.windowLast = m_window.Size();
}

size_t WebApiClient::Capacity() const {
  size_t capacity = m_window.Size() * m_lists.Size() + ParkedWaiting();
  if (m_judgement.Sampling()) {
    for (const Held& held : m_held) capacity += CamerasOf(held.ticket);
    capacity += m_schedule.CamerasNotSent();
  }
  return capacity;
}

LookupSchedule::Gate WebApiClient::ScheduleGate() const {
  return LookupSchedule::Gate{m_judgement.Sampling(), m_judgement.Down(), m_judgement.PauseEnds()};
}

size_t WebApiClient::ParkedWaiting() const {
  return m_schedule.ParkedCameras(std::chrono::steady_clock::now(), ScheduleGate());
}

size_t WebApiClient::Parked() const {
  size_t parked = ParkedWaiting();
  if (m_counts.listExchanges == 0) return parked;
  for (const auto& [ticket, lookup] : m_lookups) {
    if (lookup.onTheWire && lookup.cameras.size() > 1) parked += lookup.cameras.size();
  }
  return parked;
}

bool WebApiClient::OnlyListsOnTheWire() const {
  size_t lists = 0;
  for (const auto& [ticket, lookup] : m_lookups) lists += lookup.onTheWire && lookup.cameras.size() > 1 ? 1 : 0;
  return lists == m_exchanges.InFlight();
}

size_t WebApiClient::CamerasOf(uint64_t ticket) const { return m_lookups.at(ticket).cameras.size(); }

void WebApiClient::StartLookup(uint64_t ticket, const std::string& host, int32_t port,
                               const std::string& indexCode) {
  if (m_failure != nullptr) std::rethrow_exception(m_failure);
  std::string error;
  std::string origin = m_place.address.Origin(host, port, &error);
  if (origin.empty()) throw web::uri_exception(error.c_str());
  m_codesByFoldedCode[LowerAsciiText(indexCode)].insert(indexCode);
  const auto now = std::chrono::steady_clock::now();
  if (CodeLists::Listable(indexCode) && (m_lists.Size() > 1 || m_lists.Probing() || m_lists.ProbeWanted(now))) {
    if (!m_forming.empty() && (origin != m_formingHost || port != m_formingPort)) FormLookups(true);
    m_forming.reserve(m_forming.size() + 1);
    m_forming.push_back(Camera{ticket, indexCode, now});
    m_formingHost = std::move(origin);
    m_formingPort = port;
    FormLookups(false);
    return;
  }
  Lookup& lookup = m_lookups[ticket];
  lookup = Lookup{};
  lookup.host = std::move(origin);
  lookup.port = port;
  lookup.cameras.push_back(Camera{ticket, indexCode, now});
  lookup.sent = now;
  const bool goesNow = m_schedule.Empty() && m_exchanges.InFlight() < m_window.Size() && now >= m_schedule.HoldEnds() &&
                       !m_judgement.Down() && !m_judgement.Sampling();
  if (goesNow) {
    try {
      Send(ticket, lookup);
    } catch (...) {
      m_lookups.erase(ticket);
      throw;
    }
    return;
  }
  try {
    Wait(ticket, now, Waits::kFirst);
  } catch (...) {
    m_lookups.erase(ticket);
    throw;
  }
}

void WebApiClient::FormLookups(bool flush) {
  if (m_forming.empty()) return;
  if (m_lists.Probing()) {
    // The cameras wait for the probe's witnesses while they are on the wire
    // of a server that answers. Otherwise they go alone, as the site may
    // take no lists: they wait for no retry of the witnesses', and a sample
    // that judges the server is spread over them.
    const bool witnessesOnTheWire =
        std::all_of(m_probeWitnesses.begin(), m_probeWitnesses.end(), [this](uint64_t ticket) {
          const auto witness = m_lookups.find(ticket);
          return witness != m_lookups.end() && witness->second.onTheWire;
        });
    if (m_probeWitnesses.empty() ||
        (witnessesOnTheWire && m_judgement.state() == ServerJudgement::State::kServing)) {
      return;
    }
    for (Camera& camera : m_forming) {
      const uint64_t ticket = camera.ticket;
      AddLookup(std::vector<Camera>{std::move(camera)}, m_formingHost, m_formingPort, false);
      m_lookups.at(ticket).formed = true;
    }
    m_forming.clear();
    return;
  }
  if (m_lists.ProbeWanted(std::chrono::steady_clock::now()) && !m_judgement.Down() && !m_judgement.Sampling()) {
    // The first two codes that differ, even ignoring case, go out as the
    // probe, alone on the wire.
    for (size_t second = 1; second < m_forming.size(); ++second) {
      if (EqualIgnoringAsciiCase(m_forming[second].indexCode, m_forming.front().indexCode)) continue;
      std::vector<Camera> probe{m_forming.front(), m_forming[second]};
      m_forming.erase(m_forming.begin() + static_cast<std::ptrdiff_t>(second));
      m_forming.erase(m_forming.begin());
      m_lists.ProbeSent();
      AddLookup(std::move(probe), m_formingHost, m_formingPort, true);
      return;
    }
    if (!flush) return;
  }
  const size_t size = m_lists.Size();
  size_t taken = 0;
  while (m_forming.size() - taken >= size || (flush && taken < m_forming.size())) {
    const auto from = m_forming.begin() + static_cast<std::ptrdiff_t>(taken);
    const size_t count = std::min(size, m_forming.size() - taken);
    const uint64_t ticket = from->ticket;
    AddLookup(std::vector<Camera>(std::make_move_iterator(from),
                                  std::make_move_iterator(from + static_cast<std::ptrdiff_t>(count))),
              m_formingHost, m_formingPort, false);
    m_lookups.at(ticket).formed = true;
    taken += count;
  }
  m_forming.erase(m_forming.begin(), m_forming.begin() + static_cast<std::ptrdiff_t>(taken));
}

void WebApiClient::FormAgainLists(bool grown) {
  const size_t size = m_lists.Size();
  // Cameras that went alone while the site was unsure wait for a new probe.
  const bool probeWanted = m_lists.ProbeWanted(std::chrono::steady_clock::now());
  std::vector<Camera> again;
  m_schedule.TakeNotSent([&](uint64_t ticket) {
    const auto found = m_lookups.find(ticket);
    Lookup& lookup = found->second;
    const size_t length = lookup.cameras.size();
    const bool formsAgain = length > size || (grown && lookup.formed && (length < size || probeWanted));
    if (lookup.probe || !formsAgain ||
        (!m_forming.empty() && (lookup.host != m_formingHost || lookup.port != m_formingPort))) {
      return false;
    }
    m_formingHost = lookup.host;
    m_formingPort = lookup.port;
    again.insert(again.end(), std::make_move_iterator(lookup.cameras.begin()),
                 std::make_move_iterator(lookup.cameras.end()));
    m_lookups.erase(found);
    return true;
  });
  if (again.empty()) return;
  // In the order started, ahead of those started since.
  again.insert(again.end(), std::make_move_iterator(m_forming.begin()), std::make_move_iterator(m_forming.end()));
  std::stable_sort(again.begin(), again.end(), [](const Camera& a, const Camera& b) { return a.ticket < b.ticket; });
  m_forming = std::move(again);
  FormLookups(false);
}

void WebApiClient::AddLookup(std::vector<Camera> cameras, const std::string& host, int32_t port, bool probe) {
  const uint64_t ticket = cameras.front().ticket;
  m_schedule.ReserveOne();
  Lookup& lookup = m_lookups[ticket];
  lookup = Lookup{};
  lookup.host = host;
  lookup.port = port;
  lookup.cameras = std::move(cameras);
  lookup.probe = probe;
  lookup.sent = std::chrono::steady_clock::now();
  Wait(ticket, lookup.sent, Waits::kFirst);
}

void WebApiClient::Send(uint64_t ticket, Lookup& lookup) {
  const WebApiKeyPair keys = m_keys.Keys();
  const size_t carried = lookup.cameras.size();
  std::string codes = lookup.cameras.front().indexCode;
  for (size_t k = 1; k < carried; ++k) codes += "," + lookup.cameras[k].indexCode;
  web::json::value body;
  body[_XPLATSTR("pageNo")] = web::json::value::number(1);
  // A list asks for a page of its length; a single code for the page of
  // 100 that lookups have always asked for.
  body[_XPLATSTR("pageSize")] = web::json::value::number(carried > 1 ? static_cast<int>(carried) : 100);
  body[_XPLATSTR("appkey")] = web::json::value::string(WidenText(keys.appKey));
  body[_XPLATSTR("time")] = web::json::value::number(MillisecondsSinceEpoch());
  body[_XPLATSTR("sysCodes")] = web::json::value::string(WidenText(codes));
  std::string bodyText = NarrowText(body.serialize());

  CMd5 md5;
  md5.Update(kCameraLookupPath + bodyText + keys.secret);
  std::string token = md5.HexDigest();
  const std::string url = lookup.host + kCameraLookupPath + "?token=" + token;
  const auto now = std::chrono::steady_clock::now();
  if (lookup.deadline == std::chrono::steady_clock::time_point::max()) lookup.deadline = now + m_lookupBound;
  ExchangeOptions options;
  options.freshConnection = lookup.freshConnection;
  options.deadline = lookup.deadline;
  lookup.sentBody = bodyText;
  lookup.sentToken = std::move(token);
  // The body goes out as the very bytes that were signed.
  m_exchanges.Start(ticket, url, std::move(bodyText), options);
  if (lookup.tries == 0) lookup.firstSent = now;
  lookup.onTheWire = true;
  ++lookup.tries;
  lookup.sent = now;
  ++m_counts.exchanges;
  if (carried > 1) {
    ++m_counts.listExchanges;
    m_counts.largestList = std::max(m_counts.largestList, carried);
  }
  // Until the server first answers, the lookups sent are what a sample is
  // spread away from.
  if (m_judgement.state() == ServerJudgement::State::kUnsure) m_schedule.Asked(ticket);
}

void WebApiClient::Wait(uint64_t ticket, std::chrono::steady_clock::time_point due, Waits kind) {
  m_schedule.Wait(ticket, CamerasOf(ticket), due, kind);
}

void WebApiClient::SendTicket(uint64_t ticket, std::vector<SettledLookup>* settled) {
  Lookup& lookup = m_lookups.at(ticket);
  if (std::chrono::steady_clock::now() >= lookup.deadline) {
    if (lookup.lastRefusal != 0) {
      ++m_counts.outOfTries;
      SettleUnanswered(ticket, nullptr, settled, kRefusedToTheEnd);
    } else {
      SettleOutOfTime(ticket, lookup, nullptr, settled);
    }
    return;
  }
  try {
    Send(ticket, lookup);
  } catch (...) {
    SettleLookup(ticket, nullptr, 0, std::current_exception(), settled);
  }
}

void WebApiClient::SendDue(std::vector<SettledLookup>* settled) {
  while (m_exchanges.InFlight() < m_window.Size()) {
    const std::optional<uint64_t> ticket =
        m_schedule.TakeNext(std::chrono::steady_clock::now(), ScheduleGate(), m_exchanges.InFlight());
    if (!ticket) return;
    SendTicket(*ticket, settled);
    if (m_judgement.Down()) return;
  }
}

void WebApiClient::SendPicks(std::vector<SettledLookup>* settled) {
  size_t wanted = m_judgement.PicksWanted(m_exchanges.InFlight());
  size_t picked = 0;
  while (wanted-- > 0 && m_exchanges.InFlight() < m_window.Size()) {
    const std::optional<uint64_t> ticket = m_schedule.TakePick();
    if (!ticket) break;
    ++picked;
    SendTicket(*ticket, settled);
  }
  m_judgement.Picked(picked);
}

bool WebApiClient::JudgeSample(std::vector<SettledLookup>* settled) {
  const size_t toCome = m_exchanges.InFlight() + m_schedule.WaitingAgain();
  switch (m_judgement.Judge(toCome, m_schedule.AnyNotSent())) {
    case ServerJudgement::Judged::kWait:
      return false;
    case ServerJudgement::Judged::kServe:
      ReleaseHeld(settled);
      return true;
    case ServerJudgement::Judged::kConfirm: {
      // Refused as a client: asked again after a pause, in case the refusal
      // was a gateway's burst limit or a passing state.
      m_schedule.HoldUntil(std::chrono::steady_clock::now() + ServerJudgement::kConfirmPause);
      for (size_t i = 0; i < ServerJudgement::kConfirmations && !m_held.empty(); ++i) {
        const uint64_t ticket = m_held.back().ticket;
        m_held.pop_back();
        Wait(ticket, m_schedule.HoldEnds(), Waits::kRetry);
      }
      return true;
    }
    case ServerJudgement::Judged::kRefusesClient:
      RefuseClient(settled);
      return true;
    case ServerJudgement::Judged::kNotWebApi:
      FailCall(NotTheWebApiText(m_lookups.begin()->second), settled);
      return true;
  }
  return false;
}

void WebApiClient::ReleaseHeld(std::vector<SettledLookup>* settled) {
  std::vector<Held> held;
  held.swap(m_held);
  const auto now = std::chrono::steady_clock::now();
  for (Held& lookup : held) {
    if (lookup.reply.verdict == LookupReply::Verdict::kRefusedClient && !m_lookups.at(lookup.ticket).askedAgain) {
      m_lookups.at(lookup.ticket).askedAgain = true;
      Wait(lookup.ticket, now, Waits::kRetry);
      continue;
    }
    HttpOutcome outcome;
    outcome.status = lookup.reply.status;
    outcome.connectionReused = lookup.connectionReused;
    SettleLookup(lookup.ticket, &outcome, 0, nullptr, settled);
  }
}

void WebApiClient::AwaitSettled(std::vector<SettledLookup>* settled, bool parkedMayWait) {
  const size_t before = settled->size();
  const size_t capacityBefore = Capacity();
  std::vector<HttpOutcome> outcomes;
  while (settled->size() == before) {
    // Cameras waiting for a list go as they are once nothing else may settle
    // first, or every camera is waited for.
    if (!m_forming.empty() && (parkedMayWait || m_lookups.empty())) FormLookups(true);
    if (m_lookups.empty()) return;
    // No answer freed them in time: a server answering too seldom is not
    // waited for past the bound.
    SettleRefusedToTheEnd(m_schedule.TakeAwaitedPast(std::chrono::steady_clock::now()), settled);
    if (settled->size() != before) return;
    if (!m_judgement.Sampling() && !m_held.empty() && m_failure == nullptr) ReleaseHeld(settled);
    // Picks go once what is on the wire has come back: by then the page's
    // cameras are all known (see Capacity).
    if (m_judgement.Sampling() && m_exchanges.InFlight() == 0) SendPicks(settled);
    SendDue(settled);
    if (settled->size() != before) return;
    // A sample being judged lets more lookups be started: the page's cameras
    // are all known before it is spread over them.
    if (!parkedMayWait && Capacity() > capacityBefore) return;
    if (m_exchanges.InFlight() == 0) {
      if (m_judgement.Sampling() && JudgeSample(settled)) continue;
      // Nothing on the wire can settle first: cameras waiting for a list go
      // as they are.
      if (m_schedule.Empty() && !m_forming.empty()) {
        FormLookups(true);
        if (!m_schedule.Empty()) continue;
      }
      if (m_schedule.Empty()) {
        if (parkedMayWait || m_schedule.AwaitingAnswer() == 0) return;
        // Nothing else can bring an answer: the oldest lookup awaiting one
        // goes again after a pause, as a probe would, unless the waits end
        // first.
        const auto pauseEnds = std::chrono::steady_clock::now() + ServerJudgement::kLongestPause;
        if (m_schedule.AwaitingEnds() <= pauseEnds) {
          std::this_thread::sleep_until(m_schedule.AwaitingEnds());
        } else {
          m_schedule.ReleaseOldest(pauseEnds);
          ++m_counts.retries;
        }
        continue;
      }
      if (parkedMayWait && m_schedule.AllParked(std::chrono::steady_clock::now(), ScheduleGate())) return;
      const auto due = (std::min)(m_schedule.NextDue(ScheduleGate()), m_schedule.AwaitingEnds());
      if (due == std::chrono::steady_clock::time_point::max()) return;
      std::this_thread::sleep_until(due);
      continue;
    }
    const bool roomForMore = m_exchanges.InFlight() < m_window.Size() && !m_schedule.Empty();
    // With nothing left but parked lookups and lists on the wire, the page
    // need not wait: one pass puts the requests on the wire. Cameras waiting
    // for the probe's answer wait for it here.
    const auto now = std::chrono::steady_clock::now();
    const bool leave =
        parkedMayWait && m_forming.empty() && OnlyListsOnTheWire() && m_schedule.AllParked(now, ScheduleGate());
    outcomes.clear();
    m_exchanges.Await(&outcomes, leave ? now
                                       : (std::min)(roomForMore ? m_schedule.NextDue(ScheduleGate())
                                                                : std::chrono::steady_clock::time_point::max(),
                                                    m_schedule.AwaitingEnds()));
    for (HttpOutcome& outcome : outcomes) Conclude(outcome, settled);
    if (leave) return;
  }
}

void WebApiClient::Learn(const LookupReply& reply, const HttpOutcome& outcome, bool stray,
                         std::chrono::microseconds latency) {
  using Verdict = LookupReply::Verdict;
  switch (reply.verdict) {
    case Verdict::kRefusedPace:
    case Verdict::kConnectionRefused: {
      if (reply.verdict == Verdict::kRefusedPace) ++m_counts.refusals;
      const auto sizeBefore = m_window.Size();
      m_window.OnRefusal();
      if (m_window.Size() < sizeBefore) m_lastCut = std::chrono::steady_clock::now();
      break;
    }
    case Verdict::kSilent:
      // Passed a bound with nothing received: at a server that still
      // replies, queued behind what the window sent.
      m_window.OnSlowAnswer(latency, m_slowAnswer);
      break;
    case Verdict::kBroken:
    case Verdict::kUnreachable:
      m_window.OnRefusal();
      break;
    default:
      if (stray) break;
      if (reply.verdict == Verdict::kRefusedClient || reply.verdict == Verdict::kErrorCode) ++m_counts.clientRefusals;
      m_window.OnAnswer(latency, outcome.connectionReused ? LookupWindow::Connection::kReused
                                                          : LookupWindow::Connection::kNew);
      // Latency climbing toward the idle bound shrinks the window before any
      // exchange passes it: the server queues what the window sends.
      m_window.OnSlowAnswer(latency, m_slowAnswer);
      m_budget.Earn();
      ReleaseOnAnswer();
      m_answered = true;
      if (reply.namedInOtherCase) m_counts.namesInOtherCase = true;
      break;
  }
  NoteWindow();
}

ServerJudgement::Exchange WebApiClient::FactsOf(uint64_t ticket, Lookup& lookup, const HttpOutcome& outcome,
                                                const LookupReply& reply) {
  using Verdict = LookupReply::Verdict;
  ServerJudgement::Exchange exchange;
  exchange.ticket = ticket;
  exchange.sent = lookup.sent;
  exchange.connectionReused = outcome.connectionReused;
  exchange.reached = m_reached;
  exchange.askedAgain = lookup.askedAgain;
  exchange.window = m_window.Size();
  exchange.cameras = lookup.cameras.size();
  // An answer naming no camera, on a kept-alive connection of a server that
  // names them, may be a stray copy of an earlier reply.
  exchange.mayBeStray = !outcome.transportFailed && outcome.connectionReused && m_serverNamesCameras &&
                        !(reply.verdict == Verdict::kAnswer && reply.named);
  if (reply.verdict == Verdict::kRefusedPace || reply.verdict == Verdict::kConnectionRefused) {
    exchange.wait = RefusalWait(outcome, lookup.tries);
    lookup.lastRefusal = reply.verdict == Verdict::kRefusedPace ? outcome.status : -1;
    lookup.lastWait = exchange.wait;
  }
  return exchange;
}

void WebApiClient::Conclude(HttpOutcome& outcome, std::vector<SettledLookup>* settled) {
  using Step = ServerJudgement::Step;
  using Verdict = LookupReply::Verdict;
  const auto found = m_lookups.find(outcome.ticket);
  // Settled, or to go out again since this try was ended unread.
  if (found == m_lookups.end() || !found->second.onTheWire) return;
  const uint64_t ticket = outcome.ticket;
  Lookup& lookup = found->second;
  lookup.onTheWire = false;
  const auto now = std::chrono::steady_clock::now();
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(now - lookup.sent);
  const bool list = lookup.cameras.size() > 1;
  ListReply read;
  if (list) {
    std::vector<std::string> codes;
    codes.reserve(lookup.cameras.size());
    for (const Camera& camera : lookup.cameras) codes.push_back(camera.indexCode);
    read = JudgeListExchange(outcome, codes, lookup.sentBody, lookup.sentToken);
  } else {
    read.exchange = JudgeExchange(outcome, lookup.cameras.front().indexCode, lookup.sentBody, lookup.sentToken);
  }
  LookupReply& reply = read.exchange;
  if (!outcome.transportFailed || outcome.connected) m_reached = true;
  if (reply.verdict == Verdict::kTlsFailure) {
    reply.message = TlsFailureText(outcome.tlsFault, outcome.error, lookup.host, m_place);
  }
  if (reply.verdict == Verdict::kUnreachable && outcome.deadlinePassed) {
    // Its last try ran out of the lookup's time before a connection was
    // made: the lookup is out of time, which says nothing of the server.
    SettleOutOfTime(ticket, lookup, &outcome, settled);
    return;
  }
  if (lookup.probe && reply.verdict != Verdict::kTlsFailure && ConcludeProbe(ticket, lookup, read, outcome, latency)) {
    return;
  }
  const ServerJudgement::Exchange exchange = FactsOf(ticket, lookup, outcome, reply);
  const bool wasDown = m_judgement.Down();
  const Step step = m_judgement.Tell(reply, exchange, now);
  if (!wasDown && m_judgement.Down()) ++m_counts.outages;
  const bool stray = step == Step::kRetryFresh && !outcome.transportFailed;
  // A list refused as a list says nothing of the server's pace: the window
  // learns from its refusals of pace and its transport alone.
  const bool refusedAsList = (step == Step::kSplit || step == Step::kSplitWithWitness) && !outcome.transportFailed &&
                             reply.verdict != Verdict::kRefusedPace;
  if (!refusedAsList) Learn(reply, outcome, stray, latency);

  switch (step) {
    case Step::kSettle:
      if (list) {
        SettleList(ticket, lookup, read, outcome, settled);
      } else {
        SettleAnswer(ticket, lookup, reply, outcome, settled);
      }
      return;
    case Step::kSettleUnanswered:
      // Entries naming only other cameras: each camera of a list asked alone.
      if (list) {
        AskAgain(ticket, true);
        return;
      }
      ++m_counts.namedOtherwise;
      SettleUnanswered(ticket, &outcome, settled);
      return;
    case Step::kRetry:
      RetryRefused(ticket, lookup, exchange.wait, outcome, settled);
      return;
    case Step::kRetryFresh:
      RetryOnAFreshConnection(ticket, lookup, reply, stray, outcome, settled);
      return;
    case Step::kRetryQueued:
      RetryQueued(ticket, lookup, outcome, settled);
      return;
    case Step::kWaitOutage:
      if (lookup.sent >= m_lastCut) m_lastCut = now;
      // Its time in the outage is not the lookup's: its bound starts anew
      // when it goes out again.
      lookup.deadline = std::chrono::steady_clock::time_point::max();
      Wait(ticket, m_judgement.PauseEnds(), Waits::kCaught);
      return;
    case Step::kAskAgain:
      lookup.askedAgain = true;
      Wait(ticket, now, Waits::kRetry);
      return;
    case Step::kHold:
      m_held.reserve(m_held.size() + 1);
      m_held.push_back(Held{ticket, std::move(reply), outcome.connectionReused});
      return;
    case Step::kFailLookup:
      SettleLookup(ticket, &outcome, 0, std::make_exception_ptr(web::http::http_exception(outcome.error)), settled);
      return;
    case Step::kSplit:
    case Step::kSplitWithWitness:
      Split(ticket, lookup, step == Step::kSplitWithWitness, reply.verdict == Verdict::kSilent);
      return;
    case Step::kFailCall:
      m_counts.silence = reply.verdict == Verdict::kSilent;
      FailCall(m_counts.silence ? outcome.error + "; " + m_judgement.Failure() : m_judgement.Failure(), settled);
      return;
  }
}

void WebApiClient::SettleAnswer(uint64_t ticket, const Lookup& lookup, const LookupReply& reply,
                                const HttpOutcome& outcome, std::vector<SettledLookup>* settled) {
  using Verdict = LookupReply::Verdict;
  int id = 0;
  std::exception_ptr failure;
  if (reply.verdict == Verdict::kAnswer) {
    if (reply.named) {
      m_serverNamesCameras = true;
      // Asked again on a fresh connection, the server named the camera where
      // a kept-alive connection had an answer naming none: that one was a
      // stray.
      if (lookup.mayHaveReadAStray) m_exchanges.ReuseNoConnection();
    }
    try {
      id = reply.Id();
    } catch (...) {
      failure = std::current_exception();
    }
    if (reply.namedInOtherCase) m_namedIgnoringCase.insert(lookup.cameras.front().indexCode);
  }
  if (reply.verdict == Verdict::kMalformed) {
    // The server's answer for this camera, which gives no id: its own
    // failure, counted in the share.
    const std::string error = "malformed reply of the web API: " + reply.message;
    ++m_counts.malformed;
    if (m_firstMalformed.empty()) m_firstMalformed = Quoted(lookup.cameras.front().indexCode) + ": " + error;
    SettleUnanswered(ticket, &outcome, settled, error);
    return;
  }
  if (reply.verdict == Verdict::kAmbiguous) ++m_counts.ambiguous;
  if (outcome.status == 200 && reply.verdict != Verdict::kErrorCode && !m_acceptedKeys) {
    m_acceptedKeys = m_keys.Current();
  }
  SettleLookup(ticket, &outcome, id, failure, settled);
}

std::chrono::milliseconds WebApiClient::RefusalWait(const HttpOutcome& outcome, int tries) {
  const std::optional<std::chrono::milliseconds> asked =
      RetryAfter(outcome.retryAfter, std::chrono::system_clock::now());
  return std::min(asked ? *asked : Backoff(tries, std::uniform_real_distribution<double>()(m_random)),
                  m_longestRetryWait);
}

bool WebApiClient::ConcludeProbe(uint64_t ticket, Lookup& lookup, const ListReply& read,
                                 const HttpOutcome& outcome, std::chrono::microseconds latency) {
  using Verdict = LookupReply::Verdict;
  const LookupReply& reply = read.exchange;
  // Entries naming cameras, whichever they name, say that the server names
  // them: from now on a nameless answer on a kept-alive connection may be a
  // stray, such as a copy of this reply arriving after the next request.
  if (reply.verdict == Verdict::kAnswer || reply.verdict == Verdict::kNamesOthers) m_serverNamesCameras = true;
  const bool taken = reply.verdict == Verdict::kAnswer &&
                     std::all_of(read.codes.begin(), read.codes.end(),
                                 [](const LookupReply& code) { return code.verdict == Verdict::kAnswer; });
  if (taken) {
    m_lists.ProbeTaken();
    lookup.probe = false;
    FormAgainLists(true);
    FormLookups(false);
    return false;
  }
  // Whatever else the probe met, it judges neither the client nor the
  // server: its cameras go out again and single lookups judge.
  if (reply.verdict == Verdict::kRefusedPace || reply.verdict == Verdict::kConnectionRefused) {
    m_lists.ProbeRefusedForPace(std::chrono::steady_clock::now() + RefusalWait(outcome, m_lists.Memory().probes));
    Learn(reply, outcome, false, latency);
    AskAgain(ticket, false);
    return true;
  }
  // The codes no entry named go alone, and their answers say whether the
  // server left out cameras it knows (no lists) or cameras it has not.
  bool otherNamed = false;
  m_probeWitnesses.clear();
  for (size_t k = 0; k < lookup.cameras.size(); ++k) {
    if (read.codes[k].verdict == Verdict::kAnswer) {
      otherNamed = true;
    } else {
      m_probeWitnesses.push_back(lookup.cameras[k].ticket);
    }
  }
  m_lists.ProbeAskedAlone(m_probeWitnesses.size(), otherNamed);
  AskAgain(ticket, true);
  FormLookups(false);
  return true;
}

bool WebApiClient::ProbeWitnessAnswered(uint64_t ticket, bool known) {
  const auto found = std::find(m_probeWitnesses.begin(), m_probeWitnesses.end(), ticket);
  if (found == m_probeWitnesses.end()) return false;
  m_probeWitnesses.erase(found);
  m_lists.WitnessAnswered(known);
  return !m_lists.Probing();
}

void WebApiClient::SettleList(uint64_t ticket, Lookup& lookup, const ListReply& read, const HttpOutcome& outcome,
                              std::vector<SettledLookup>* settled) {
  using Verdict = LookupReply::Verdict;
  if (read.exchange.named) {
    m_serverNamesCameras = true;
    if (lookup.mayHaveReadAStray) m_exchanges.ReuseNoConnection();
  }
  if (outcome.status == 200 && !m_acceptedKeys) m_acceptedKeys = m_keys.Current();
  const size_t asked = lookup.cameras.size();
  const size_t named = static_cast<size_t>(std::count_if(
      read.codes.begin(), read.codes.end(), [](const LookupReply& code) { return code.verdict == Verdict::kAnswer; }));
  const size_t sizeBefore = m_lists.Size();
  if (read.exchange.verdict == Verdict::kAnswer || read.exchange.verdict == Verdict::kNoEntry) m_lists.Answered(asked);
  // Fewer entries than codes while the total says there are more, or codes
  // left out of an earlier reply named now: the server's page is shorter
  // than the list.
  const bool pageCut = read.entries < asked && read.total > static_cast<int64_t>(read.entries);
  if (pageCut || (lookup.leftOutOf > 0 && named > 0)) m_lists.PageCut(pageCut ? read.entries : lookup.leftOutOf);
  if (m_lists.Size() != sizeBefore) FormAgainLists(m_lists.Size() > sizeBefore);
  std::vector<Camera> again;
  for (size_t k = 0; k < lookup.cameras.size(); ++k) {
    const Camera& camera = lookup.cameras[k];
    if (read.codes[k].verdict != Verdict::kAnswer) {
      again.push_back(camera);
      continue;
    }
    SettledLookup result{camera.ticket, 0, nullptr};
    try {
      result.id = read.codes[k].Id();
    } catch (...) {
      result.failure = std::current_exception();
    }
    if (read.codes[k].namedInOtherCase) m_namedIgnoringCase.insert(camera.indexCode);
    SettleCamera(lookup, camera, &outcome, std::move(result), settled);
  }
  if (again.empty()) {
    m_lookups.erase(ticket);
    return;
  }
  // Some codes named with fewer entries than codes: the others may be on a
  // page the server cut short, said or not. They go again as lists of their
  // own, a second page; only codes a list of them leaves out go alone.
  if (named > 0 && read.entries < asked && again.size() > 1 && m_lists.Size() > 1) {
    const std::string host = lookup.host;
    const int32_t port = lookup.port;
    m_lookups.erase(ticket);
    AddLists(std::move(again), host, port, m_lists.Size(), read.entries);
    return;
  }
  lookup.cameras = std::move(again);
  AskAgain(ticket, true);
}

void WebApiClient::AddLists(std::vector<Camera> cameras, const std::string& host, int32_t port, size_t size,
                            size_t leftOutOf) {
  for (size_t from = 0; from < cameras.size(); from += size) {
    const auto first = cameras.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = cameras.begin() + static_cast<std::ptrdiff_t>(std::min(from + size, cameras.size()));
    const uint64_t ticket = first->ticket;
    AddLookup(std::vector<Camera>(std::make_move_iterator(first), std::make_move_iterator(end)), host, port, false);
    m_lookups.at(ticket).leftOutOf = leftOutOf;
  }
}

void WebApiClient::Split(uint64_t ticket, Lookup& lookup, bool witness, bool silent) {
  const size_t length = lookup.cameras.size();
  if (silent) {
    m_lists.Silent(length);
  } else {
    m_lists.RefusedAsList(length);
  }
  const std::string host = lookup.host;
  const int32_t port = lookup.port;
  std::vector<Camera> cameras = std::move(lookup.cameras);
  m_lookups.erase(ticket);
  if (witness) {
    ++m_counts.codesAloneAfterList;
    Camera last = std::move(cameras.back());
    cameras.pop_back();
    AddLookup(std::vector<Camera>{std::move(last)}, host, port, false);
  }
  // Its halves go each on its own, never with other cameras: a half refused
  // again is split again, down to the code that the server refuses.
  if (!cameras.empty()) AddLists(std::move(cameras), host, port, std::min((length + 1) / 2, m_lists.Size()), 0);
  FormAgainLists(false);
}

void WebApiClient::AskAgain(uint64_t ticket, bool alone) {
  const auto found = m_lookups.find(ticket);
  Lookup lookup = std::move(found->second);
  m_lookups.erase(found);
  if (alone) {
    m_counts.codesAloneAfterList += lookup.cameras.size();
    for (Camera& camera : lookup.cameras) {
      AddLookup(std::vector<Camera>{std::move(camera)}, lookup.host, lookup.port, false);
    }
    return;
  }
  if (!m_forming.empty() && (lookup.host != m_formingHost || lookup.port != m_formingPort)) FormLookups(true);
  m_forming.insert(m_forming.begin(), std::make_move_iterator(lookup.cameras.begin()),
                   std::make_move_iterator(lookup.cameras.end()));
  m_formingHost = std::move(lookup.host);
  m_formingPort = lookup.port;
  // Full lists go now; the rest wait for more cameras, or for the page's end.
  FormLookups(false);
}

void WebApiClient::RetryRefused(uint64_t ticket, Lookup& lookup, std::chrono::milliseconds wait,
                                const HttpOutcome& outcome, std::vector<SettledLookup>* settled) {
  // A server that answers the call's other lookups and refuses one sent
  // before the window was last cut for refusals refuses the pace the window
  // has already slowed: the retry spends nothing of the budget.
  const bool overPace = m_answered && lookup.sent <= m_lastCut;
  const Tried tried = TryAgain(ticket, lookup, overPace ? Retry::kRefusedOverPace : Retry::kRefused, wait);
  if (tried != Tried::kAgain) {
    if (AwaitAnswer(ticket, lookup, tried)) return;
    CountOutOf(tried);
    SettleUnanswered(ticket, &outcome, settled);
    return;
  }
  // At the smallest window the server is asked too often even one lookup at
  // a time: nothing goes out for a while.
  if (m_window.Size() == LookupWindow::kSmallest) {
    m_schedule.HoldUntil(std::chrono::steady_clock::now() + std::min(wait, kLongestBackoff));
  }
}

void WebApiClient::RetryQueued(uint64_t ticket, Lookup& lookup, const HttpOutcome& outcome,
                               std::vector<SettledLookup>* settled) {
  // The server goes on serving the requests given up: nothing goes out until
  // it can have worked them off.
  const auto now = std::chrono::steady_clock::now();
  m_schedule.HoldUntil(m_judgement.DrainEnds());
  m_window.OnQueuedPastTheBound();
  NoteWindow();
  if (m_schedule.HoldEnds() >= lookup.deadline) {
    SettleOutOfTime(ticket, lookup, &outcome, settled);
    return;
  }
  lookup.freshConnection = true;
  ++m_counts.retries;
  Wait(ticket, now, Waits::kRetry);
}

void WebApiClient::RetryOnAFreshConnection(uint64_t ticket, Lookup& lookup, const LookupReply& reply, bool stray,
                                           HttpOutcome& outcome, std::vector<SettledLookup>* settled) {
  using Verdict = LookupReply::Verdict;
  if (stray) {
    // Another request's reply: whatever else its connection carries is out
    // of step too.
    m_exchanges.CloseConnection(outcome);
    if (reply.verdict == Verdict::kNamesOthers) {
      if (m_serverNamesCameras) m_exchanges.ReuseNoConnection();
    } else {
      lookup.mayHaveReadAStray = true;
    }
    outcome.error = reply.verdict == Verdict::kNamesOthers
                        ? "the reply names another camera than the one asked for"
                        : "the reply names no camera, on a kept-alive connection of a server that names them";
  }
  lookup.freshConnection = true;
  const auto wait = stray ? std::chrono::milliseconds(0)
                          : std::min(Backoff(lookup.tries, std::uniform_real_distribution<double>()(m_random)),
                                     m_longestRetryWait);
  const Tried tried = TryAgain(ticket, lookup, Retry::kBroken, wait);
  if (tried == Tried::kAgain) return;
  CountOutOf(tried);
  const bool outOfTime = std::chrono::steady_clock::now() + wait >= lookup.deadline;
  if (!stray && FailedAlone(ticket, lookup, &outcome, outOfTime ? OutOfTimeText() : outcome.error, settled)) return;
  SettleLookup(ticket, &outcome, 0,
               outOfTime ? OutOfTime() : std::make_exception_ptr(web::http::http_exception(outcome.error)), settled);
}

void WebApiClient::SettleOutOfTime(uint64_t ticket, const Lookup& lookup, const HttpOutcome* outcome,
                                   std::vector<SettledLookup>* settled) {
  ++m_counts.outOfTime;
  if (!FailedAlone(ticket, lookup, outcome, OutOfTimeText(), settled)) SettleLookup(ticket, outcome, 0, OutOfTime(), settled);
}

bool WebApiClient::FailedAlone(uint64_t ticket, const Lookup& lookup, const HttpOutcome* outcome,
                               const std::string& error, std::vector<SettledLookup>* settled) {
  if (lookup.cameras.size() != 1 || !m_judgement.AnsweredSince(lookup.firstSent)) return false;
  ++m_counts.failedAlone;
  m_judgement.FailedAlone(ticket);
  if (m_firstFailedAlone.empty()) m_firstFailedAlone = Quoted(lookup.cameras.front().indexCode) + ": " + error;
  SettleUnanswered(ticket, outcome, settled, error);
  return true;
}

void WebApiClient::RefuseClient(std::vector<SettledLookup>* settled) {
  if (m_keys.NextAfterRefusal()) {
    StartAllAgain();
    return;
  }
  std::string text = ClientRefusedText(m_judgement.Decisive());
  if (m_keys.Order().size() > 1) text += " (signed with the configured key and with the login's, each refused)";
  FailCall(text, settled);
}

void WebApiClient::StartAllAgain() {
  m_exchanges.AbandonAll();
  m_held.clear();
  m_schedule.Clear();
  m_judgement = ServerJudgement(m_outageBound, m_silenceBound);
  std::vector<uint64_t> again;
  for (auto& [ticket, lookup] : m_lookups) {
    again.push_back(ticket);
    Lookup fresh;
    fresh.host = std::move(lookup.host);
    fresh.port = lookup.port;
    fresh.cameras = std::move(lookup.cameras);
    fresh.probe = lookup.probe;
    fresh.sent = fresh.cameras.front().started;
    lookup = std::move(fresh);
  }
  // In the order they were started, as the first time.
  std::sort(again.begin(), again.end());
  const auto now = std::chrono::steady_clock::now();
  for (const uint64_t ticket : again) Wait(ticket, now, Waits::kFirst);
}

std::string WebApiClient::OutOfTimeText() const {
  return "timed out: the lookup's tries together took longer than " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_lookupBound).count()) + " s";
}

std::exception_ptr WebApiClient::OutOfTime() const {
  return std::make_exception_ptr(web::http::http_exception(OutOfTimeText()));
}

std::string WebApiClient::NotTheWebApiText(const Lookup& lookup) const {
  const LookupReply& reply = m_judgement.Decisive();
  if (const std::string https = RedirectedToHttps(reply, m_place); !https.empty()) {
    return "the web API at " + lookup.host + " redirects every lookup (HTTP " + std::to_string(reply.status) +
           ") to " + Quoted(reply.location) + ", and no redirect is followed: set " + kWebApiUrlSetting + " to " +
           Quoted(https);
  }
  std::string text = "the web API does not answer at " + lookup.host +
                     kCameraLookupPath + ": every lookup of a sample spread over the cameras got HTTP " +
                     std::to_string(reply.status);
  if (!reply.contentType.empty()) text += " (" + Quoted(reply.contentType) + ")";
  return text + ", which no web API of this kind answers; check that " + kWebApiUrlSetting + " (" +
         Quoted(m_place.address.Text()) + ", with the login's port " + std::to_string(lookup.port) +
         ") names the VMS's web API";
}

void WebApiClient::FailCall(const std::string& message, std::vector<SettledLookup>* settled) {
  m_failure = std::make_exception_ptr(web::http::http_exception(message));
  FailEveryLookup(m_failure, settled);
}

void WebApiClient::FailEveryLookup(const std::exception_ptr& failure, std::vector<SettledLookup>* settled) {
  m_exchanges.AbandonAll();
  if (!m_forming.empty()) {
    AddLookup(std::move(m_forming), m_formingHost, m_formingPort, false);
    m_forming.clear();
  }
  m_schedule.Clear();
  m_held.clear();
  while (!m_lookups.empty()) SettleLookup(m_lookups.begin()->first, nullptr, 0, failure, settled);
}

bool WebApiClient::NamedOnlyAsAnother(const std::string& indexCode) const {
  if (m_namedIgnoringCase.count(indexCode) == 0) return false;
  const auto codes = m_codesByFoldedCode.find(LowerAsciiText(indexCode));
  return codes != m_codesByFoldedCode.end() && codes->second.size() > 1;
}

void WebApiClient::CheckUnanswered(size_t cameras) const {
  const size_t withoutId = m_counts.unanswered + m_counts.ambiguous;
  if (withoutId == 0 || withoutId <= cameras / 100) return;
  const auto firstOf = [](size_t count, const std::string& first) {
    return count == 1 ? " (" + first + ")" : " (the first " + first + ")";
  };
  std::string kinds = std::to_string(m_counts.ambiguous) + " answered with entries that disagree on the id, ";
  if (m_counts.failedAlone > 0) {
    kinds += std::to_string(m_counts.failedAlone) +
             " whose own lookup failed on every try while the web API answered others" +
             firstOf(m_counts.failedAlone, m_firstFailedAlone) + ", ";
  }
  if (m_counts.malformed > 0) {
    kinds += std::to_string(m_counts.malformed) + " answered with a malformed reply" +
             firstOf(m_counts.malformed, m_firstMalformed) + ", ";
  }
  const size_t ownFailures = m_counts.failedAlone + m_counts.malformed + m_counts.namedOtherwise;
  const size_t refused = m_counts.unanswered > ownFailures ? m_counts.unanswered - ownFailures : 0;
  throw web::http::http_exception(std::to_string(withoutId) + " of " + std::to_string(cameras) +
                                  " cameras got no id of the web API's (" + kinds +
                                  std::to_string(m_counts.namedOtherwise) + " with other cameras' entries, " +
                                  std::to_string(refused) +
                                  " refused to the end), more than 1 % of the catalogue");
}

WebApiClient::Tried WebApiClient::TryAgain(uint64_t ticket, Lookup& lookup, Retry retry,
                                           std::chrono::milliseconds wait) {
  const bool broken = retry == Retry::kBroken;
  // A refusal of the call's own pace counts only against twice the tries,
  // so that a lookup unlucky at a rate limiter's bursts keeps its id.
  const bool outOfTries = broken ? ++lookup.broken >= kMostTriesBroken
                          : retry == Retry::kRefusedOverPace ? lookup.tries >= 2 * kMostTriesRefused
                                                             : ++lookup.refused >= kMostTriesRefused;
  if (outOfTries) return Tried::kOutOfTries;
  const auto now = std::chrono::steady_clock::now();
  // A refusal whose wait would pass the bound is out of tries; a broken
  // exchange out of time.
  if (now + wait >= lookup.deadline) return broken ? Tried::kOutOfTime : Tried::kOutOfTries;
  // A broken exchange says nothing of the server's load: its first retry is
  // owed whatever refusals have spent of the budget, as is the retry of a
  // lookup refused for the call's pace.
  const bool owed = (broken && lookup.broken == 1) || retry == Retry::kRefusedOverPace;
  if (!owed && !m_budget.TrySpend()) {
    // The server still refuses: the client slows down all the same.
    if (!broken) m_schedule.HoldUntil(now + std::min(wait, kLongestBackoff));
    return Tried::kOutOfBudget;
  }
  ++m_counts.retries;
  Wait(ticket, now + wait, Waits::kRetry);
  return Tried::kAgain;
}

void WebApiClient::CountOutOf(Tried why) {
  switch (why) {
    case Tried::kOutOfTries:
      ++m_counts.outOfTries;
      break;
    case Tried::kOutOfTime:
      ++m_counts.outOfTime;
      break;
    case Tried::kOutOfBudget:
      ++m_counts.outOfBudget;
      break;
    case Tried::kAgain:
      break;
  }
}

bool WebApiClient::AwaitAnswer(uint64_t ticket, Lookup& lookup, Tried why) {
  const auto now = std::chrono::steady_clock::now();
  if (lookup.awaitingFor == Tried::kAgain) lookup.awaitingSince = now;
  lookup.awaitingFor = why;
  if (!m_judgement.AwaitsAnswer(lookup.awaitingSince, now)) return false;
  // Its tries start anew when an answer releases it: the refusals were the
  // server's passing state, not the lookup's.
  lookup.refused = 0;
  lookup.deadline = std::chrono::steady_clock::time_point::max();
  m_schedule.AwaitAnswer(ticket, lookup.cameras.size(), m_judgement.AwaitEnds(lookup.awaitingSince));
  return true;
}

void WebApiClient::ReleaseOnAnswer() {
  if (m_schedule.AwaitingAnswer() == 0 || !m_budget.TrySpend()) return;
  m_schedule.ReleaseOldest(std::chrono::steady_clock::now());
  ++m_counts.retries;
}

void WebApiClient::SettleRefusedToTheEnd(const std::vector<uint64_t>& tickets, std::vector<SettledLookup>* settled) {
  for (const uint64_t ticket : tickets) {
    CountOutOf(m_lookups.at(ticket).awaitingFor);
    SettleUnanswered(ticket, nullptr, settled, kRefusedToTheEnd);
  }
}

void WebApiClient::SettleUnanswered(uint64_t ticket, const HttpOutcome* outcome,
                                    std::vector<SettledLookup>* settled, const std::string& why) {
  m_counts.unanswered += CamerasOf(ticket);
  SettleLookup(ticket, outcome, 0, nullptr, settled, why);
}

void WebApiClient::SettleLookup(uint64_t ticket, const HttpOutcome* outcome, int id,
                                const std::exception_ptr& failure, std::vector<SettledLookup>* settled,
                                const std::string& unanswered) {
  const auto found = m_lookups.find(ticket);
  if (found->second.probe) m_lists.ProbeLost();
  const std::exception_ptr named = failure == m_failure ? failure : NamedFailure(found->second, failure);
  const bool probeDecided = ProbeWitnessAnswered(ticket, id != 0 && failure == nullptr);
  for (const Camera& camera : found->second.cameras) {
    SettleCamera(found->second, camera, outcome, SettledLookup{camera.ticket, id, named}, settled, unanswered);
  }
  m_lookups.erase(found);
  // The cameras that went alone while it was out go in lists if it says so,
  // and those that waited for it go now, or wait for another probe.
  if (probeDecided && m_failure == nullptr) {
    FormAgainLists(true);
    FormLookups(false);
  }
}

std::exception_ptr WebApiClient::NamedFailure(const Lookup& lookup, const std::exception_ptr& failure) {
  if (failure == nullptr) return failure;
  try {
    std::rethrow_exception(failure);
  } catch (const web::http::http_exception& error) {
    const std::vector<Camera>& cameras = lookup.cameras;
    const std::string unit = cameras.size() == 1
                                 ? "the lookup of " + Quoted(cameras.front().indexCode)
                                 : "the lookup of " + std::to_string(cameras.size()) + " cameras in one list (" +
                                       Quoted(cameras.front().indexCode) + " to " +
                                       Quoted(cameras.back().indexCode) + ")";
    return std::make_exception_ptr(web::http::http_exception(unit + ": " + error.what()));
  } catch (...) {
    return failure;
  }
}

void WebApiClient::SettleCamera(const Lookup& lookup, const Camera& camera, const HttpOutcome* outcome,
                                SettledLookup result, std::vector<SettledLookup>* settled,
                                const std::string& unanswered) {
  if (trace::On()) Trace(lookup, camera, outcome, result, unanswered);
  settled->push_back(std::move(result));
}

void WebApiClient::NoteWindow() {
  const size_t size = m_window.Size();
  m_counts.windowSmallest = std::min(m_counts.windowSmallest, size);
  m_counts.windowLargest = std::max(m_counts.windowLargest, size);
  m_counts.windowLast = size;
}

void WebApiClient::AbandonAll() noexcept {
  m_exchanges.AbandonAll();
  m_schedule.Clear();
  m_held.clear();
  m_lookups.clear();
  m_forming.clear();
}

void WebApiClient::Trace(const Lookup& lookup, const Camera& camera, const HttpOutcome* outcome,
                         const SettledLookup& settled, const std::string& unanswered) noexcept {
  trace::Line line(m_traceObject, "lookup");
  line.Text("camera", camera.indexCode);
  if (lookup.cameras.size() > 1) line.Int("cameras", static_cast<int64_t>(lookup.cameras.size()));
  if (outcome != nullptr && !outcome->transportFailed) line.Int("status", outcome->status);
  if (settled.failure == nullptr) {
    line.Int("id", settled.id);
    if (!unanswered.empty()) line.Text("error", unanswered);
  } else {
    try {
      std::rethrow_exception(settled.failure);
    } catch (const std::exception& failure) {
      line.Text("error", failure.what());
    } catch (...) {
      line.Text("error", "(not a std::exception)");
    }
  }
  line.Bool("reused", outcome != nullptr && outcome->connectionReused).Int("tries", lookup.tries);
  if (lookup.lastRefusal != 0) {
    line.Int("refused", lookup.lastRefusal).Int("wait_ms", lookup.lastWait.count());
  }
  line.Milliseconds("ms", trace::MillisecondsSince(camera.started)).Write();
}

int LookUpCameraId(WebApiClient& client, const std::string& host, int32_t port,
                   const std::string& indexCode) {
  client.StartLookup(0, host, port, indexCode);
  std::vector<SettledLookup> settled;
  while (settled.empty()) client.AwaitSettled(&settled, false);
  if (settled.front().failure != nullptr) std::rethrow_exception(settled.front().failure);
  return settled.front().id;
}

}  // namespace vestra
