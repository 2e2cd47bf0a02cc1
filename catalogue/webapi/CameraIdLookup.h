// The camera-id lookup on the VMS web API: signed POSTs to
// <origin>/webapi/service/vss/getPlatCameraResListBySysCodes (the origin as
// VESTRA_WEBAPI_URL makes it of the login's address and port, WebApiAddress.h), each
// carrying one camera's index code, or a list of them where the web API takes
// lists (CodeLists.h).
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
#include <unordered_set>
#include <vector>

#include "catalogue/webapi/CodeLists.h"
#include "catalogue/webapi/HttpExchanges.h"
#include "catalogue/webapi/LookupReply.h"
#include "catalogue/webapi/LookupRetries.h"
#include "catalogue/webapi/LookupSchedule.h"
#include "catalogue/webapi/LookupWindow.h"
#include "catalogue/OverlappedLookups.h"
#include "catalogue/webapi/ServerJudgement.h"
#include "catalogue/webapi/WebApiAddress.h"
#include "catalogue/webapi/WebApiKeys.h"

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
  // How long refusals with nothing answered may last before the call fails.
  std::chrono::seconds outageBound = ServerJudgement::kDefaultOutageBound;
  // Codes per lookup: 0 lets a probe decide, 1 sends one per lookup, 2..100
  // lists up to that many (CodeLists.h).
  size_t codesPerLookup = 0;
  // Where the web API is and how its server is trusted.
  WebApiPlace place;
};
// VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT (1..64, fixing the window), and the bounds,
// which can only be made shorter than their defaults:
// VESTRA_WEBAPI_CONNECT_TIMEOUT_S (1..30), VESTRA_WEBAPI_IDLE_TIMEOUT_S
// (1..30), VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S (1..60),
// VESTRA_WEBAPI_RETRY_WAIT_MAX_S (0..10); VESTRA_WEBAPI_OUTAGE_S (1..600,
// default 60) may be longer or shorter; VESTRA_WEBAPI_CODES_PER_LOOKUP
// (1..100; "auto", like any other value, lets a probe decide). White space
// around a number is
// ignored; a value that is unset, not a plain decimal number or out of range
// means the default. The place: WebApiPlaceFromEnvironment.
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
// Lookups go out up to a window of exchanges at a time (LookupWindow: fixed by
// the settings, or finding the server's pace). Where the site takes lists
// (CodeLists), an exchange carries a list of cameras: each camera named by an
// entry takes its id; any other is asked again alone, and that answer stands,
// so that a list gives exactly the ids lookups of single codes give. Each
// exchange is read into one verdict (JudgeExchange, LookupReply.h) and told
// to the call's judgement of the server (ServerJudgement.h) with the unit it
// concerns (a list or one camera), which answers what becomes of the lookup;
// this class only acts on that answer:
//  - a list's failure as a list (refused, broken on a fresh connection,
//    silent, refused for pace while single codes are answered) splits it:
//    its halves go out each on its own, down to single codes, with its last
//    camera alone as a witness when nothing was answered since it went out;
//    the call's list size follows what the server has shown it takes
//    (CodeLists.h);
//  - a list answered with some of its codes named and fewer entries than
//    codes asks the others again as lists of their own, a second page;
//  - an id comes only from an entry naming the asked camera (or from the
//    first entry where none carries a name); one naming it only ignoring
//    letter case gives none where another camera of the call has a code
//    the same ignoring case (NamedOnlyAsAnother);
//  - a refusal of pace goes out again, signed afresh, after the server's
//    Retry-After or a backoff (LookupRetries), up to kMostTriesRefused
//    refusals (twice as many tries for refusals of the call's own pace)
//    and within the call's RetryBudget; then, or when the wait would pass
//    the lookup's bound, it awaits the server's next answer as the
//    judgement's flapping rule says (ServerJudgement::AwaitsAnswer), in the
//    schedule's queue (LookupSchedule), each answer freeing one and paying
//    its retry: the budget bounds the traffic, never the ids. With the
//    budget spent the client also holds back for the wait;
//  - an outage (refusals in a row, nothing answered) holds everything back
//    but one probe, its lookups spending nothing, until the server answers
//    or the outage bound passes (the call fails);
//  - a broken exchange, or a reply on a kept-alive connection that may be a
//    stray copy of another request's, goes out again on a fresh connection,
//    up to kMostTriesBroken broken tries (the first whatever the budget
//    holds); then, when the server answered others since its first try, its
//    camera answers 0 without an answer of the server's (its own failure,
//    counted in CheckUnanswered), else it fails with the transport's error,
//    led by the lookup's cameras (NamedFailure);
//  - a malformed reply (LookupReply::kMalformed) gives its camera 0 without
//    an answer of the server's (its own failure, counted in
//    CheckUnanswered); a list answered so has its cameras asked alone;
//  - a sample of lookups that all refuse the client, or that all answer as
//    no web API does, fails the call (RefusedClientText, NotTheWebApiText);
//    with another pair of keys, every lookup goes out again under it first.
// Once stray bytes have been seen, no connection is used twice for the rest
// of the client's life.
//
// Bounds: each lookup's tries together end within twice the exchange bound
// from its first going out (an outage's wait not counted); a broken lookup
// past it fails with the transport's error (counted in outOfTime).
//
// Keys: the lookups are signed with the pair the client's WebApiKeyChoice
// names current; the configured pair is read anew for every request.
//
// With the trace on, every settled camera writes a "lookup" line under
// traceObject: "camera" (the index code), "cameras" (how many the exchange
// carried, when more than one), "status" (absent after a transport
// failure), "id" (absent after a failure), "error" (the failure's text; with
// "id" 0, the failure of the camera's own that left it without the server's
// answer: its lookup broken or silent on every try, or a malformed reply),
// "reused" (whether the connection was kept alive from an earlier lookup),
// "tries", "refused" and "wait_ms" (the last refusal's status and the wait
// before the next try, when one was refused) and "ms" (from start to
// settling).
class WebApiClient final : public LookupCarrier {
 public:
  // lists: what the adapter object has learnt of whether its site takes
  // lists since its Login; Lists() says it anew. Throws web::uri_exception
  // with settings.place's error when a place setting is unusable, and when
  // it is https and libcurl has no TLS.
  explicit WebApiClient(const WebApiSettings& settings = WebApiSettingsFromEnvironment(),
                        uint32_t traceObject = 0, WebApiKeyChoice keys = WebApiKeyChoice(),
                        SiteLists lists = SiteLists());

