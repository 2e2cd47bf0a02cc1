// The camera-id lookup on the VMS web API: one signed POST per camera to
// http://<host>:<port>/webapi/service/vss/getPlatCameraResListBySysCodes.
//
// Lookups are carried by HttpExchanges on the calling thread; this unit says
// what is sent and how the reply is read. Logs nothing.
#ifndef VESTRA_CATALOGUE_CAMERAIDLOOKUP_H_
#define VESTRA_CATALOGUE_CAMERAIDLOOKUP_H_

#include <cpprest/details/basic_types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/HttpExchanges.h"
#include "catalogue/LookupReply.h"
#include "catalogue/LookupRetries.h"
#include "catalogue/LookupWindow.h"
#include "catalogue/OverlappedLookups.h"
#include "catalogue/WebApiKeys.h"

namespace vestra {

// The web API's request path, which the token signs.
extern const char kCameraLookupPath[];

// How the lookups of one catalogue travel.
struct WebApiSettings {
  size_t lookupsInFlight = 0;  // 1..64 fixes the window; 0 lets it adapt
  HttpLimits limits;
  // The longest a refused or broken lookup waits before its next try, whether
  // the server asked for the wait or the backoff chose it.
  std::chrono::milliseconds longestRetryWait = kLongestRetryAfter;
};
// VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT (1..64, fixing the window), and the bounds,
// which can only be made shorter than their defaults:
// VESTRA_WEBAPI_CONNECT_TIMEOUT_S (1..30), VESTRA_WEBAPI_IDLE_TIMEOUT_S
// (1..30), VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S (1..60),
// VESTRA_WEBAPI_RETRY_WAIT_MAX_S (0..10). White space around a number is
// ignored; a value that is unset, not a plain decimal number or out of range
// means the default.
WebApiSettings WebApiSettingsFromEnvironment();

// The index code and the body between narrow text and cpprestsdk's
// utility::string_t. Where that is narrow (all but Windows) both are plain
// copies. Where it is UTF-16 (Windows), WidenText decodes UTF-8, carrying each
// byte that is not part of well-formed UTF-8 as the code unit 0xDC00 + byte,
// and NarrowText encodes UTF-8, turning those units back into their bytes. On
// both, NarrowText(WidenText(text)) == text for any bytes, and ASCII maps one
// to one.
utility::string_t WidenText(const std::string& text);
std::string NarrowText(const utility::string_t& text);

// Throws web::uri_exception unless host names one host in one way only (it
// has a UrlHost, AddressText.h) and port lies in 1..65535, so that nothing
// from the login request can change what the URL names.
void CheckWebApiAddress(const std::string& host, int32_t port);

// The web-API client of one catalogue call. Used by one thread; nothing of it
// outlives it: its kept-alive connections all close when it goes.
//
// Lookups go out up to a window at a time (LookupWindow: fixed by the
// settings, or finding the server's pace). A lookup refused (429, 502, 503,
// 504) goes out again, signed afresh, after the server's Retry-After or a
// backoff (LookupRetries), up to kMostTriesRefused tries; then, or once the
// call's RetryBudget is spent, it answers 0 at once. A lookup whose exchange
// broke after its request went out (reset, closed mid-reply, a bound passed,
// a reply on a kept-alive connection naming only other cameras) goes out
// again on a fresh connection, up to kMostTriesBroken broken tries, the first
// retry whatever the budget holds, the others within it; then it fails with
// the transport's error. A lookup whose connection could not be made fails at
// once, unless the server refused it after accepting an earlier connection of
// this client: that counts as a broken exchange. Lookups waiting to go out
// again hold no place in the window.
//
// Bounds: each lookup's tries together end within twice the exchange bound
// from its first going out; past it, or when its next try could not go out
// before, it fails with the transport's error (counted in outOfTime). When two
// exchanges in a row pass a time bound with nothing received and no reply
// between them, the web API has stopped answering: nothing more goes out and
// every lookup left fails at once with the transport's error.
//
// Strays: once a reply has named the camera asked for, an answer that names
// none arriving on a kept-alive connection may be a stray copy of an earlier
// reply; it goes out again on a fresh connection, whose answer stands. Once
// stray bytes have been seen (then a reply naming another camera on a
// kept-alive connection, unread bytes on one, or a stray so confirmed), no
// connection is used twice for the rest of the client's life.
//
// Keys: the lookups are signed with the pair the client's WebApiKeyChoice
// names current; the configured pair is read anew for every request.
//
// A web API that refuses the client itself (LookupReply's kClientRefused: a
// wrong key or secret, a clock off) fails the call rather than answering
// every camera 0: while no lookup has settled otherwise, refused lookups are
// held unsettled; once kLookupsJudged are held (or every lookup of the call
// is, when it has fewer), the pair is refused. When the choice has another
// pair, what is in flight is ended and every lookup not settled goes out
// again from its first try, signed afresh with that pair, and is judged anew.
// When every pair is refused, nothing more goes out, what is in flight is
// ended and every lookup left fails with web::http::http_exception, its
// message from ClientRefusedText. Once a lookup has settled otherwise, the
// held ones and every later refusal answer 0, a refusal of that one camera.
//
// With the trace on, every settled lookup writes a "lookup" line under
// traceObject: "camera" (the index code), "status" (absent after a transport
// failure), "id" (absent after a failure), "error" (the failure's text),
// "reused" (whether the connection was kept alive from an earlier lookup),
// "tries", "refused" and "wait_ms" (the last refusal's status and the wait
// before the next try, when one was refused) and "ms" (from start to
// settling).
class WebApiClient final : public LookupCarrier {
 public:
  // Settled lookups that decide whether the web API refuses the client.
  static constexpr size_t kLookupsJudged = 8;

