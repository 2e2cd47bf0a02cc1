// An opt-in trace of what the plug-in asks of the SDK and the web API, for a
// person diagnosing a site. By default nothing is written.
//
// VESTRA_TRACE names the trace's file. It is read once per process, at the
// first operation that could trace (the first On()); unset or empty, the trace
// stays off. On, every event is one JSON object on one line, appended to the
// file with one write, so that lines of several objects, threads and processes
// never interleave. The trace writes only to a regular file and never blocks
// on it: a path naming a FIFO, a device, a socket or a symbolic link (which
// is never followed), like a file that cannot be opened or written, turns the
// trace off silently, and the operations behave as without it. A line is
// appended whole: when the file takes only part of it (a full disk), that
// part is cut off again and the trace stops.
//
// The file stops growing before VESTRA_TRACE_MAX_MB mebibytes (1..1048576,
// white space around the number ignored, default 64) with a last line saying
// so ("trace_stopped"). Each line is written only after a look at the file's
// real size, so a file truncated by log rotation counts from its new size.
// Processes sharing one file take an advisory lock on it around the look and
// the append, so that together they stay within the bound; where the file
// system has no such locks, or another program kept the lock for a second
// (after which this process writes without it), each may pass the bound by
// one line. After every 64 KiB a process adds and, while it writes, at least
// once a second, it looks whether the path still names its file: a file
// renamed or removed from the path (rotation by renaming) is left for a new
// file at the path, which the trace creates; a relative path stays relative
// to the working directory of the first On().
//
// Off, an event costs one relaxed atomic load: callers test On() before they
// gather an event's fields. Nothing here throws, and an event whose fields
// exceed Line::kCapacity is written cut short rather than not at all.
//
// Callers pass only the fields they mean to show: never a password, the web
// API's secret, a lookup's token, or request bytes as the host sent them.
//
// Every line: "ts_ms" (wall time, milliseconds since 1970), "obj" (the adapter
// object, see NextObjectNumber), "event", then the event's fields.
#ifndef VESTRA_TRACE_TRACE_H_
#define VESTRA_TRACE_TRACE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vestra::trace {

namespace detail {
enum State : int { kUnread, kOff, kOn };
extern std::atomic<int> g_state;
// Reads the environment and opens the file, once; whether the trace is on.
bool Start() noexcept;
}  // namespace detail

// Whether the trace is on. Safe from any thread.
inline bool On() noexcept {
  const int state = detail::g_state.load(std::memory_order_relaxed);
  return state == detail::kOn || (state == detail::kUnread && detail::Start());
}

// A number for a new adapter object: 1, 2, ... in the order the process makes
// them. Lines of no object (the SDK's live-view callback) carry 0.
uint32_t NextObjectNumber() noexcept;

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) noexcept;

// One line being built, written whole by Write. Keys are plain literals;
// texts are escaped (control characters, quotes, backslashes; bytes that are
// not valid UTF-8 as \u00XX, that is read as Latin-1) and cut after
// kMaxTextBytes bytes with "..." appended. A field that no longer fits in the
// line is left out.
class Line {
 public:
  static constexpr size_t kCapacity = 2048;
  static constexpr size_t kMaxTextBytes = 512;

  // Starts the line with ts_ms, obj and event.
  Line(uint32_t object, const char* event) noexcept;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& Text(const char* key, std::string_view value) noexcept;
  Line& Int(const char* key, int64_t value) noexcept;
  Line& Bool(const char* key, bool value) noexcept;
  // A duration with microsecond resolution.
  Line& Milliseconds(const char* key, double milliseconds) noexcept;

  // Closes the line and answers it whole, newline included. Nothing may be
  // added afterwards.
  std::string_view Finish() noexcept;

  // Finishes the line and appends it to the file, if the trace is still on.
  void Write() noexcept;

 private:
  // Room kept for the closing brace and newline.
  static constexpr size_t kClosing = 2;

  bool Key(const char* key, size_t valueBytes) noexcept;
  void Raw(std::string_view bytes) noexcept;

  char m_text[kCapacity];
  size_t m_size = 0;
  bool m_full = false;
};

// Calls the SDK through call and, when the trace is on, writes an "sdk" line:
// "fn", the fields that describe(Line&) adds (after the call, so it may add
// what the call answered), "rc" and the duration "ms".
template <typename Call, typename Describe>
int32_t SdkCall(uint32_t object, const char* function, Call call, Describe describe) {
  if (!On()) return call();
  const Clock::time_point start = Clock::now();
  const int32_t result = call();
  Line line(object, "sdk");
  line.Text("fn", function);
  describe(line);
  line.Int("rc", result).Milliseconds("ms", MillisecondsSince(start)).Write();
  return result;
}

template <typename Call>
int32_t SdkCall(uint32_t object, const char* function, Call call) {
  return SdkCall(object, function, call, [](Line&) {});
}

// Runs one of the host's operations: answers what body answers and lets its
// exception pass unchanged. When the trace is on it writes an "operation"
// line: "op", then "result" (or "exception" with the exception's text), the
// size of the host's reply on return "reply_bytes" (when reply is given: the
// operation may write one) and the duration "ms".
template <typename Body>
auto Operation(uint32_t object, const char* name, const std::string* reply, Body body) -> decltype(body()) {
  if (!On()) return body();
  const Clock::time_point start = Clock::now();
  try {
    const auto result = body();
    Line line(object, "operation");
    line.Text("op", name);
    if constexpr (std::is_same_v<decltype(body()), bool>) {
      line.Bool("result", result);
    } else {
      line.Int("result", result);
    }
    if (reply != nullptr) line.Int("reply_bytes", static_cast<int64_t>(reply->size()));
    line.Milliseconds("ms", MillisecondsSince(start)).Write();
    return result;
  } catch (const std::exception& exception) {
    Line(object, "operation").Text("op", name).Text("exception", exception.what())
        .Milliseconds("ms", MillisecondsSince(start)).Write();
    throw;
  } catch (...) {
    Line(object, "operation").Text("op", name).Text("exception", "(not a std::exception)")
        .Milliseconds("ms", MillisecondsSince(start)).Write();
    throw;
  }
}

// Runs f when the scope ends, however it ends. f must not throw.
template <typename F>
class AtScopeExit {
 public:
  explicit AtScopeExit(F f) : m_f(std::move(f)) {}
  ~AtScopeExit() { m_f(); }
  AtScopeExit(const AtScopeExit&) = delete;
  AtScopeExit& operator=(const AtScopeExit&) = delete;

 private:
  F m_f;
};

}  // namespace vestra::trace

#endif  // VESTRA_TRACE_TRACE_H_