  // Cameras that may be started and not yet settled: the window's size times
  // the codes a lookup carries, every camera waiting to go out again, and
  // while a sample is judged every camera held or waiting for it (so that the
  // page's cameras are all known to spread the sample over). Cameras not yet
  // sent otherwise never add to it, so that a page cannot queue up behind
  // lookups that wait.
  size_t Capacity() const;

  // Starts looking indexCode up at host:port under ticket; the lookup settles
  // through AwaitSettled. A code that may go in a list waits for others to
  // fill one, until AwaitSettled is asked to wait for every camera (or for
  // those not parked). Throws web::uri_exception, with nothing sent, for a
  // login address or port that the URL template takes and CheckWebApiAddress
  // refuses, and the call's failure once it has failed.
  void StartLookup(uint64_t ticket, const std::string& host, int32_t port,
                   const std::string& indexCode);

  // A settled lookup carries the "cameraId" of the entry naming its camera;
  // 0 when the server has no entry for it (or another answer, see
  // ServerJudgement.h), or gave none (counted in Counts::unanswered). Its
  // failure is web::http::http_exception for a transport failure or a
  // failure of the call (a refused client, not the web API, an outage past
  // its bound, a silent server), and Json::Exception when "cameraId" is a
  // string, an array, an object or outside the int range.
  void AwaitSettled(std::vector<SettledLookup>* settled, bool parkedMayWait) override;
  // Cameras of lookups waiting for their time to go out again (not yet
  // come), of those caught in an outage, and of lists on the wire: a page
  // need not wait for a list's answer, so that the lists of several pages
  // overlap (the failure of one still fails the call in its own place).
  size_t Parked() const override;
  void AbandonAll() noexcept override;

