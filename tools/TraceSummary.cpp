/*
 * Reads a trace of JSON lines and writes a plain-text report. TraceSummary parses each non-empty
 * line and hands it to Summary::Take, which sorts it by "event" into SDK call totals, web-API
 * lookups, catalogue records and a stop notice; Summary::Text then joins the sections. A catalogue
 * line waits in pendingCatalogue_ until the next GetResourceList operation line from the same
 * object supplies its outcome. LastCatalogueExchanges scans the same format for one figure only.
 */
#include "tools/TraceSummary.h"

#include <json/json.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vestra_host {

namespace {

// The slowest-lookups table keeps at most this many rows.
constexpr size_t kSlowest = 10;
// Zero-id cameras beyond this many are only counted, as "... and N more".
constexpr size_t kMostZeroIds = 100;

// GCC and Clang check each call's arguments against its format; MinGW-w64's
// C++ library takes the C99 printf (%zu), not msvcrt.dll's.
#if defined(__MINGW32__)
#define VESTRA_PRINTF_FORMAT __attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
#define VESTRA_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define VESTRA_PRINTF_FORMAT
#endif
std::string Printf(const char* format, ...) VESTRA_PRINTF_FORMAT;
std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[1024];
  // Output longer than 1023 characters is cut short; vsnprintf still terminates the buffer.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// text with its control characters as \xNN, so that nothing a trace holds can
// steer the terminal.
std::string Shown(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    // Only bytes below 0x20 and 0x7F change, each to four characters such as \x1b; bytes at 0x80
    // and above pass through.
    if (c < 0x20 || c == 0x7F) {
      shown += Printf("\\x%02x", c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// Milliseconds since 1970 as UTC: "2024-05-01 10:00:00.123", or only the time
// of day. Counted here rather than by the C library, whose thread-safe form
// differs between platforms; times before 1970 count as 1970.
std::string Clock(int64_t ms, bool withDate) {
  // Clamped first so that / and % on a negative count cannot yield negative fields.
  ms = (std::max)(ms, int64_t{0});
  const int64_t seconds = ms / 1000;
  const int64_t secondOfDay = seconds % 86400;
  // 3723004 ms gives seconds 3723 and prints 01:02:03.004.
  const std::string time = Printf("%02d:%02d:%02d.%03d", static_cast<int>(secondOfDay / 3600),
                                  static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60),
                                  static_cast<int>(ms % 1000));
  if (!withDate) return time;
  // The civil date of a day count, in eras of 400 years from 1 March 0000.
  const int64_t days = seconds / 86400 + 719468;
  const int64_t era = days / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Tracing ms = 0: days 719468, era 4, dayOfEra 135080, yearOfEra (135080 - 92 + 3 - 0) / 365 =
  // 369.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Continuing ms = 0: dayOfYear 306 gives monthFromMarch 10, day 1, month 1 and year 369 + 1600 +
  // 1 = 1970.
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  // January and February belong to the March-based year before, so they add one.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return Printf("%04lld-%02d-%02d ", static_cast<long long>(year), static_cast<int>(month),
                static_cast<int>(day)) + time;
}

// Totals for one SDK function name over all its sdk lines.
struct SdkFunction {
  int calls = 0;
  int failed = 0;
  double totalMs = 0;
  double maxMs = 0;
  // Keyed by result code, so the report lists codes in ascending order.
  std::map<int64_t, int> failures;  // result code -> calls
};

// One lookup line, its camera and answer already made printable.
struct Lookup {
  std::string camera;
  std::string answer;  // "HTTP 200", "HTTP 200, id unusable: ...", "failed: ..."
  bool replied = false;   // a status arrived
  bool answered = false;  // an id came of it
  int64_t id = 0;
  bool reused = false;
  double ms = 0;
  // A line without "tries" counts as one try.
  int64_t tries = 1;
  int64_t refused = 0;  // the last refusal's status, 0 when none
  int64_t waitMs = 0;   // and the wait that followed it
};

// One catalogue line, plus the outcome of the GetResourceList operation that follows it.
struct Catalogue {
  int64_t at = 0;
  unsigned object = 0;
  int64_t cameras = 0, units = 0, regions = 0, zeroIds = 0, failures = 0, maxInFlight = 0;
  double ms = 0;
  std::string outcome;  // of the GetResourceList it sums up
  bool retried = false;  // the line carries the retry and window fields
  int64_t refusals = 0, retries = 0, outOfTries = 0, outOfBudget = 0;
  int64_t windowMin = 0, windowMax = 0, windowLast = 0;
  std::string keys = std::string();  // the pair that signed, "configured" or "login"; empty in older traces
  int64_t clientRefusals = 0, namedOtherwise = 0;
  bool judged = false;  // the line carries the judgement's counts
  int64_t unanswered = 0, ambiguous = 0, outages = 0;
  bool namesInOtherCase = false;
  bool counted = false;  // the line carries the exchanges and lists
  int64_t exchanges = 0, listExchanges = 0, largestList = 0, codesAloneAfterList = 0;
  // The web API's scheme and the connections opened (each a TLS handshake
  // over https); empty and 0 in older traces.
  std::string scheme = std::string();
  int64_t connections = 0;
};

// Plural(1, "line", "lines") gives "1 line"; any other count, 0 included, takes the plural.
std::string Plural(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

class Summary {
 public:
  // Takes one line of the trace; false when it is no trace line. Throws
  // Json::Exception, having taken nothing, for a field of the wrong kind.
  bool Take(const Json::Value& line) {
    // All four checks must pass before anything is recorded; a line failing them counts as not
    // understood.
    if (!line.isObject() || !line["ts_ms"].isInt64() || !line["obj"].isUInt() ||
        !line["event"].isString()) {
      return false;
    }
    const int64_t at = line["ts_ms"].asInt64();
    const unsigned object = line["obj"].asUInt();
    const std::string event = line["event"].asString();
    if (event == "sdk") {
      // Missing fields read as an empty string or zero through jsoncpp's null value, so an sdk
      // line without rc counts as a success.
      const std::string name = line["fn"].asString();
      const double ms = line["ms"].asDouble();
      const int64_t rc = line["rc"].asInt64();
      SdkFunction& function = sdk_[name];
      ++function.calls;
      function.totalMs += ms;
      function.maxMs = std::max(function.maxMs, ms);
      if (rc != 0) {
        ++function.failed;
        ++function.failures[rc];
      }
    } else if (event == "lookup") {
      TakeLookup(line);
    } else if (event == "catalogue") {
      // Fields absent from older traces read as 0, false or empty; the retried, judged and counted
      // flags note which groups were present so that the report prints only those.
      catalogues_.push_back(Catalogue{at, object, line["cameras"].asInt64(), line["units"].asInt64(),
                                      line["regions"].asInt64(), line["id_zero"].asInt64(),
                                      line["failures"].asInt64(), line["max_in_flight"].asInt64(),
                                      line["ms"].asDouble(), ""});
      Catalogue& catalogue = catalogues_.back();
      catalogue.retried = line.isMember("retries");
      catalogue.refusals = line["refusals"].asInt64();
      catalogue.retries = line["retries"].asInt64();
      catalogue.outOfTries = line["out_of_tries"].asInt64();
      catalogue.outOfBudget = line["out_of_budget"].asInt64();
      catalogue.windowMin = line["window_min"].asInt64();
      catalogue.windowMax = line["window_max"].asInt64();
      catalogue.windowLast = line["window_last"].asInt64();
      catalogue.keys = Shown(line["keys"].asString());
      catalogue.clientRefusals = line["client_refusals"].asInt64();
      catalogue.namedOtherwise = line["named_otherwise"].asInt64();
      catalogue.judged = line.isMember("unanswered");
      catalogue.unanswered = line["unanswered"].asInt64();
      catalogue.ambiguous = line["ambiguous"].asInt64();
      catalogue.outages = line["outages"].asInt64();
      catalogue.namesInOtherCase = line["names_in_other_case"].asBool();
      catalogue.counted = line.isMember("exchanges");
      catalogue.exchanges = line["exchanges"].asInt64();
      catalogue.listExchanges = line["list_exchanges"].asInt64();
      catalogue.largestList = line["largest_list"].asInt64();
      catalogue.codesAloneAfterList = line["codes_alone_after_list"].asInt64();
      catalogue.scheme = line["scheme"].asString();
      catalogue.connections = line["connections"].asInt64();
      // An index rather than a pointer, since later push_backs may move the vector's elements; a
      // second catalogue line from the same object before its operation line replaces the pending
      // one.
      pendingCatalogue_[object] = catalogues_.size() - 1;
    } else if (event == "operation" && line["op"] == "GetResourceList") {
      const auto pending = pendingCatalogue_.find(object);
      // An operation line with no pending catalogue for its object sets no outcome but still
      // counts as taken.
      if (pending != pendingCatalogue_.end()) {
        catalogues_[pending->second].outcome =
            line.isMember("exception") ? "threw: " + Shown(line["exception"].asString())
                                       : std::string("answered ") + (line["result"].asBool() ? "true" : "false");
        pendingCatalogue_.erase(pending);
      }
    } else if (event == "trace_stopped") {
      // Only the last trace_stopped line is kept.
      stopped_ = Printf("the trace stopped at %s UTC: %s (%s MB)", Clock(at, true).c_str(),
                        Shown(line["reason"].asString()).c_str(), line["max_mb"].asString().c_str());
    }
    // first_ and last_ start at the int64 extremes, so the first taken line sets both.
    first_ = std::min(first_, at);
    last_ = std::max(last_, at);
    // Object 0 counts toward the time span but is not listed among the objects.
    if (object != 0) objects_.insert(object);
    return true;
  }

  std::string Text(int lines, int notTrace) const {
    std::string text;
    // When no line was taken, first_ and last_ are still at their extremes, so this branch returns
    // before printing them.
    if (lines == notTrace) {
      text += Printf("%s, none of them trace lines\n", Plural(lines, "line", "lines").c_str());
      return text;
    }
    std::string objects;
    for (unsigned object : objects_) objects += (objects.empty() ? "" : ", ") + std::to_string(object);
    text += Printf("%s from %s %s, %s to %s UTC (%.3f s)\n", Plural(lines, "line", "lines").c_str(),
                   objects_.size() == 1 ? "object" : "objects", objects.empty() ? "none" : objects.c_str(),
                   Clock(first_, true).c_str(), Clock(last_, true).c_str(),
                   static_cast<double>(last_ - first_) / 1000);
    if (notTrace > 0) text += Printf("%s not understood\n", Plural(notTrace, "line", "lines").c_str());
    if (!stopped_.empty()) text += stopped_ + "\n";
    text += "\n" + SdkText() + "\n" + LookupsText() + "\n" + SlowestText() + "\n" + ZeroIdsText() + "\n" +
            CataloguesText();
    return text;
  }

 private:
  void TakeLookup(const Json::Value& line) {
    Lookup lookup;
    lookup.camera = Shown(line["camera"].asString());
    lookup.replied = line.isMember("status");
    if (lookup.replied) {
      // The status is read as text, so a numeric 200 reads as "200".
      lookup.answer = "HTTP " + line["status"].asString();
      // With an id, the error says why the server's reply gave none.
      if (line.isMember("error")) {
        // With an id the error is a note; without one it tells why the id could not be used,
        // giving "HTTP 200, id unusable: " and the error.
        lookup.answer += (line.isMember("id") ? ", " : ", id unusable: ") + Shown(line["error"].asString());
      }
    } else {
      lookup.answer = "failed: " + Shown(line["error"].asString());
    }
    // A present id of 0 still counts as answered, which is what puts the lookup in zeroIds_.
    lookup.answered = line.isMember("id");
    lookup.id = line["id"].asInt64();
    lookup.reused = line["reused"].asBool();
    lookup.ms = line["ms"].asDouble();
    if (line.isMember("tries")) lookup.tries = line["tries"].asInt64();
    lookup.refused = line["refused"].asInt64();
    lookup.waitMs = line["wait_ms"].asInt64();
    if (lookup.tries > 1) ++triedAgain_;
    // Only the last refusal's status is known per lookup, so byLastRefusal_ counts lookups, not
    // refusals.
    if (lookup.refused != 0) ++byLastRefusal_[lookup.refused];
    // Lookups group by exact answer text, so each distinct error message forms its own row.
    ++byAnswer_[lookup.answer];
    if (lookup.answered && lookup.id == 0) zeroIds_.push_back(lookup);
    lookups_.push_back(std::move(lookup));
  }

  std::string SdkText() const {
    if (sdk_.empty()) return "SDK calls: none\n";
    // The name column in the header is two wider than in the rows, whose names are indented by two
    // spaces, so the columns line up.
    std::string text = Printf("%-24s %6s %7s %10s %10s\n", "SDK calls", "calls", "failed", "total ms", "max ms");
    for (const auto& [name, function] : sdk_) {
      text += Printf("  %-22s %6d %7d %10.3f %10.3f", Shown(name).c_str(), function.calls, function.failed,
                     function.totalMs, function.maxMs);
      std::string codes;
      for (const auto& [rc, calls] : function.failures) {
        // Codes print ascending with their counts, as in "rc -1 x2, 5 x1".
        codes += Printf("%s%lld x%d", codes.empty() ? "" : ", ", static_cast<long long>(rc), calls);
      }
      text += (codes.empty() ? "" : "   rc " + codes) + "\n";
    }
    return text;
  }

  std::string LookupsText() const {
    if (lookups_.empty()) return "web-API lookups: none\n";
    std::vector<std::pair<std::string, int>> answers(byAnswer_.begin(), byAnswer_.end());
    // Most frequent first; stable_sort keeps equally frequent answers in the map's alphabetical
    // order.
    std::stable_sort(answers.begin(), answers.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text = Printf("web-API lookups: %zu, by answer\n", lookups_.size());
    for (const auto& [answer, count] : answers) text += Printf("  %7d  %s\n", count, answer.c_str());
    // The retry line appears only when some lookup needed more than one try or was refused.
    if (triedAgain_ > 0 || !byLastRefusal_.empty()) {
      std::string refused;
      for (const auto& [status, count] : byLastRefusal_) {
        refused += Printf("%sHTTP %lld x%d", refused.empty() ? "" : ", ", static_cast<long long>(status), count);
      }
      text += Printf("  tried more than once: %d; refused at least once: %s\n", triedAgain_,
                     refused.empty() ? "none" : refused.c_str());
    }
    return text;
  }

  // Builds the answer column, as in "HTTP 200, id 7, 3 tries (last refused HTTP 503, waited 250
  // ms), new connection".
  static std::string Answered(const Lookup& lookup) {
    std::string text = lookup.answer;
    if (lookup.answered) text += ", id " + std::to_string(lookup.id);
    if (lookup.tries > 1) text += Printf(", %lld tries", static_cast<long long>(lookup.tries));
    if (lookup.refused != 0) {
      text += Printf(" (last refused HTTP %lld, waited %lld ms)", static_cast<long long>(lookup.refused),
                     static_cast<long long>(lookup.waitMs));
    }
    // Whether the connection was reused means something only when a status arrived.
    if (!lookup.replied) return text;
    return text + (lookup.reused ? ", connection reused" : ", new connection");
  }

  std::string SlowestText() const {
    if (lookups_.empty()) return "";
    std::vector<const Lookup*> slowest;
    for (const Lookup& lookup : lookups_) slowest.push_back(&lookup);
    // Pointers into lookups_ avoid copying each Lookup; stable_sort keeps trace order among equal
    // times.
    std::stable_sort(slowest.begin(), slowest.end(), [](const Lookup* a, const Lookup* b) { return a->ms > b->ms; });
    slowest.resize(std::min(slowest.size(), kSlowest));
    // Six is the width of the "camera" header, so short names still line up under it.
    size_t width = 6;
    for (const Lookup* lookup : slowest) width = std::max(width, lookup->camera.size());
    std::string text = Printf("slowest lookups\n  %10s  %-*s  %s\n", "ms", static_cast<int>(width), "camera", "answer");
    for (const Lookup* lookup : slowest) {
      text += Printf("  %10.3f  %-*s  %s\n", lookup->ms, static_cast<int>(width), lookup->camera.c_str(),
                     Answered(*lookup).c_str());
    }
    return text;
  }

  std::string ZeroIdsText() const {
    // The count is printed even when it is zero.
    std::string text = Printf("cameras answered with id 0: %zu\n", zeroIds_.size());
    for (size_t i = 0; i < zeroIds_.size() && i < kMostZeroIds; ++i) {
      text += Printf("  %s  %s\n", zeroIds_[i].camera.c_str(), zeroIds_[i].answer.c_str());
    }
    if (zeroIds_.size() > kMostZeroIds) text += Printf("  ... and %zu more\n", zeroIds_.size() - kMostZeroIds);
    return text;
  }

  std::string CataloguesText() const {
    std::string text = Printf("catalogues: %zu\n", catalogues_.size());
    for (const Catalogue& c : catalogues_) {
      // One line of counts and outcome per catalogue; the indented lines below it depend on which
      // field groups its trace line carried.
      text += Printf("  %s object %u: %s, %s, %s; %lld with id 0, %s; %.3f ms, %s in flight at most%s%s\n",
                     Clock(c.at, false).c_str(), c.object, Plural(c.cameras, "camera", "cameras").c_str(),
                     Plural(c.units, "control unit", "control units").c_str(),
                     Plural(c.regions, "region", "regions").c_str(), static_cast<long long>(c.zeroIds),
                     Plural(c.failures, "failed lookup", "failed lookups").c_str(), c.ms,
                     Plural(c.maxInFlight, "lookup", "lookups").c_str(), c.outcome.empty() ? "" : "; ",
                     c.outcome.c_str());
      if (c.retried) {
        text += Printf("    %s, %s; %lld out of tries, %lld out of budget; window %lld..%lld, last %lld\n",
                       Plural(c.refusals, "refusal", "refusals").c_str(),
                       Plural(c.retries, "retry", "retries").c_str(), static_cast<long long>(c.outOfTries),
                       static_cast<long long>(c.outOfBudget), static_cast<long long>(c.windowMin),
                       static_cast<long long>(c.windowMax), static_cast<long long>(c.windowLast));
      }
      if (!c.keys.empty()) {
        text += Printf("    keys %s; %s of the client; %s\n", c.keys.c_str(),
                       Plural(c.clientRefusals, "refusal", "refusals").c_str(),
                       Plural(c.namedOtherwise, "reply naming cameras otherwise", "replies naming cameras otherwise")
                           .c_str());
      }
      if (c.judged) {
        text += Printf("    %lld without an answer of the server's, %lld named with several ids; %s waited out%s\n",
                       static_cast<long long>(c.unanswered), static_cast<long long>(c.ambiguous),
                       Plural(c.outages, "outage", "outages").c_str(),
                       c.namesInOtherCase ? "; cameras named in another letter case" : "");
      }
      // 30 exchanges over 12 cameras show 2.50 per camera; with no cameras the ratio prints as
      // 0.00.
      if (c.counted) {
        text += Printf("    %s with the web API, %.2f per camera; %lld of them lists, the longest of %lld codes; "
                       "%lld asked alone after a list\n",
                       Plural(c.exchanges, "exchange", "exchanges").c_str(),
                       c.cameras > 0 ? static_cast<double>(c.exchanges) / static_cast<double>(c.cameras) : 0.0,
                       static_cast<long long>(c.listExchanges), static_cast<long long>(c.largestList),
                       static_cast<long long>(c.codesAloneAfterList));
      }
      // Any other scheme, including the empty one of older traces, prints no line.
      if (c.scheme == "http" || c.scheme == "https") {
        text += Printf("    over %s, %s%s\n", c.scheme.c_str(), Plural(c.connections, "connection", "connections").c_str(),
                       c.scheme == "https" ? " (each a TLS handshake, resumed where a session was shared)" : "");
      }
    }
    return text;
  }

  int64_t first_ = std::numeric_limits<int64_t>::max();
  int64_t last_ = std::numeric_limits<int64_t>::min();
  std::set<unsigned> objects_;
  std::map<std::string, SdkFunction> sdk_;
  std::vector<Lookup> lookups_;
  std::map<std::string, int> byAnswer_;
  int triedAgain_ = 0;
  std::map<int64_t, int> byLastRefusal_;  // status -> lookups last refused with it
  std::vector<Lookup> zeroIds_;
  std::vector<Catalogue> catalogues_;
  std::map<unsigned, size_t> pendingCatalogue_;  // object -> its catalogue awaiting the outcome
  std::string stopped_;
};

}  // namespace

std::string TraceSummary(std::istream& trace) {
  Summary summary;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  int lines = 0, notTrace = 0;
  std::string text;
  while (std::getline(trace, text)) {
    // Empty lines are skipped and not counted.
    if (text.empty()) continue;
    ++lines;
    Json::Value line;
    bool taken = false;
    try {
      // A line counts as understood only when it parses and Take accepts it.
      taken = reader->parse(text.data(), text.data() + text.size(), &line, nullptr) && summary.Take(line);
    } catch (const Json::Exception&) {
      // A field of an unexpected kind: the line is no trace line.
    }
    if (!taken) ++notTrace;
  }
  // With no non-empty line there is no time to show, so Text is not reached.
  if (lines == 0) return "no lines\n";
  return summary.Text(lines, notTrace);
}

std::string LastCatalogueExchanges(std::istream& trace, int64_t sinceMs) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string text, found;
  while (std::getline(trace, text)) {
    // Only a catalogue line is parsed: the lookups' lines are most of a trace.
    if (text.find("\"event\":\"catalogue\"") == std::string::npos) continue;
    Json::Value line;
    try {
      // Only lines whose text holds "event":"catalogue" exactly, with no space, get this far; one
      // that fails to parse, is no object or throws on a field of the wrong kind is skipped.
      if (!reader->parse(text.data(), text.data() + text.size(), &line, nullptr) || !line.isObject()) continue;
      // Lines before sinceMs, or without integer exchanges and cameras counts, are passed over.
      if (line["event"] != "catalogue" || !line["ts_ms"].isInt64() || line["ts_ms"].asInt64() < sinceMs ||
          !line["exchanges"].isInt64() || !line["cameras"].isInt64()) {
        continue;
      }
      const int64_t exchanges = line["exchanges"].asInt64(), cameras = line["cameras"].asInt64();
      // Each qualifying line replaces the one before, so the result is the last catalogue at or
      // after sinceMs, or empty when there is none.
      found = Printf("%s with the web API, %.2f per camera", Plural(exchanges, "exchange", "exchanges").c_str(),
                     cameras > 0 ? static_cast<double>(exchanges) / static_cast<double>(cameras) : 0.0);
    } catch (const Json::Exception&) {
    }
  }
  return found;
}

}  // namespace vestra_host
