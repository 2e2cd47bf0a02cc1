/*
 * Turns a lookup's HTTP status and body into a LookupReply and bounds the server's words for
 * messages. ReadLookupReply parses the body once, then picks a verdict from the status, the
 * top-level "code" and the entries of data.list. ServerText and PrintableText limit what of "code"
 * and "msg" reaches ClientRefusedText's message.
 */
#include "catalogue/LookupReply.h"

#include <json/json.h>

#include <algorithm>
#include <utility>

namespace vestra {

namespace {

// A reply nested deeper than the parser's limit fails the parse like any other
// malformed body (the parser reports that one by throwing).
bool ParseReply(const std::string& text, Json::Value* root) {
  try {
    return Json::Reader().parse(text, *root, true);
  } catch (const Json::Exception&) {
    return false;
  }
}

// A text or a number as printable text; empty for anything else.
std::string ServerText(const Json::Value& value) {
  if (value.isString()) return PrintableText(value.asString(), kMostServerMessageBytes);
  // A number is shown in jsoncpp's own text form, so 12 reads "12"; bools, nulls, arrays and
  // objects give empty text.
  if (value.isInt64() || value.isUInt64() || value.isDouble()) {
    return PrintableText(value.asString(), kMostServerMessageBytes);
  }
  return std::string();
}

// "code" of a 200 that says the request went through: "0" as text or number.
bool IsSuccessCode(const Json::Value& code) {
  if (code.isString()) return code.asString() == "0";
  // Any numeric zero succeeds, 0 and 0.0 alike, but as text only exactly "0" does, not "00" or "
  // 0".
  if (code.isInt64() || code.isUInt64() || code.isDouble()) return code.asDouble() == 0;
  return false;
}

bool NamesCamera(const Json::Value& entry) {
  return entry.isObject() && !entry["cameraIndexCode"].isNull();
}

bool Names(const Json::Value& entry, const std::string& indexCode) {
  if (!entry.isObject()) return false;
  const Json::Value& named = entry["cameraIndexCode"];
  return named.isString() && named.asString() == indexCode;
}

// The length of the well-formed UTF-8 character at text[i] that encodes
// U+00A0 or above; 0 when there is none.
size_t PrintableCharacterAt(const std::string& text, size_t i) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead == 0xC2) {
    length = 2;
    low = 0xA0;  // not the C1 controls
  } else if (lead >= 0xC3 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  }
  if (length == 0 || i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    // The second byte must lie in the lead's own range and later ones in 0x80 to 0xBF, so E0 80
    // 80, an overlong form, returns 0 at k == 1.
    if (k == 1 ? next < low || next > high : next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

}  // namespace

int LookupReply::Id() const { return cameraId.asInt(); }

std::string PrintableText(const std::string& text, size_t maxBytes) {
  static const std::string kCut = "...";
  std::string shown;
  size_t cutAt = std::string::npos;  // the last character end that leaves room for kCut
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Printable ASCII takes one byte; anything else is a whole UTF-8 character or, with length 0,
    // one byte shown as '?'.
    const size_t length = c >= 0x20 && c < 0x7F ? 1 : PrintableCharacterAt(text, i);
    const size_t shownLength = std::max<size_t>(length, 1);
    // cutAt marks where the text was when the next character plus "..." first stopped fitting, and
    // the text is cut there only if something later overflows: with maxBytes 5, "abcde" comes back
    // whole, but "abcdefg" sets cutAt to 2 at "c" and gives "ab...".
    if (cutAt == std::string::npos && shown.size() + shownLength + kCut.size() > maxBytes) {
      cutAt = shown.size();
    }
    if (shown.size() + shownLength > maxBytes) {
      // With maxBytes below 3, cutAt is 0 and only part of "..." fits, so maxBytes 2 gives "..".
      return shown.substr(0, cutAt) + kCut.substr(0, maxBytes - std::min(cutAt, maxBytes));
    }
    if (length == 0) {
      shown += '?';
      ++i;
    } else {
      shown.append(text, i, length);
      i += length;
    }
  }
  return shown;
}

LookupReply ReadLookupReply(long status, std::string body, const std::string& indexCode) {
  LookupReply reply;
  const bool refusedStatus = status == 401 || status == 403;
  if (status != 200 && !refusedStatus) return reply;
  body.resize(std::min(body.find('\0'), body.size()));
  Json::Value parsed;
  const bool isObject = ParseReply(body, &parsed) && parsed.isObject();
  // Lookups go through a const reference, so a missing key reads as null instead of adding a
  // member to parsed.
  const Json::Value& root = parsed;
  const auto refuse = [&] {
    reply.verdict = LookupReply::Verdict::kClientRefused;
    // A 401 or 403 whose body is no object still refuses, with code and message left empty.
    if (!isObject) return;
    reply.code = ServerText(root["code"]);
    reply.message = ServerText(root["msg"]);
  };
  if (refusedStatus) {
    refuse();
    return reply;
  }
  if (!isObject) return reply;
  const Json::Value& data = root["data"];
  const Json::Value* list = data.isObject() ? &data["list"] : nullptr;
  if (list == nullptr || !list->isArray() || list->empty()) {
    const Json::Value& code = root["code"];
    // An absent "code", or a success code, with no entries answers with a null id.
    if (!code.isNull() && !IsSuccessCode(code)) refuse();
    return reply;
  }
  const auto entries = list->size();
  bool namesAny = false;
  for (Json::ArrayIndex i = 0; i < entries; ++i) {
    const Json::Value& entry = (*list)[i];
    // The first matching entry wins wherever it stands, even after entries naming other cameras.
    if (Names(entry, indexCode)) {
      reply.cameraId = entry["cameraId"];
      reply.namesTheCamera = true;
      return reply;
    }
    namesAny = namesAny || NamesCamera(entry);
  }
  // Entries that all lack cameraIndexCode keep the verdict kAnswer, yet cameraId still comes from
  // the first entry.
  if (namesAny) reply.verdict = LookupReply::Verdict::kNamesOnlyOtherCameras;
  const Json::Value& first = (*list)[0];
  if (first.isObject()) reply.cameraId = first["cameraId"];
  return reply;
}

std::string ClientRefusedText(long status, const LookupReply& refusal) {
  std::string text = std::string(kClientRefusedMessage) + ": HTTP " + std::to_string(status);
  if (!refusal.code.empty()) text += ", code " + refusal.code;
  if (!refusal.message.empty()) text += ", \"" + refusal.message + "\"";
  return text +
         "; check the application key and secret (VESTRA_WEBAPI_APPKEY and VESTRA_WEBAPI_SECRET, or the "
         "login's szAccessToken and secret) and that the host's clock is right";
}

}  // namespace vestra