  // Whether indexCode's id came from an entry naming it only when letter
  // case is ignored while another camera of the call has a code that is the
  // same ignoring case: that entry may be the other camera's, and only an
  // entry naming indexCode byte for byte answers it (the server's 0 else).
  // Asked once every camera has been started.
  bool NamedOnlyAsAnother(const std::string& indexCode) const;

  // Throws web::http::http_exception when more than 1 % of cameras (that
  // many lookups settled) have id 0 without an id of the server's for them:
  // refused to the end, answered with other cameras' entries, with entries
  // naming them that disagree on the id or with a malformed reply, or failed
  // on every try while the server answered others. Its message counts each
  // kind and names the first camera of a kind that is its own failure, with
  // the failure's text.
  void CheckUnanswered(size_t cameras) const;

  // Since construction.
  struct Counts {
    size_t refusals = 0;     // replies 429, 502, 503, 504
    size_t retries = 0;      // lookups sent again
    size_t outOfTries = 0;   // lookups that ended refused or broken on their last try
    size_t outOfBudget = 0;  // lookups that ended refused or broken with the budget spent
    size_t outOfTime = 0;    // lookups that failed, their tries together passing their bound
    bool silence = false;    // the call failed because the web API stopped answering
    size_t clientRefusals = 0;  // replies refusing the client (401, 403, a 200 with an error code)
    size_t namedOtherwise = 0;  // replies on fresh connections naming only other cameras
    size_t ambiguous = 0;       // replies naming the camera with several ids
    size_t unanswered = 0;      // lookups settled 0 with no answer of the server's
    size_t failedAlone = 0;     // of them, failed on every try while the server answered others
    size_t malformed = 0;       // of them, answered with a malformed reply (LookupReply::kMalformed)
    size_t outages = 0;         // outages waited out
    bool namesInOtherCase = false;  // the server names cameras in another letter case
    size_t windowSmallest = 0, windowLargest = 0, windowLast = 0;
    size_t exchanges = 0;       // exchanges sent
    size_t listExchanges = 0;   // of them carrying several codes
    size_t largestList = 0;     // codes in the longest list sent
    size_t codesAloneAfterList = 0;  // cameras asked alone after a list's answer
  };
  const Counts& counts() const { return m_counts; }

  // The pair signing now: the one accepted, or the last one refused.
  KeySource Keys() const { return m_keys.Current(); }
  // The pair under which the web API answered a lookup with 200 and no
  // refusal of the client; empty while none has.
  const std::optional<KeySource>& AcceptedKeys() const { return m_acceptedKeys; }
  // Whether the site takes lists, as learnt since the adapter's Login.
  const SiteLists& Lists() const { return m_lists.Memory(); }
  // The scheme of the web API's URL, and the connections opened so far (each
  // with its TLS handshake over https).
  const char* Scheme() const { return m_place.address.Scheme(); }
  size_t ConnectionsOpened() const { return m_exchanges.ConnectionsOpened(); }

