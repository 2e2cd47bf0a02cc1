// How the reply to one camera-id lookup reads: the entry that answers it, a
// reply that names only other cameras, and a web API that refuses the client
// itself (its key, its signature or its clock) rather than the one lookup.
// Pure rules on a status and a body; nothing is sent or logged here.
#ifndef VESTRA_CATALOGUE_LOOKUPREPLY_H_
#define VESTRA_CATALOGUE_LOOKUPREPLY_H_

#include <json/value.h>

#include <cstddef>
#include <string>

namespace vestra {

// The most bytes of the server's "msg" kept for a message.
constexpr size_t kMostServerMessageBytes = 200;

// The start of the message of a call failed because the web API refuses the
// client, so that a host can tell it from other failures.
inline constexpr char kClientRefusedMessage[] = "the web API refuses this client";

struct LookupReply {
  enum class Verdict {
    // The reply answers the lookup: cameraId is the answer (null when the
    // reply holds none, which answers 0).
    kAnswer,
    // data.list has entries and some name a camera ("cameraIndexCode" present
    // and not null), none of them the one asked for. cameraId is the first
    // entry's, as a server that names cameras its own way would answer.
    kNamesOnlyOtherCameras,
    // A refusal of the client: 401, 403, or a 200 whose top-level "code" is
    // present and not "0" (as text or number) and whose data.list has no
    // entry.
    kClientRefused,
  };
  Verdict verdict = Verdict::kAnswer;
  Json::Value cameraId;  // the "cameraId" of the entry read; null when none
  bool namesTheCamera = false;  // the entry read names the camera asked for
  // kClientRefused: the server's top-level "code" and "msg" (text or number)
  // as PrintableText of at most kMostServerMessageBytes; empty when absent.
  std::string code;
  std::string message;

  // cameraId as an int: 0 for null, a real truncated, true 1. Throws
  // Json::Exception for a string, an array, an object or a number outside the
  // int range.
  int Id() const;
};

// Reads the reply of status and body (up to its first NUL) to the lookup of
// indexCode. The entry read is the first of data.list whose
// "cameraIndexCode" equals indexCode byte for byte, wherever it stands; with
// none, the first entry. Statuses other than 200, 401 and 403, a body that is
// no JSON object and a data or list that is missing or not of its kind
// answer with a null id. Never throws but for memory.
LookupReply ReadLookupReply(long status, std::string body, const std::string& indexCode);

// text with every byte that is not printable ASCII or part of a well-formed
// UTF-8 character from U+00A0 on replaced by '?', cut at a character to at
// most maxBytes, with "..." after a cut.
std::string PrintableText(const std::string& text, size_t maxBytes);

// The message of a call failed because the web API refuses the client, from
// a refusal: its status, the server's code and message, and what to check.
std::string ClientRefusedText(long status, const LookupReply& refusal);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_LOOKUPREPLY_H_