  explicit WebApiClient(const WebApiSettings& settings = WebApiSettingsFromEnvironment(),
                        uint32_t traceObject = 0, WebApiKeyChoice keys = WebApiKeyChoice());

  // Lookups that may be started and not yet settled: the window's size, every
  // lookup waiting to go out again and every one held refused as a client.
  // Lookups not yet sent never add to it, so that a page cannot queue up
  // behind lookups that wait.
  size_t Capacity() const;

  // Starts looking indexCode up at host:port under ticket; the lookup settles
  // through AwaitSettled. Throws web::uri_exception for an address that
  // CheckWebApiAddress refuses, with nothing sent.
  void StartLookup(uint64_t ticket, const std::string& host, int32_t port,
                   const std::string& indexCode);

  // A settled lookup carries the "cameraId" of the entry of the reply's
  // data.list that ReadLookupReply reads; 0 when the status is not 200 (a
  // refusal once it may not go out again), the body is no JSON, data or list
  // or the entry is missing, null or not of the expected kind, or the id is
  // null. Its failure is web::http::http_exception for a transport failure
  // (with libcurl's message, or the bound the reply passed, or that the reply
  // named another camera) or a refused client, and Json::Exception when
  // "cameraId" is a string, an array, an object or outside the int range.
  void AwaitSettled(std::vector<SettledLookup>* settled, bool parkedMayWait) override;
  // Lookups waiting for their time to go out again (not yet come), and those
  // held refused as a client.
  size_t Parked() const override;
  void AbandonAll() noexcept override;

  // Since construction.
  struct Counts {
    size_t refusals = 0;     // replies 429, 502, 503, 504
    size_t retries = 0;      // lookups sent again
    size_t outOfTries = 0;   // lookups that ended refused or broken on their last try
    size_t outOfBudget = 0;  // lookups that ended refused or broken with the budget spent
    size_t outOfTime = 0;    // lookups that failed, their tries together passing their bound
    bool silence = false;    // the call failed because the web API stopped answering
    size_t clientRefusals = 0;  // replies refusing the client (401, 403, a 200 with an error code)
    size_t namedOtherwise = 0;  // replies on fresh connections naming only other cameras, read
    size_t windowSmallest = 0, windowLargest = 0, windowLast = 0;
  };
  const Counts& counts() const { return m_counts; }

  // The pair signing now: the one accepted, or the last one refused.
  KeySource Keys() const { return m_keys.Current(); }
  // The pair under which the web API answered a lookup with 200 and no
  // refusal of the client; empty while none has.
  const std::optional<KeySource>& AcceptedKeys() const { return m_acceptedKeys; }

 private:
  struct Lookup {
    std::string host;  // as the URL names it (UrlHost)
    int32_t port = 0;
    std::string indexCode;
    int tries = 0;
    int broken = 0;  // tries whose exchange broke
    long lastRefusal = 0;
    std::chrono::milliseconds lastWait{0};
    bool freshConnection = false;
    bool onTheWire = false;  // a try has gone out and its outcome is still to come
    // An earlier try's answer named no camera, on a kept-alive connection of
    // a server that names them.
    bool mayHaveReadAStray = false;
    // Set when it first goes out: its tries together end by then.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool outOfTime = false;  // it may not go out again before its deadline
    std::chrono::steady_clock::time_point started;  // first try
    std::chrono::steady_clock::time_point sent;     // this try
  };
  struct Waiting {
    std::chrono::steady_clock::time_point due;
    uint64_t ticket;
    bool retry;  // it has gone out before
  };

