#include "catalogue/CameraIdLookup.h"

#include <cpprest/base_uri.h>
#include <cpprest/http_msg.h>
#include <cpprest/json.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "catalogue/AddressText.h"
#include "catalogue/LookupReply.h"
#include "catalogue/Md5.h"
#include "trace/Trace.h"

namespace vestra {

const char kCameraLookupPath[] = "/webapi/service/vss/getPlatCameraResListBySysCodes";

namespace {

// Exchanges in a row that pass a time bound with nothing received, with no
// reply between them, that say the web API has stopped answering.
constexpr int kSilentExchanges = 2;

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

LookupWindow::Connection ConnectionOf(const HttpOutcome& outcome) {
  return outcome.connectionReused ? LookupWindow::Connection::kReused : LookupWindow::Connection::kNew;
}

}  // namespace

utility::string_t WidenText(const std::string& text) { return Widened<utility::string_t>(text); }

std::string NarrowText(const utility::string_t& text) { return Narrowed(text); }

void CheckWebApiAddress(const std::string& host, int32_t port) {
  if (UrlHost(host).empty()) {
    throw web::uri_exception("the web API address is not a plain host name or address");
  }
  if (port < 1 || port > 65535) throw web::uri_exception("the web API port is out of range");
}

WebApiSettings WebApiSettingsFromEnvironment() {
  WebApiSettings settings;
  settings.lookupsInFlight = static_cast<size_t>(NumberSetting(
      "VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", LookupWindow::kSmallest, LookupWindow::kLargest, 0));
  HttpLimits& limits = settings.limits;
  limits.connectTimeout = BoundSetting("VESTRA_WEBAPI_CONNECT_TIMEOUT_S", limits.connectTimeout);
  limits.idleTimeout = BoundSetting("VESTRA_WEBAPI_IDLE_TIMEOUT_S", limits.idleTimeout);
  limits.exchangeTimeout = BoundSetting("VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", limits.exchangeTimeout);
  settings.longestRetryWait = std::chrono::seconds(NumberSetting(
      "VESTRA_WEBAPI_RETRY_WAIT_MAX_S", 0,
      std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter).count(),
      std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter).count()));
  return settings;
}

WebApiClient::WebApiClient(const WebApiSettings& settings, uint32_t traceObject, WebApiKeyChoice keys)
    : m_traceObject(traceObject),
      m_exchanges(kContentType, settings.limits,
                  settings.lookupsInFlight > 0 ? settings.lookupsInFlight : LookupWindow::kLargest),
      m_longestRetryWait(settings.longestRetryWait),
      m_lookupBound(2 * settings.limits.exchangeTimeout),
      m_window(settings.lookupsInFlight > 0 ? LookupWindow::Fixed(settings.lookupsInFlight)
                                            : LookupWindow()),
      m_random(static_cast<std::minstd_rand::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count())),
      m_keys(std::move(keys)) {
  m_counts.windowSmallest = m_counts.windowLargest = m_counts.windowLast = m_window.Size();
}

size_t WebApiClient::Capacity() const { return m_window.Size() + Parked(); }

size_t WebApiClient::Parked() const {
  const auto now = std::chrono::steady_clock::now();
  const auto parked = std::count_if(m_waiting.begin(), m_waiting.end(), [&](const Waiting& waiting) {
    return waiting.retry && std::max(waiting.due, m_holdUntil) > now;
  });
  return static_cast<size_t>(parked) + m_held.size();
}

size_t WebApiClient::Retrying() const {
  return static_cast<size_t>(
      std::count_if(m_waiting.begin(), m_waiting.end(), [](const Waiting& waiting) { return waiting.retry; }));
}