 private:
  struct Camera {
    uint64_t ticket;
    std::string indexCode;
    std::chrono::steady_clock::time_point started;
  };
  enum class Tried { kAgain, kOutOfTries, kOutOfTime, kOutOfBudget };
  // One exchange's worth of cameras, under the ticket of its first: that
  // camera alone, or a list.
  struct Lookup {
    std::string host;  // the URL's origin, "scheme://host:port" (WebApiAddress::Origin)
    int32_t port = 0;
    std::vector<Camera> cameras;
    bool probe = false;  // asks whether the site takes lists
    bool formed = false;  // made by FormLookups, of cameras that may go in any list
    // Codes a reply of that many entries left out: a list of them named
    // shows that reply was a page cut short.
    size_t leftOutOf = 0;
    int tries = 0;
    int broken = 0;  // tries whose exchange broke
    int refused = 0;  // tries refused for pace, but for the call's own pace
    long lastRefusal = 0;
    std::chrono::milliseconds lastWait{0};
    bool freshConnection = false;
    bool onTheWire = false;  // a try has gone out and its outcome is still to come
    bool askedAgain = false;  // asked again once, spending nothing
    // An earlier try's answer named no camera, on a kept-alive connection of
    // a server that names them.
    bool mayHaveReadAStray = false;
    // Set when it goes out with none: its tries together end by then.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point sent;  // this try
    std::chrono::steady_clock::time_point firstSent;
    // When it was first parked for the server's next answer, and why.
    std::chrono::steady_clock::time_point awaitingSince;
    Tried awaitingFor = Tried::kAgain;
    // This try's body and token, which the server's words never carry out.
    std::string sentBody;
    std::string sentToken;
  };
  using Waits = LookupSchedule::Waits;
  // A lookup held as a sample of the judgement.
  struct Held {
    uint64_t ticket;
    LookupReply reply;
    bool connectionReused;
  };

