// What one exchange of a camera-id lookup says: one verdict read from its
// status, its headers, its body and the facts of its connection. Pure rules;
// nothing is sent or logged here. What the call does with a verdict is the
// judgement's (ServerJudgement.h) and the client's.
#ifndef VESTRA_CATALOGUE_LOOKUPREPLY_H_
#define VESTRA_CATALOGUE_LOOKUPREPLY_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/webapi/HttpExchanges.h"

namespace vestra {

// The most bytes of the server's "msg" kept for a message.
constexpr size_t kMostServerMessageBytes = 200;

// The start of the message of a call failed because the web API refuses the
// client, so that a host can tell it from other failures.
inline constexpr char kClientRefusedMessage[] = "the web API refuses this client";

struct LookupReply {
  enum class Verdict {
    // The reply answers the lookup: cameraId is the answer (null, which
    // answers 0, when the entry holds none). The entry is the one naming the
    // asked camera, byte for byte, else ignoring ASCII letter case; when no
    // entry carries a name, the first.
    kAnswer,
    // A reply of the web API without an entry for the camera: "data" or its
    // "list" missing, null or empty, with no error code. The server's 0.
    kNoEntry,
    // data.list names cameras, none of them the one asked for.
    kNamesOthers,
    // Several entries name the asked camera, with different ids.
    kAmbiguous,
    // A 200 whose top-level "code" is present and not "0" (as text or
    // number), with no entry: an unknown camera, or a client refused.
    kErrorCode,
    // 429, 502, 503, 504: come back later.
    kRefusedPace,
    // 401 or 403.
    kRefusedClient,
    // An answer no web API of this kind gives: a redirect (3xx), 404, 500,
    // or a 200 that is not a JSON object.
    kNotWebApi,
    // A 200 that is a JSON object once what no JSON holds is read past: a NUL
    // byte within it, or an escape of a UTF-16 surrogate without its other
    // half ("\ud800" alone). The web API's answer for the camera, malformed:
    // message says what is malformed and where. No id is read from it.
    kMalformed,
    // Any other status: the server's 0.
    kOtherStatus,
    // The exchange had a connection and broke: reset, cut short, a bound
    // passed after bytes arrived.
    kBroken,
    // The exchange had a connection and a time bound passed with not one
    // byte received.
    kSilent,
    // The server refused the connection.
    kConnectionRefused,
    // No connection could be made otherwise (unreachable, a name not
    // resolved, the connect bound passed).
    kUnreachable,
    // TLS failed (the server's certificate or key refused, no handshake over
    // https, a CA file unusable), or the port spoke TLS to plain http
    // (HttpOutcome::tlsFault): message holds libcurl's detail, which the
    // client makes the call's message (TlsFailureText). Not the server's pace
    // nor an outage: no try mends it.
    kTlsFailure,
  };
  Verdict verdict = Verdict::kNoEntry;
  long status = 0;
  Json::Value cameraId;  // kAnswer: the entry's "cameraId"; null when none
  // kAnswer: the entry names the camera, and does so only when letter case
  // is ignored.
  bool named = false;
  bool namedInOtherCase = false;
  // The server's top-level "code" and "msg" (text or number) as
  // PrintableText of at most kMostServerMessageBytes; empty when absent.
  // kTlsFailure and kMalformed: message holds the fault instead.
  std::string code;
  std::string message;
  std::string contentType;  // of the reply, printable, at most 100 bytes
  // The reply's Location without its query or fragment (which may echo the
  // token), printable, at most 300 bytes.
  std::string location;

  // cameraId as an int: 0 for null, a real truncated, true 1. Throws
  // Json::Exception for a string, an array, an object or a number outside the
  // int range.
  int Id() const;
};

// The verdict of the exchange of outcome, the lookup of indexCode sent as
// sentBody under sentToken, which the server's words never carry out (see
// WithoutRequest). The body is read as one JSON value: what follows it is
// left unread, and what no JSON holds inside it (a NUL byte, an escape of a
// lone surrogate) makes a 200 kMalformed; the code and message of any status
// are read all the same. Never throws but for memory.
LookupReply JudgeExchange(const HttpOutcome& outcome, const std::string& indexCode,
                          const std::string& sentBody = std::string(),
                          const std::string& sentToken = std::string());

// What the exchange of a lookup carrying several codes says.
struct ListReply {
  // The exchange as a whole, read as JudgeExchange reads one code's but for
  // the entries: kAnswer (named set) when an entry names one of the codes
  // asked, kNamesOthers when the entries name cameras, none of them asked,
  // kNoEntry when none carries a name (they cannot be told apart) or there
  // is none. namedInOtherCase: a code was named only ignoring ASCII case.
  LookupReply exchange;
  // Per code asked, in the order asked: kAnswer, named, with the id of the
  // entries naming it; or kNoEntry when no entry names it, or when entries
  // name it with different ids, or when it is named only ignoring case
  // together with another code asked or by an entry that names another code
  // asked byte for byte. Only the first is an answer a lookup of the code
  // alone gives too.
  std::vector<LookupReply> codes;
  size_t entries = 0;  // data.list's length
  int64_t total = -1;  // data.total when a whole number from 0 on; -1 otherwise
};

// The verdict of the exchange of outcome, the lookup of codes (two or more)
// sent as sentBody under sentToken. Never throws but for memory.
ListReply JudgeListExchange(const HttpOutcome& outcome, const std::vector<std::string>& codes,
                            const std::string& sentBody, const std::string& sentToken);

// Whether a and b are the same text when ASCII letter case is ignored, as
// entries may name cameras.
bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b);
// text with its ASCII letters in lower case, the form codes equal ignoring
// case share.
std::string LowerAsciiText(std::string text);

// text with every byte that is not printable ASCII or part of a well-formed
// UTF-8 character from U+00A0 on replaced by '?', Unicode's format and
// separator characters (U+200B to U+200F, U+2028 to U+202E, U+2060 to U+2064,
// U+FEFF) included, cut at a character to at most maxBytes, with "..." after
// a cut.
std::string PrintableText(const std::string& text, size_t maxBytes);

// text quoted so that nothing in it can close the quote: '"' and '\' inside
// are escaped with '\'.
std::string Quoted(const std::string& text);

// text with what a server may echo of a request taken out: every occurrence
// of the request's body and of its token, and every run of 32 hex digits (a
// token however the server spells it), each replaced by "(request)".
std::string WithoutRequest(std::string text, const std::string& body, const std::string& token);

// The message of a call failed because the web API refuses the client, from
// a refusal: its status, the server's code and message, and what to check.
std::string ClientRefusedText(const LookupReply& refusal);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_LOOKUPREPLY_H_
