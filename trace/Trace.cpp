#include "trace/Trace.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "trace/TraceFile.h"

namespace vestra::trace {

namespace detail {
std::atomic<int> g_state{kUnread};
}  // namespace detail

namespace {

using detail::g_state;

constexpr int64_t kDefaultMaxMebibytes = 64;
constexpr int64_t kMostMaxMebibytes = int64_t{1} << 20;
constexpr int64_t kMebibyte = int64_t{1} << 20;
// Room kept below the bound for the line that says the trace stopped.
constexpr int64_t kStoppedLineRoom = 256;

// Set once, by Start, before the state turns on; only read afterwards. The
// path, absolute, is never freed: threads may trace until the very end.
const char* g_path = nullptr;
int64_t g_maxMebibytes = kDefaultMaxMebibytes;

// Whether the path still names the open file is asked again after every
// kPathCheckBytes this process adds or kCheckInterval passed: log rotation may
// have renamed it away.
constexpr int64_t kPathCheckBytes = 64 << 10;
constexpr Clock::duration kCheckInterval = std::chrono::seconds(1);

// How long a line waits for the writers' lock that another writer holds
// (which takes it only to look at the size and append one line). A process
// that once waited this long writes without the lock from then on, so that
// a program keeping the lock slows the host once, by this much.
constexpr Clock::duration kLockWait = std::chrono::seconds(1);
constexpr std::chrono::microseconds kLockRetry{100};

// Serializes the bound's check with the write, so that the line saying the
// trace stopped is this process's last.
std::mutex g_writeMutex;
// Guarded by g_writeMutex (set by Start before the state turns on): the open
// file, what this process added to it since it last asked whether the path
// still names it, and when it asked; whether the writers' lock is still
// waited for.
file::Handle g_file = file::kNoFile;
int64_t g_addedSinceCheck = 0;
Clock::time_point g_lastCheck;
bool g_waitForLock = true;

// White space as the C locale classifies it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// VESTRA_TRACE_MAX_MB as a plain decimal number in 1..kMostMaxMebibytes, white
// space around it allowed, or the default.
int64_t MaxMebibytesFromEnvironment() {
  const char* value = std::getenv("VESTRA_TRACE_MAX_MB");
  if (value == nullptr) return kDefaultMaxMebibytes;
  std::string_view text(value);
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return kDefaultMaxMebibytes;
  int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || number > kMostMaxMebibytes) return kDefaultMaxMebibytes;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= kMostMaxMebibytes ? number : kDefaultMaxMebibytes;
}

int64_t WallMilliseconds() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Length of the valid UTF-8 sequence that text starts with; 0 when it does
// not start with one (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, or a sequence cut short).
size_t Utf8SequenceLength(std::string_view text) noexcept {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Under g_writeMutex: ends the trace and lets the file go.
void TurnOff() noexcept {
  g_state.store(detail::kOff, std::memory_order_relaxed);
  if (g_file != file::kNoFile) file::Close(g_file);
  g_file = file::kNoFile;
}

// Under g_writeMutex (and the writers' lock, when it is held): the line saying
// the trace stopped, when it fits below the bound.
void AppendStoppedLine(int64_t fileSize, int64_t maxBytes) noexcept {
  if (fileSize + kStoppedLineRoom > maxBytes) return;
  Line stopped(0, "trace_stopped");
  stopped.Text("reason", "the file reached its size bound").Int("max_mb", g_maxMebibytes);
  const std::string_view line = stopped.Finish();
  file::Append(g_file, line.data(), line.size());
}

// Under g_writeMutex: follows the path to a new file when the open one was
// renamed or removed. False when the trace has no file to write any more.
bool FollowPath(Clock::time_point now) noexcept {
  if (!file::IsAt(g_file, g_path)) {
    file::Close(g_file);
    g_file = file::Open(g_path);
    if (g_file == file::kNoFile) return false;
  }
  g_addedSinceCheck = 0;
  g_lastCheck = now;
  return true;
}

// Under g_writeMutex: takes the writers' lock, waiting up to kLockWait for
// another writer. Whether it is held.
bool TakeLock() noexcept {
  if (!g_waitForLock) return false;
  const Clock::time_point giveUp = Clock::now() + kLockWait;
  for (;;) {
    switch (file::TryLock(g_file)) {
      case file::Lock::kTaken:
        return true;
      case file::Lock::kUnsupported:
        return false;
      case file::Lock::kHeld:
        break;
    }
    if (Clock::now() >= giveUp) {
      g_waitForLock = false;
      return false;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

// Under g_writeMutex: appends the line when the file's size as it is now
// leaves room for it below the bound, else ends with the line saying the trace
// stopped. Under the writers' lock, no other writer's line comes between the
// look and the append, so that together they stay within the bound; without
// it (a file system without locks), each writer may pass it by one line.
// False when the trace has ended.
bool AppendWithinBound(std::string_view line) noexcept {
  const int64_t maxBytes = g_maxMebibytes * kMebibyte;
  const bool locked = TakeLock();
  const int64_t size = file::Size(g_file);
  const auto lineSize = static_cast<int64_t>(line.size());
  bool appended = false;
  if (size >= 0 && size + lineSize + kStoppedLineRoom > maxBytes) {
    AppendStoppedLine(size, maxBytes);
  } else if (size >= 0) {
    appended = file::Append(g_file, line.data(), line.size());
  }
  if (locked) file::Unlock(g_file);
  if (appended) g_addedSinceCheck += lineSize;
  return appended;
}

void Append(std::string_view line) noexcept {
  if (g_state.load(std::memory_order_acquire) != detail::kOn) return;
  std::lock_guard<std::mutex> lock(g_writeMutex);
  if (g_state.load(std::memory_order_relaxed) != detail::kOn) return;
  const Clock::time_point now = Clock::now();
  const bool lookAtPath = g_addedSinceCheck >= kPathCheckBytes || now - g_lastCheck >= kCheckInterval;
  if ((lookAtPath && !FollowPath(now)) || !AppendWithinBound(line)) TurnOff();
}

}  // namespace

bool detail::Start() noexcept {
  static const bool read = [] {
    const char* path = std::getenv("VESTRA_TRACE");
    if (path != nullptr && *path != '\0') {
      g_maxMebibytes = MaxMebibytesFromEnvironment();
      g_path = file::AbsolutePath(path);
      if (g_path != nullptr) g_file = file::Open(g_path);
      g_lastCheck = Clock::now();
    }
    g_state.store(g_file == file::kNoFile ? kOff : kOn, std::memory_order_release);
    return true;
  }();
  (void)read;
  return g_state.load(std::memory_order_relaxed) == kOn;
}

uint32_t NextObjectNumber() noexcept {
  static std::atomic<uint32_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

double MillisecondsSince(Clock::time_point start) noexcept {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Line::Line(uint32_t object, const char* event) noexcept {
  Raw("{\"ts_ms\":");
  char number[24];
  Raw(std::string_view(number, std::to_chars(number, number + sizeof number, WallMilliseconds()).ptr - number));
  Raw(",\"obj\":");
  Raw(std::string_view(number, std::to_chars(number, number + sizeof number, object).ptr - number));
  Raw(",\"event\":\"");
  Raw(event);
  Raw("\"");
}

bool Line::Key(const char* key, size_t valueBytes) noexcept {
  const size_t keyBytes = std::strlen(key) + 4;  // ,"key":
  if (m_full || m_size + keyBytes + valueBytes + kClosing > kCapacity) {
    m_full = true;
    return false;
  }
  m_text[m_size++] = ',';
  m_text[m_size++] = '"';
  std::memcpy(m_text + m_size, key, keyBytes - 4);
  m_size += keyBytes - 4;
  m_text[m_size++] = '"';
  m_text[m_size++] = ':';
  return true;
}

void Line::Raw(std::string_view bytes) noexcept {
  const size_t room = kCapacity - kClosing - m_size;
  const size_t taken = std::min(bytes.size(), room);
  std::memcpy(m_text + m_size, bytes.data(), taken);
  m_size += taken;
}

Line& Line::Text(const char* key, std::string_view value) noexcept {
  // Room for the longest escape, the mark of a cut text and both quotes.
  constexpr size_t kReserve = 6 + 3 + 2;
  if (!Key(key, kReserve)) return *this;
  static const char kHex[] = "0123456789abcdef";
  m_text[m_size++] = '"';
  const size_t end = std::min(value.size(), kMaxTextBytes);
  size_t i = 0;
  while (i < end && m_size + kReserve + kClosing <= kCapacity) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(value.substr(i, end - i));
      if (length > 0) {
        std::memcpy(m_text + m_size, value.data() + i, length);
        m_size += length;
        i += length;
        continue;
      }
    }
    ++i;
    const char* escape = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r"
                         : c == '\t' ? "\\t" : nullptr;
    if (escape != nullptr) {
      Raw(escape);
    } else if (c < 0x20 || c >= 0x7F) {
      const char unicode[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      Raw(std::string_view(unicode, sizeof unicode));
    } else {
      m_text[m_size++] = static_cast<char>(c);
    }
  }
  if (i < value.size()) {
    Raw("...");
    m_full = m_full || i < end;
  }
  m_text[m_size++] = '"';
  return *this;
}

Line& Line::Int(const char* key, int64_t value) noexcept {
  char number[24];
  const char* end = std::to_chars(number, number + sizeof number, value).ptr;
  if (Key(key, static_cast<size_t>(end - number))) Raw(std::string_view(number, end - number));
  return *this;
}

Line& Line::Bool(const char* key, bool value) noexcept {
  if (Key(key, 5)) Raw(value ? "true" : "false");
  return *this;
}

Line& Line::Milliseconds(const char* key, double milliseconds) noexcept {
  const int64_t micros = std::isfinite(milliseconds) && milliseconds > 0
                             ? static_cast<int64_t>(std::llround(std::min(milliseconds, 1e12) * 1000))
                             : 0;
  char number[32];
  char* end = std::to_chars(number, number + 24, micros / 1000).ptr;
  const int64_t fraction = micros % 1000;
  *end++ = '.';
  *end++ = static_cast<char>('0' + fraction / 100);
  *end++ = static_cast<char>('0' + fraction / 10 % 10);
  *end++ = static_cast<char>('0' + fraction % 10);
  if (Key(key, static_cast<size_t>(end - number))) Raw(std::string_view(number, end - number));
  return *this;
}

std::string_view Line::Finish() noexcept {
  // kClosing bytes are always left free for these.
  m_text[m_size++] = '}';
  m_text[m_size++] = '\n';
  return std::string_view(m_text, m_size);
}

void Line::Write() noexcept { Append(Finish()); }

}  // namespace vestra::trace