void WebApiClient::StartLookup(uint64_t ticket, const std::string& host, int32_t port,
                               const std::string& indexCode) {
  if (m_refusal != nullptr) std::rethrow_exception(m_refusal);
  CheckWebApiAddress(host, port);
  const auto now = std::chrono::steady_clock::now();
  Lookup& lookup = m_lookups[ticket];
  lookup = Lookup{};
  lookup.host = UrlHost(host);
  lookup.port = port;
  lookup.indexCode = indexCode;
  lookup.started = lookup.sent = now;
  if (m_waiting.empty() && m_exchanges.InFlight() < m_window.Size() && now >= m_holdUntil) {
    try {
      Send(ticket, lookup);
    } catch (...) {
      m_lookups.erase(ticket);
      throw;
    }
    return;
  }
  m_waiting.reserve(m_waiting.size() + 1);
  m_waiting.push_back(Waiting{now, ticket, false});
}

void WebApiClient::Send(uint64_t ticket, Lookup& lookup) {
  const WebApiKeyPair keys = m_keys.Keys();
  web::json::value body;
  body[_XPLATSTR("pageNo")] = web::json::value::number(1);
  body[_XPLATSTR("pageSize")] = web::json::value::number(100);
  body[_XPLATSTR("appkey")] = web::json::value::string(WidenText(keys.appKey));
  body[_XPLATSTR("time")] = web::json::value::number(MillisecondsSinceEpoch());
  body[_XPLATSTR("sysCodes")] = web::json::value::string(WidenText(lookup.indexCode));
  std::string bodyText = NarrowText(body.serialize());

  CMd5 md5;
  md5.Update(kCameraLookupPath + bodyText + keys.secret);
  const std::string url = "http://" + lookup.host + ":" + std::to_string(lookup.port) +
                          kCameraLookupPath + "?token=" + md5.HexDigest();
  // The body goes out as the very bytes that were signed.
  if (lookup.tries == 0) lookup.deadline = std::chrono::steady_clock::now() + m_lookupBound;
  ExchangeOptions options;
  options.freshConnection = lookup.freshConnection;
  options.deadline = lookup.deadline;
  m_exchanges.Start(ticket, url, std::move(bodyText), options);
  lookup.onTheWire = true;
  ++lookup.tries;
  lookup.sent = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point WebApiClient::NextDue() const {
  auto due = std::chrono::steady_clock::time_point::max();
  for (const Waiting& waiting : m_waiting) due = std::min(due, waiting.due);
  return std::max(due, m_holdUntil);
}

void WebApiClient::SendDue(std::vector<SettledLookup>* settled) {
  while (!m_waiting.empty() && m_exchanges.InFlight() < m_window.Size()) {
    const auto now = std::chrono::steady_clock::now();
    const auto next = std::min_element(m_waiting.begin(), m_waiting.end(),
                                       [](const Waiting& a, const Waiting& b) { return a.due < b.due; });
    if (std::max(next->due, m_holdUntil) > now) return;
    const uint64_t ticket = next->ticket;
    m_waiting.erase(next);
    Lookup& lookup = m_lookups.at(ticket);
    if (now >= lookup.deadline) {
      ++m_counts.outOfTime;
      SettleLookup(ticket, nullptr, SettledLookup{ticket, 0, OutOfTime()}, settled);
      continue;
    }
    try {
      Send(ticket, lookup);
    } catch (...) {
      SettleLookup(ticket, nullptr, SettledLookup{ticket, 0, std::current_exception()}, settled);
    }
  }
}

void WebApiClient::AwaitSettled(std::vector<SettledLookup>* settled, bool parkedMayWait) {
  const size_t before = settled->size();
  std::vector<HttpOutcome> outcomes;
  while (settled->size() == before && !m_lookups.empty()) {
    SendDue(settled);
    if (settled->size() != before) return;
    if (m_exchanges.InFlight() == 0) {
      if (m_waiting.empty()) {
        if (m_held.empty()) return;
        // Every lookup left was refused as a client: judged on what the call
        // has settled, fewer than kLookupsJudged. They fail, or go out again
        // under the next pair.
        RefuseClient(settled);
        continue;
      }
      // Every lookup waits to go out (again).
      if (parkedMayWait && m_waiting.size() + m_held.size() == Parked()) return;
      std::this_thread::sleep_until(NextDue());
      continue;
    }
    const bool roomForMore = m_exchanges.InFlight() < m_window.Size() && !m_waiting.empty();
    outcomes.clear();
    m_exchanges.Await(&outcomes, roomForMore ? NextDue() : std::chrono::steady_clock::time_point::max());
    for (HttpOutcome& outcome : outcomes) Conclude(outcome, settled);
  }
}

void WebApiClient::Conclude(HttpOutcome& outcome, std::vector<SettledLookup>* settled) {
  const auto found = m_lookups.find(outcome.ticket);
  // Settled, or to go out again since this try was ended unread.
  if (found == m_lookups.end() || !found->second.onTheWire) return;
  const uint64_t ticket = outcome.ticket;
  Lookup& lookup = found->second;
  lookup.onTheWire = false;
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - lookup.sent);
  SettledLookup result{ticket, 0, nullptr};
  if (!outcome.transportFailed || outcome.connected) m_reached = true;
  if (!outcome.transportFailed) m_silentInARow = 0;
  if (outcome.silent && ++m_silentInARow >= kSilentExchanges) {
    m_counts.silence = true;
    FailEveryLookup(std::make_exception_ptr(web::http::http_exception(
                        outcome.error + "; the web API has stopped answering")),
                    settled);
    return;
  }

  if (!outcome.transportFailed && IsRefusal(outcome.status)) {
    ++m_counts.refusals;
    const auto sizeBefore = m_window.Size();
    m_window.OnRefusal();
    if (m_window.Size() < sizeBefore) m_lastCut = std::chrono::steady_clock::now();
    NoteWindow();
    const std::optional<std::chrono::milliseconds> asked =
        RetryAfter(outcome.retryAfter, std::chrono::system_clock::now());
    const auto wait = std::min(
        asked ? *asked : Backoff(lookup.tries, std::uniform_real_distribution<double>()(m_random)),
        m_longestRetryWait);
    lookup.lastRefusal = outcome.status;
    lookup.lastWait = wait;
    // A server that answers the call's other lookups and refuses one sent
    // before the window was last cut for refusals refuses the pace the
    // window has already slowed: the retry spends nothing of the budget
    // (the lookup's tries and time still bound it). Without this, the burst
    // a rate limiter refuses as the window first grows spends the budget and
    // leaves those cameras without an id.
    const bool overPace = m_answered && lookup.sent <= m_lastCut;
    if (TryAgain(ticket, lookup, overPace ? Retry::kRefusedOverPace : Retry::kRefused, wait)) {
      // At the smallest window the server is asked too often even one lookup
      // at a time: nothing goes out for a while (a backoff's length at most,
      // so that holds spent on the budget's retries stay short).
      if (m_window.Size() == LookupWindow::kSmallest) {
        m_holdUntil = std::max(m_holdUntil, std::chrono::steady_clock::now() +
                                                std::min(wait, kLongestBackoff));
      }
      return;
    }
    // Refused on every try it had, it answers 0, as any status but 200.
    if (lookup.outOfTime) result.failure = OutOfTime();
    SettleLookup(ticket, &outcome, result, settled);
    return;
  }

  // Whether the answer may be a reply sent for another request: the server
  // names the cameras asked for, this answer names none, and it came on a
  // connection that had carried an earlier reply, where a stray copy of one
  // may have been waiting.
  bool mayBeStray = false;
  if (!outcome.transportFailed) {
    const LookupReply reply = ReadLookupReply(outcome.status, std::move(outcome.body), lookup.indexCode);
    if (reply.verdict == LookupReply::Verdict::kClientRefused) {
      ++m_counts.clientRefusals;
      m_window.OnAnswer(latency, ConnectionOf(outcome));
      NoteWindow();
      JudgeClientRefusal(ticket, outcome, reply, settled);
      return;
    }
    if (reply.verdict == LookupReply::Verdict::kNamesOnlyOtherCameras && outcome.connectionReused) {
      // Another request's reply: whatever else its connection carries is
      // out of step too. From a server that names the cameras asked for, it
      // is a reply no request of ours was waiting for.
      m_exchanges.CloseConnection(outcome);
      if (m_serverNamesCameras) m_exchanges.ReuseNoConnection();
      outcome.transportFailed = true;
      outcome.connected = true;
      outcome.error = "the reply names another camera than the one asked for";
    } else if (!reply.namesTheCamera && outcome.connectionReused && m_serverNamesCameras) {
      m_exchanges.CloseConnection(outcome);
      mayBeStray = true;
      lookup.mayHaveReadAStray = true;
      outcome.transportFailed = true;
      outcome.connected = true;
      outcome.error = "the reply names no camera, on a kept-alive connection of a server that names them";
    } else {
      // On a fresh connection no earlier request's reply can arrive: a reply
      // naming only other cameras is how this server names them.
      if (reply.verdict == LookupReply::Verdict::kNamesOnlyOtherCameras) ++m_counts.namedOtherwise;
      if (outcome.status == 200 && !m_acceptedKeys) m_acceptedKeys = m_keys.Current();
      if (reply.namesTheCamera) {
        m_serverNamesCameras = true;
        // Asked again on a fresh connection, the server named the camera
        // where a kept-alive connection had an answer naming none: that one
        // was a stray.
        if (lookup.mayHaveReadAStray) m_exchanges.ReuseNoConnection();
      }
      try {
        result.id = reply.Id();
      } catch (...) {
        result.failure = std::current_exception();
      }
    }
  }
  if (!outcome.transportFailed) {
    m_window.OnAnswer(latency, ConnectionOf(outcome));
    NoteWindow();
    m_budget.Earn();
    m_answered = true;
    SettleLookup(ticket, &outcome, result, settled);
    return;
  }

  // Once the server has accepted a connection of this call, a connection it
  // refuses is a passing state of the server (a full listen queue, a restart,
  // a balancer rotating), tried again like a broken exchange.
  if (outcome.connected || (outcome.refused && m_reached)) {
    if (!mayBeStray) {
      m_window.OnRefusal();
      NoteWindow();
    }
    lookup.freshConnection = true;
    const auto wait = mayBeStray ? std::chrono::milliseconds(0)
                                 : std::min(Backoff(lookup.tries, std::uniform_real_distribution<double>()(m_random)),
                                            m_longestRetryWait);
    if (TryAgain(ticket, lookup, Retry::kBroken, wait)) return;
  }
  result.failure = lookup.outOfTime ? OutOfTime() : std::make_exception_ptr(web::http::http_exception(outcome.error));
  SettleLookup(ticket, &outcome, result, settled);
}