  // Turns cameras waiting for a list into lookups: the probe, full lists,
  // single codes where lists are not sent, and with flush whatever is left.
  void FormLookups(bool flush);
  // The size has changed: lists not sent yet that are longer form anew, and
  // when it has grown (or the probe is to be made again) those FormLookups
  // made shorter too.
  void FormAgainLists(bool grown);
  // A lookup of cameras (those of one address) to go out when it may.
  void AddLookup(std::vector<Camera> cameras, const std::string& host, int32_t port, bool probe);
  size_t CamerasOf(uint64_t ticket) const;
  // Cameras of the lookups waiting to go out again, not yet due or for an
  // answer.
  size_t ParkedWaiting() const;
  // Whether every exchange on the wire carries a list.
  bool OnlyListsOnTheWire() const;
  // What the judgement says that the schedule heeds.
  LookupSchedule::Gate ScheduleGate() const;
  void Send(uint64_t ticket, Lookup& lookup);
  // Sends waiting lookups that are due while the window (or the outage's
  // probe, or the sample) allows; a lookup that cannot be sent settles with
  // its failure.
  void SendDue(std::vector<SettledLookup>* settled);
  void SendTicket(uint64_t ticket, std::vector<SettledLookup>* settled);
  // Sends the sample's picks: lookups not yet sent, each the farthest (in
  // camera order) from every lookup sent.
  void SendPicks(std::vector<SettledLookup>* settled);
  // Acts on the judgement of the held sample; false while it waits.
  bool JudgeSample(std::vector<SettledLookup>* settled);
  // The sample is over and the server serves: the held lookups are asked
  // again (refused as a client) or answer 0.
  void ReleaseHeld(std::vector<SettledLookup>* settled);
  // Settles the lookup of an ended exchange, or has it wait to go out again,
  // as the judgement answers.
  void Conclude(HttpOutcome& outcome, std::vector<SettledLookup>* settled);
  // What the judgement is told of an exchange besides its verdict; a refusal
  // also notes its wait in the lookup.
  ServerJudgement::Exchange FactsOf(uint64_t ticket, Lookup& lookup, const HttpOutcome& outcome,
                                    const LookupReply& reply);
  // The wait before asking again after a refusal of pace: the server's
  // Retry-After, else the backoff after tries, at most the longest wait.
  std::chrono::milliseconds RefusalWait(const HttpOutcome& outcome, int tries);
  // The probe's answer: false when it goes on as a list's answer would.
  bool ConcludeProbe(uint64_t ticket, Lookup& lookup, const ListReply& read, const HttpOutcome& outcome,
                     std::chrono::microseconds latency);
  // A list answered with entries or without: each camera named takes its id,
  // the others go out again, alone or (the page cut) in lists.
  void SettleList(uint64_t ticket, Lookup& lookup, const ListReply& read, const HttpOutcome& outcome,
                  std::vector<SettledLookup>* settled);
  // The cameras of a list (or of the probe) go out again: alone, or to form
  // lists anew.
  void AskAgain(uint64_t ticket, bool alone);
  // A list failed as a list: its cameras go out again in halves, each a
  // lookup of its own, at most the call's size, which follows the refusal
  // or the silence; with witness its last camera goes alone.
  void Split(uint64_t ticket, Lookup& lookup, bool witness, bool silent);
  // cameras go out in lists of size (the last shorter), each a lookup of
  // its own, left out by a reply of leftOutOf entries (0: none).
  void AddLists(std::vector<Camera> cameras, const std::string& host, int32_t port, size_t size, size_t leftOutOf);
  // A code the probe's answer left out, asked alone, settled: known when an
  // entry of its own gave it an id. True when that decided the probe.
  bool ProbeWitnessAnswered(uint64_t ticket, bool known);
  // The actions Conclude takes for the judgement's steps.
  void SettleAnswer(uint64_t ticket, const Lookup& lookup, const LookupReply& reply, const HttpOutcome& outcome,
                    std::vector<SettledLookup>* settled);
  void RetryRefused(uint64_t ticket, Lookup& lookup, std::chrono::milliseconds wait, const HttpOutcome& outcome,
                    std::vector<SettledLookup>* settled);
  void RetryQueued(uint64_t ticket, Lookup& lookup, const HttpOutcome& outcome, std::vector<SettledLookup>* settled);
  // A lookup out of its time: its camera's own failure (FailedAlone), or the
  // lookup's failure.
  void SettleOutOfTime(uint64_t ticket, const Lookup& lookup, const HttpOutcome* outcome,
                       std::vector<SettledLookup>* settled);
  // A camera whose lookup failed on every try (broken, silent) while the
  // server answered others since its first: its own failure, 0 counted in
  // the share (CheckUnanswered); true when so settled.
  bool FailedAlone(uint64_t ticket, const Lookup& lookup, const HttpOutcome* outcome, const std::string& error,
                   std::vector<SettledLookup>* settled);
  void RetryOnAFreshConnection(uint64_t ticket, Lookup& lookup, const LookupReply& reply, bool stray,
                               HttpOutcome& outcome, std::vector<SettledLookup>* settled);
  // What the window and the counts learn of an exchange.
  void Learn(const LookupReply& reply, const HttpOutcome& outcome, bool stray,
             std::chrono::microseconds latency);
  // kRefusedOverPace: refused for the pace of the call's own lookups, whose
  // retry spends nothing of the budget.
  enum class Retry { kRefused, kRefusedOverPace, kBroken };
  // kAgain: the lookup waits for wait and goes out again; otherwise why not.
  Tried TryAgain(uint64_t ticket, Lookup& lookup, Retry retry, std::chrono::milliseconds wait);
  // A refused lookup out of tries, time or budget awaits the server's next
  // answer (ReleaseOnAnswer) where the judgement says it does; true when so
  // parked.
  bool AwaitAnswer(uint64_t ticket, Lookup& lookup, Tried why);
  // After an answer: a parked lookup goes out again, the answer's token paid.
  void ReleaseOnAnswer();
  // Lookups no answer freed: each settles 0, counted as refused to the end.
  void SettleRefusedToTheEnd(const std::vector<uint64_t>& tickets, std::vector<SettledLookup>* settled);
  void CountOutOf(Tried why);
  // The lookup of ticket waits in the schedule (room for it reserved by
  // AddLookup where that must not fail).
  void Wait(uint64_t ticket, std::chrono::steady_clock::time_point due, Waits kind);
  // Settles every camera of the lookup with id (or failure, which names the
  // lookup's cameras unless it is the call's); unanswered: why a 0 without
  // the server's answer, for the trace.
  void SettleLookup(uint64_t ticket, const HttpOutcome* outcome, int id, const std::exception_ptr& failure,
                    std::vector<SettledLookup>* settled, const std::string& unanswered = std::string());
  // A lookup's own http_exception with its text led by the lookup's cameras:
  // the code, or a list's count, first and last code.
  static std::exception_ptr NamedFailure(const Lookup& lookup, const std::exception_ptr& failure);
  void SettleCamera(const Lookup& lookup, const Camera& camera, const HttpOutcome* outcome, SettledLookup result,
                    std::vector<SettledLookup>* settled, const std::string& unanswered = std::string());
  void SettleUnanswered(uint64_t ticket, const HttpOutcome* outcome, std::vector<SettledLookup>* settled,
                        const std::string& why = std::string());
  // The web API refuses the client under the current pair: the lookups go
  // out again under the next pair, or, with none left, every lookup fails.
  void RefuseClient(std::vector<SettledLookup>* settled);
  // Ends what is in flight and has every lookup not settled go out again
  // from its first try, judged anew.
  void StartAllAgain();
  // Nothing more goes out, what is in flight ends, and every lookup left
  // settles with failure.
  void FailEveryLookup(const std::exception_ptr& failure, std::vector<SettledLookup>* settled);
  void FailCall(const std::string& message, std::vector<SettledLookup>* settled);
  // The failure of a lookup whose tries together passed its bound.
  std::exception_ptr OutOfTime() const;
  std::string OutOfTimeText() const;
  std::string NotTheWebApiText(const Lookup& lookup) const;
  void NoteWindow();
  void Trace(const Lookup& lookup, const Camera& camera, const HttpOutcome* outcome,
             const SettledLookup& settled, const std::string& unanswered) noexcept;

