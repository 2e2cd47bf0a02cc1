#include "catalogue/webapi/LookupReply.h"

#include <json/json.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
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

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A text the exchange cut short (CondensedBody) may end inside an echo of the
// request, which WithoutRequest then would not find whole: its last run of
// hex digits, and an end that the body or the token starts with, go.
void DropEchoStartAtEnd(std::string* text, const std::string& sentBody, const std::string& sentToken) {
  size_t end = text->size();
  while (end > 0 && IsHexDigit((*text)[end - 1])) --end;
  text->resize(end);
  for (const std::string* echoed : {&sentBody, &sentToken}) {
    for (size_t n = (std::min)(echoed->size(), text->size()); n > 0; --n) {
      if (text->compare(text->size() - n, n, *echoed, 0, n) == 0) {
        text->resize(text->size() - n);
        break;
      }
    }
  }
}

// A text or a number as printable text without what the server echoed of
// the request; empty for anything else. cut: the body's long texts were cut,
// which this one may be when its kept bytes, however escaped (six bytes at
// most a byte), reach kKeptTextBytes.
std::string ServerText(const Json::Value& value, const std::string& sentBody, const std::string& sentToken,
                       bool cut) {
  if (!value.isString() && !value.isInt64() && !value.isUInt64() && !value.isDouble()) return std::string();
  std::string text = value.asString();
  if (cut && 6 * text.size() >= kKeptTextBytes) DropEchoStartAtEnd(&text, sentBody, sentToken);
  return PrintableText(WithoutRequest(std::move(text), sentBody, sentToken), kMostServerMessageBytes);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// A "\uXXXX" escape at text[at], its value in *unit.
bool UnitEscapeAt(const std::string& text, size_t at, unsigned* unit) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
  *unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    if (!IsHexDigit(text[k])) return false;
    *unit = *unit * 16 + static_cast<unsigned>(HexValue(text[k]));
  }
  return true;
}

// A body as the parser is to read it: its first JSON value, what follows
// left out, and what no JSON holds inside it read past (a NUL byte as a
// space, the escape of a lone surrogate as U+FFFD's), the first such fault
// said in fault.
struct ReadableBody {
  std::string text;
  std::string fault;
};

ReadableBody Readable(const std::string& body) {
  ReadableBody read{body, std::string()};
  std::string& text = read.text;
  const auto fault = [&read](const std::string& what, size_t at) {
    if (read.fault.empty()) read.fault = what + " at byte " + std::to_string(at) + " of the body";
  };
  size_t depth = 0;
  bool inText = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') {
      fault("a NUL byte", i);
      text[i] = ' ';
    } else if (!inText) {
      if (c == '"') inText = true;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
        text.resize(i + 1);
        break;
      }
    } else if (c == '"') {
      inText = false;
    } else if (c == '\\') {
      unsigned unit = 0, low = 0;
      if (!UnitEscapeAt(text, i, &unit)) {
        if (i + 1 < text.size() && text[i + 1] != '\0') ++i;  // the escaped byte
        continue;
      }
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      if (high && UnitEscapeAt(text, i + 6, &low) && low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
      if (high || (unit >= 0xDC00 && unit <= 0xDFFF)) {
        fault("an escape of a lone UTF-16 surrogate (\"" + text.substr(i, 6) + "\")", i);
        text.replace(i, 6, "\\ufffd");
      }
      i += 5;
    }
  }
  return read;
}

// "code" of a 200 that says the request went through: "0" as text or number.
bool IsSuccessCode(const Json::Value& code) {
  if (code.isString()) return code.asString() == "0";
  if (code.isInt64() || code.isUInt64() || code.isDouble()) return code.asDouble() == 0;
  return false;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The name an entry gives its camera; null when it gives none.
const Json::Value& NameOf(const Json::Value& entry) {
  static const Json::Value kNone;
  return entry.isObject() ? entry["cameraIndexCode"] : kNone;
}

// Reads data.list for the entry of indexCode into reply.
void ReadEntries(const Json::Value& list, const std::string& indexCode, LookupReply* reply) {
  // Entries naming the camera byte for byte win over those naming it in
  // another letter case.
  for (const bool exact : {true, false}) {
    const Json::Value* found = nullptr;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      const Json::Value& name = NameOf(list[i]);
      if (!name.isString()) continue;
      const std::string text = name.asString();
      if (exact ? text != indexCode : !EqualIgnoringAsciiCase(text, indexCode)) continue;
      const Json::Value& id = list[i]["cameraId"];
      if (found != nullptr && !(*found == id)) {
        reply->verdict = LookupReply::Verdict::kAmbiguous;
        reply->cameraId = Json::Value();
        return;
      }
      found = &id;
    }
    if (found != nullptr) {
      reply->verdict = LookupReply::Verdict::kAnswer;
      reply->cameraId = *found;
      reply->named = true;
      reply->namedInOtherCase = !exact;
      return;
    }
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    if (!NameOf(list[i]).isNull()) {
      reply->verdict = LookupReply::Verdict::kNamesOthers;
      return;
    }
  }
  // No entry carries a name: the first answers.
  reply->verdict = LookupReply::Verdict::kAnswer;
  if (list[0].isObject()) reply->cameraId = list[0]["cameraId"];
}

