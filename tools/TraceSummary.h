// vestra-host trace-summary: what a person wants first from a trace the
// plug-in wrote (VESTRA_TRACE, one JSON object per line).
#ifndef VESTRA_TOOLS_TRACESUMMARY_H_
#define VESTRA_TOOLS_TRACESUMMARY_H_

#include <cstdint>
#include <istream>
#include <string>

namespace vestra_host {

// Reads the trace's lines and answers, as text: the span of the trace; calls
// per SDK function with their failures (result codes other than 0) and
// times; web-API lookups by answer, with how many were tried more than once
// and the refusals they last met; the ten slowest lookups with their tries;
// the cameras answered with id 0 (at most 100 listed); each catalogue's
// summary with the outcome the host got, its refusals, retries, lookups out
// of tries or budget and the window's range, which keys signed ("configured"
// or "login"), the web API's refusals of the client and the replies read
// that named cameras otherwise; and, when they occur, lines that are not trace lines
// and the line that says the trace stopped at its size bound. Times are UTC.
// Texts from the trace are shown with control characters as \xNN.
std::string TraceSummary(std::istream& trace);

// The web-API exchanges of the last catalogue the trace sums up at or after
// sinceMs (ms since 1970), as "N exchanges with the web API, R per camera";
// empty when there is none, or its line does not count them.
std::string LastCatalogueExchanges(std::istream& trace, int64_t sinceMs);

}  // namespace vestra_host

#endif  // VESTRA_TOOLS_TRACESUMMARY_H_