void WebApiClient::JudgeClientRefusal(uint64_t ticket, const HttpOutcome& outcome,
                                      const LookupReply& reply, std::vector<SettledLookup>* settled) {
  if (m_clientJudged) {
    SettleLookup(ticket, &outcome, SettledLookup{ticket, 0, nullptr}, settled);
    return;
  }
  m_held.push_back(Held{ticket, outcome.status, outcome.connectionReused});
  m_lastClientRefusal = reply;
  m_lastClientRefusalStatus = outcome.status;
  if (m_held.size() >= kLookupsJudged) RefuseClient(settled);
}

void WebApiClient::RefuseClient(std::vector<SettledLookup>* settled) {
  if (m_keys.NextAfterRefusal()) {
    StartAllAgain();
    return;
  }
  m_clientJudged = true;
  std::string text = ClientRefusedText(m_lastClientRefusalStatus, m_lastClientRefusal);
  if (m_keys.Order().size() > 1) text += " (signed with the configured key and with the login's, each refused)";
  m_refusal = std::make_exception_ptr(web::http::http_exception(text));
  // Nothing more goes out; every lookup of the call fails with the refusal.
  FailEveryLookup(m_refusal, settled);
}

void WebApiClient::StartAllAgain() {
  m_exchanges.AbandonAll();
  m_held.clear();
  std::vector<uint64_t> again;
  for (auto& [ticket, lookup] : m_lookups) {
    const uint64_t id = ticket;
    const bool waiting = std::any_of(m_waiting.begin(), m_waiting.end(),
                                     [id](const Waiting& waiting) { return waiting.ticket == id; });
    if (!waiting) again.push_back(id);
    Lookup fresh;
    fresh.host = std::move(lookup.host);
    fresh.port = lookup.port;
    fresh.indexCode = std::move(lookup.indexCode);
    fresh.started = fresh.sent = lookup.started;
    lookup = std::move(fresh);
  }
  // In the order they were started, as the first time.
  std::sort(again.begin(), again.end());
  const auto now = std::chrono::steady_clock::now();
  m_waiting.reserve(m_waiting.size() + again.size());
  for (const uint64_t ticket : again) m_waiting.push_back(Waiting{now, ticket, false});
}