  // A lookup refused as a client, waiting for the judgement.
  struct Held {
    uint64_t ticket;
    long status;
    bool connectionReused;
  };

  void Send(uint64_t ticket, Lookup& lookup);
  // Sends waiting lookups that are due while the window has room; a lookup
  // that cannot be sent settles with its failure.
  void SendDue(std::vector<SettledLookup>* settled);
  std::chrono::steady_clock::time_point NextDue() const;
  // Settles the lookup of an ended exchange, or has it wait to go out again.
  void Conclude(HttpOutcome& outcome, std::vector<SettledLookup>* settled);
  // kRefusedOverPace: refused for the pace of the call's own lookups, whose
  // retry spends nothing of the budget.
  enum class Retry { kRefused, kRefusedOverPace, kBroken };
  // Whether the lookup may go out again; if so it waits for wait.
  bool TryAgain(uint64_t ticket, Lookup& lookup, Retry retry, std::chrono::milliseconds wait);
  // Settles the lookup; the first one to settle this way decides that the
  // web API serves the client.
  void SettleLookup(uint64_t ticket, const HttpOutcome* outcome, SettledLookup lookup,
                    std::vector<SettledLookup>* settled);
  // Holds a lookup refused as a client until the judgement, or answers it 0
  // once judged.
  void JudgeClientRefusal(uint64_t ticket, const HttpOutcome& outcome, const LookupReply& reply,
                          std::vector<SettledLookup>* settled);
  // The web API refuses the client under the current pair: the lookups go
  // out again under the next pair, or, with none left, every lookup fails.
  void RefuseClient(std::vector<SettledLookup>* settled);
  // Ends what is in flight and has every lookup not settled go out again
  // from its first try.
  void StartAllAgain();
  // Nothing more goes out, what is in flight ends, and every lookup left
  // settles with failure.
  void FailEveryLookup(const std::exception_ptr& failure, std::vector<SettledLookup>* settled);
  // Lookups waiting to go out again.
  size_t Retrying() const;
  // The failure of a lookup whose tries together passed its bound.
  std::exception_ptr OutOfTime() const;
  // The web API serves the client: the held lookups answer 0.
  void ServeClient(std::vector<SettledLookup>* settled);
  void NoteWindow();
  void Trace(const Lookup& lookup, const HttpOutcome* outcome, const SettledLookup& settled) noexcept;

  const uint32_t m_traceObject;
  HttpExchanges m_exchanges;
  const std::chrono::milliseconds m_longestRetryWait;
  const std::chrono::milliseconds m_lookupBound;  // each lookup's tries together
  LookupWindow m_window;
  RetryBudget m_budget;
  std::minstd_rand m_random;
  std::unordered_map<uint64_t, Lookup> m_lookups;  // started and not settled, by ticket
  std::vector<Waiting> m_waiting;                  // not on the wire yet, or again
  std::chrono::steady_clock::time_point m_holdUntil;  // nothing goes out before
  bool m_clientJudged = false;  // whether the web API serves or refuses the client is known
  std::vector<Held> m_held;
  LookupReply m_lastClientRefusal;
  long m_lastClientRefusalStatus = 0;
  std::exception_ptr m_refusal;  // the call's failure once the client is refused
  // Exchanges in a row that passed a time bound with nothing received, no
  // reply between them.
  int m_silentInARow = 0;
  bool m_reached = false;             // the server has accepted a connection
  bool m_answered = false;            // the server has answered a lookup of the call
  // When refusals last made the window smaller.
  std::chrono::steady_clock::time_point m_lastCut;
  bool m_serverNamesCameras = false;  // a reply has named its camera
  Counts m_counts;
  WebApiKeyChoice m_keys;
  std::optional<KeySource> m_acceptedKeys;
};

// One lookup through client, waited for: its id, or its failure thrown.
int LookUpCameraId(WebApiClient& client, const std::string& host, int32_t port,
                   const std::string& indexCode);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_CAMERAIDLOOKUP_H_