  const uint32_t m_traceObject;
  const WebApiPlace m_place;
  HttpExchanges m_exchanges;
  const std::chrono::milliseconds m_longestRetryWait;
  const std::chrono::milliseconds m_lookupBound;  // each lookup's tries together
  const std::chrono::seconds m_outageBound;
  const std::chrono::seconds m_silenceBound;  // the idle bound
  // Answers slower than this shrink the window: a quarter of the idle bound.
  const std::chrono::microseconds m_slowAnswer;
  LookupWindow m_window;
  RetryBudget m_budget;
  ServerJudgement m_judgement;
  std::minstd_rand m_random;
  CodeLists m_lists;
  // Cameras waiting to be carried in a list, in the order started, all of
  // m_formingHost:m_formingPort.
  std::vector<Camera> m_forming;
  std::string m_formingHost;
  int32_t m_formingPort = 0;
  std::unordered_map<uint64_t, Lookup> m_lookups;  // started and not settled, by ticket
  // Those not on the wire yet, or again, and those awaiting an answer.
  LookupSchedule m_schedule;
  std::vector<Held> m_held;
  std::vector<uint64_t> m_probeWitnesses;  // the probe's codes no entry named, asked alone
  std::exception_ptr m_failure;  // the call's failure once it has failed
  bool m_reached = false;             // the server has accepted a connection
  bool m_answered = false;            // the server has answered a lookup of the call
  // When refusals last made the window smaller.
  std::chrono::steady_clock::time_point m_lastCut;
  bool m_serverNamesCameras = false;  // a reply has named its camera
  Counts m_counts;
  // The codes started, by their ASCII lower-case form, and those whose id
  // came from an entry naming them only in another letter case.
  std::unordered_map<std::string, std::unordered_set<std::string>> m_codesByFoldedCode;
  std::unordered_set<std::string> m_namedIgnoringCase;
  std::string m_firstFailedAlone;  // the first such camera's code and error, for the call's message
  std::string m_firstMalformed;    // the same of the first camera answered with a malformed reply
  WebApiKeyChoice m_keys;
  std::optional<KeySource> m_acceptedKeys;
};

// One lookup through client, waited for: its id, or its failure thrown.
int LookUpCameraId(WebApiClient& client, const std::string& host, int32_t port,
                   const std::string& indexCode);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_CAMERAIDLOOKUP_H_