std::exception_ptr WebApiClient::OutOfTime() const {
  return std::make_exception_ptr(web::http::http_exception(
      "timed out: the lookup's tries together took longer than " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_lookupBound).count()) + " s"));
}

void WebApiClient::FailEveryLookup(const std::exception_ptr& failure, std::vector<SettledLookup>* settled) {
  m_exchanges.AbandonAll();
  m_waiting.clear();
  m_held.clear();
  while (!m_lookups.empty()) {
    const uint64_t ticket = m_lookups.begin()->first;
    SettleLookup(ticket, nullptr, SettledLookup{ticket, 0, failure}, settled);
  }
}

void WebApiClient::ServeClient(std::vector<SettledLookup>* settled) {
  m_clientJudged = true;
  std::vector<Held> held;
  held.swap(m_held);
  for (const Held& lookup : held) {
    HttpOutcome outcome;
    outcome.status = lookup.status;
    outcome.connectionReused = lookup.connectionReused;
    SettleLookup(lookup.ticket, &outcome, SettledLookup{lookup.ticket, 0, nullptr}, settled);
  }
}

bool WebApiClient::TryAgain(uint64_t ticket, Lookup& lookup, Retry retry, std::chrono::milliseconds wait) {
  const bool broken = retry == Retry::kBroken;
  if (broken ? ++lookup.broken >= kMostTriesBroken : lookup.tries >= kMostTriesRefused) {
    ++m_counts.outOfTries;
    return false;
  }
  if (std::chrono::steady_clock::now() + wait >= lookup.deadline) {
    ++m_counts.outOfTime;
    lookup.outOfTime = true;
    return false;
  }
  // A broken exchange says nothing of the server's load: its first retry is
  // owed whatever refusals have spent of the budget, as is the retry of a
  // lookup refused for the call's pace.
  const bool owed = (broken && lookup.broken == 1) || retry == Retry::kRefusedOverPace;
  if (!owed && !m_budget.TrySpend()) {
    ++m_counts.outOfBudget;
    return false;
  }
  ++m_counts.retries;
  m_waiting.reserve(m_waiting.size() + 1);
  m_waiting.push_back(Waiting{std::chrono::steady_clock::now() + wait, ticket, true});
  return true;
}