// The id the entries at indices give; null with *agree false when they give
// different ones.
Json::Value CommonId(const Json::Value& list, const std::vector<Json::ArrayIndex>& indices, bool* agree) {
  const Json::Value& id = list[indices.front()]["cameraId"];
  *agree = std::all_of(indices.begin(), indices.end(), [&](Json::ArrayIndex i) { return list[i]["cameraId"] == id; });
  return *agree ? id : Json::Value();
}

// Reads data.list for the entries of codes into reply. An entry serves a code
// it names byte for byte; one naming no code asked byte for byte serves the
// code it names ignoring case when no other code asked is that name ignoring
// case, so that a list never gives a code an id that a lookup of it alone
// would not.
void ReadListEntries(const Json::Value& list, const std::vector<std::string>& codes, ListReply* reply) {
  using Verdict = LookupReply::Verdict;
  std::unordered_map<std::string, std::vector<Json::ArrayIndex>> byName;
  bool anyName = false;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& name = NameOf(list[i]);
    if (!name.isString()) continue;
    anyName = true;
    byName[name.asString()].push_back(i);
  }
  const std::unordered_set<std::string> asked(codes.begin(), codes.end());
  std::unordered_map<std::string, std::vector<Json::ArrayIndex>> byFoldedName;
  for (const auto& [name, indices] : byName) {
    if (asked.count(name) != 0) continue;
    std::vector<Json::ArrayIndex>& folded = byFoldedName[LowerAsciiText(name)];
    folded.insert(folded.end(), indices.begin(), indices.end());
  }
  std::unordered_map<std::string, size_t> askedFolded;  // distinct codes asked per folded form
  for (const std::string& code : asked) ++askedFolded[LowerAsciiText(code)];

  reply->codes.assign(codes.size(), LookupReply());
  bool anyNamed = false;
  for (size_t k = 0; k < codes.size(); ++k) {
    LookupReply& code = reply->codes[k];
    code.status = reply->exchange.status;
    const auto exact = byName.find(codes[k]);
    const std::vector<Json::ArrayIndex>* indices = exact != byName.end() ? &exact->second : nullptr;
    bool otherCase = false;
    if (indices == nullptr) {
      const std::string folded = LowerAsciiText(codes[k]);
      const auto other = byFoldedName.find(folded);
      if (other == byFoldedName.end()) continue;
      // Named, but it may be another code's entry.
      anyNamed = true;
      if (askedFolded[folded] > 1) continue;
      indices = &other->second;
      otherCase = true;
    }
    anyNamed = true;
    bool agree = false;
    code.cameraId = CommonId(list, *indices, &agree);
    if (!agree) continue;
    code.verdict = Verdict::kAnswer;
    code.named = true;
    code.namedInOtherCase = otherCase;
    reply->exchange.namedInOtherCase = reply->exchange.namedInOtherCase || otherCase;
  }
  reply->exchange.named = anyNamed;
  reply->exchange.verdict = anyNamed ? Verdict::kAnswer : anyName ? Verdict::kNamesOthers : Verdict::kNoEntry;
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
    if (k == 1 ? next < low || next > high : next < 0x80 || next > 0xBF) return 0;
  }
  if (length == 3) {
    // Format characters that reorder, join or hide text: U+200B..U+200F,
    // U+2028..U+202E, U+2060..U+2064, and the byte-order mark U+FEFF.
    const unsigned second = byte(i + 1), third = byte(i + 2);
    if (lead == 0xE2 && second == 0x80 && ((third >= 0x8B && third <= 0x8F) || (third >= 0xA8 && third <= 0xAE))) {
      return 0;
    }
    if (lead == 0xE2 && second == 0x81 && third >= 0xA0 && third <= 0xA4) return 0;
    if (lead == 0xEF && second == 0xBB && third == 0xBF) return 0;
  }
  return length;
}

}  // namespace

int LookupReply::Id() const { return cameraId.asInt(); }