void WebApiClient::SettleLookup(uint64_t ticket, const HttpOutcome* outcome, SettledLookup lookup,
                                std::vector<SettledLookup>* settled) {
  // A lookup that settles otherwise than refusing the client decides that
  // the web API serves it; those held settle first, as refusals of one
  // camera each.
  if (!m_clientJudged) ServeClient(settled);
  const auto found = m_lookups.find(ticket);
  if (trace::On()) Trace(found->second, outcome, lookup);
  m_lookups.erase(found);
  settled->push_back(std::move(lookup));
}

void WebApiClient::NoteWindow() {
  const size_t size = m_window.Size();
  m_counts.windowSmallest = std::min(m_counts.windowSmallest, size);
  m_counts.windowLargest = std::max(m_counts.windowLargest, size);
  m_counts.windowLast = size;
}

void WebApiClient::AbandonAll() noexcept {
  m_exchanges.AbandonAll();
  m_waiting.clear();
  m_held.clear();
  m_lookups.clear();
}

void WebApiClient::Trace(const Lookup& lookup, const HttpOutcome* outcome,
                         const SettledLookup& settled) noexcept {
  trace::Line line(m_traceObject, "lookup");
  line.Text("camera", lookup.indexCode);
  if (outcome != nullptr && !outcome->transportFailed) line.Int("status", outcome->status);
  if (settled.failure == nullptr) {
    line.Int("id", settled.id);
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
  line.Milliseconds("ms", trace::MillisecondsSince(lookup.started)).Write();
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