std::string LowerAsciiText(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string PrintableText(const std::string& text, size_t maxBytes) {
  static const std::string kCut = "...";
  std::string shown;
  size_t cutAt = std::string::npos;  // the last character end that leaves room for kCut
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = c >= 0x20 && c < 0x7F ? 1 : PrintableCharacterAt(text, i);
    const size_t shownLength = std::max<size_t>(length, 1);
    if (cutAt == std::string::npos && shown.size() + shownLength + kCut.size() > maxBytes) {
      cutAt = shown.size();
    }
    if (shown.size() + shownLength > maxBytes) {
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

namespace {

// Reads what the exchange says besides its entries into reply; returns the
// non-empty data.list of a 200 to be read for them, else null with the
// verdict set.
const Json::Value* ReadExchange(const HttpOutcome& outcome, const std::string& sentBody,
                                const std::string& sentToken, LookupReply* reply, Json::Value* root) {
  using Verdict = LookupReply::Verdict;
  if (outcome.transportFailed) {
    if (outcome.tlsFault != TlsFault::kNone) {
      reply->verdict = Verdict::kTlsFailure;
      reply->message = outcome.error;
    } else if (outcome.connected) {
      reply->verdict = outcome.silent ? Verdict::kSilent : Verdict::kBroken;
    } else {
      reply->verdict = outcome.refused ? Verdict::kConnectionRefused : Verdict::kUnreachable;
    }
    return nullptr;
  }
  const long status = outcome.status;
  reply->status = status;
  reply->contentType = PrintableText(outcome.contentType, 100);
  // Without its query, which may echo the request's token.
  reply->location = PrintableText(outcome.location.substr(0, outcome.location.find_first_of("?#")), 300);
  const ReadableBody body = Readable(outcome.body);
  const bool isObject = ParseReply(body.text, root) && root->isObject();
  if (isObject) {
    reply->code = ServerText((*root)["code"], sentBody, sentToken, outcome.textsCut);
    reply->message = ServerText((*root)["msg"], sentBody, sentToken, outcome.textsCut);
  }
  if (status == 429 || status == 502 || status == 503 || status == 504) {
    reply->verdict = Verdict::kRefusedPace;
  } else if (status == 401 || status == 403) {
    reply->verdict = Verdict::kRefusedClient;
  } else if ((status >= 300 && status < 400) || status == 404 || status == 500 ||
             (status == 200 && !isObject)) {
    reply->verdict = Verdict::kNotWebApi;
  } else if (status != 200) {
    reply->verdict = Verdict::kOtherStatus;
  } else if (!body.fault.empty()) {
    reply->verdict = Verdict::kMalformed;
    reply->message = body.fault;
  } else {
    const Json::Value& data = (*root)["data"];
    const Json::Value* list = data.isObject() ? &data["list"] : nullptr;
    if (list != nullptr && list->isArray() && !list->empty()) return list;
    const Json::Value& code = (*root)["code"];
    reply->verdict = !code.isNull() && !IsSuccessCode(code) ? Verdict::kErrorCode : Verdict::kNoEntry;
  }
  return nullptr;
}

}  // namespace

LookupReply JudgeExchange(const HttpOutcome& outcome, const std::string& indexCode,
                          const std::string& sentBody, const std::string& sentToken) {
  LookupReply reply;
  Json::Value root;
  if (const Json::Value* list = ReadExchange(outcome, sentBody, sentToken, &reply, &root)) {
    ReadEntries(*list, indexCode, &reply);
  }
  return reply;
}

ListReply JudgeListExchange(const HttpOutcome& outcome, const std::vector<std::string>& codes,
                            const std::string& sentBody, const std::string& sentToken) {
  ListReply reply;
  Json::Value root;
  const Json::Value* list = ReadExchange(outcome, sentBody, sentToken, &reply.exchange, &root);
  if (list != nullptr) {
    reply.entries = list->size();
    const Json::Value& total = root["data"]["total"];
    if (total.isInt64() && total.asInt64() >= 0) reply.total = total.asInt64();
    ReadListEntries(*list, codes, &reply);
  } else {
    reply.codes.assign(codes.size(), LookupReply());
  }
  return reply;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string WithoutRequest(std::string text, const std::string& body, const std::string& token) {
  static const std::string kTaken = "(request)";
  for (const std::string* echoed : {&body, &token}) {
    if (echoed->empty()) continue;
    for (size_t at = text.find(*echoed); at != std::string::npos; at = text.find(*echoed, at + kTaken.size())) {
      text.replace(at, echoed->size(), kTaken);
    }
  }
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t run = 0;
    while (i + run < text.size() && IsHexDigit(text[i + run])) ++run;
    if (run >= 32) {
      kept += kTaken;
    } else {
      kept.append(text, i, std::max<size_t>(run, 1));
    }
    i += std::max<size_t>(run, 1);
  }
  return kept;
}

std::string ClientRefusedText(const LookupReply& refusal) {
  std::string text = std::string(kClientRefusedMessage) + ": HTTP " + std::to_string(refusal.status);
  if (!refusal.code.empty()) text += ", code " + Quoted(refusal.code);
  if (!refusal.message.empty()) text += ", " + Quoted(refusal.message);
  return text +
         "; check the application key and secret (VESTRA_WEBAPI_APPKEY and VESTRA_WEBAPI_SECRET, or the "
         "login's szAccessToken and secret) and that the host's clock is right";
}

}  // namespace vestra
