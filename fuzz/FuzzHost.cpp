#include "fuzz/FuzzHost.h"

#include <json/json.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support/Plugin.h"

namespace vestra_fuzz {
namespace {

int g_reportFd = STDERR_FILENO;
int g_catchFd = -1;
int g_traceFd = -1;
std::string g_tracePath;  // until the first check, when the name goes

// The whole content of the file open as fd.
std::string ReadAll(int fd) {
  struct stat file {};
  if (fstat(fd, &file) != 0) Fail("the file can be measured");
  std::string content(static_cast<size_t>(file.st_size), '\0');
  size_t read = 0;
  while (read < content.size()) {
    const ssize_t n = pread(fd, content.data() + read, content.size() - read, static_cast<off_t>(read));
    if (n <= 0) break;
    read += static_cast<size_t>(n);
  }
  content.resize(read);
  return content;
}

// Whether text is valid UTF-8 (no overlong form, no surrogate, nothing past
// U+10FFFF) without control characters: what a JSON line may hold, which the
// JSON reader does not check.
bool IsJsonLineText(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x20) return false;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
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
      return false;
    }
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

void WriteReport(const std::string& text) {
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = write(g_reportFd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

}  // namespace

const std::string kPassedReply("host's own\0reply, longer than a short string", 44);

void Initialize() {
  // libFuzzer may point stderr elsewhere once it runs (-close_fd_mask); the
  // sanitizers' reports and ours go where stderr pointed at start.
  const int original = dup(STDERR_FILENO);
  if (original >= 0) {
    g_reportFd = original;
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(original)));
  }
  FILE* caught = std::tmpfile();
  if (caught == nullptr) Fail("a temporary file to catch the plug-in's output");
  g_catchFd = fileno(caught);

  // The plug-in reads these once, at its first operation. The file is emptied
  // after every check, so its bound is set out of reach.
  const char* tmp = std::getenv("TMPDIR");
  g_tracePath = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vestra-fuzz-trace.XXXXXX";
  g_traceFd = mkstemp(g_tracePath.data());
  if (g_traceFd < 0) Fail("a temporary file for the plug-in's trace");
  setenv("VESTRA_TRACE", g_tracePath.c_str(), 1);
  setenv("VESTRA_TRACE_MAX_MB", "1048576", 1);
  vestra_test::Factory();
}

void CheckTrace() {
  // By now an operation has opened the file: its name can go.
  if (!g_tracePath.empty()) {
    unlink(g_tracePath.c_str());
    g_tracePath.clear();
  }
  const std::string trace = ReadAll(g_traceFd);
  if (trace.empty()) return;
  Check(trace.back() == '\n', "the trace ends with a whole line");
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    Check(IsJsonLineText(line), "every trace line is UTF-8 without control characters:\n" + line);
    Json::Value value;
    std::string error;
    Check(reader->parse(line.data(), line.data() + line.size(), &value, &error) && value.isObject(),
          "every trace line is one JSON object: " + error + "\n" + line);
  }
  if (ftruncate(g_traceFd, 0) != 0) Fail("the trace file can be emptied");
}

std::unique_ptr<ORVANTA::IOrvantaVestraImp> NewAdapter() { return vestra_test::NewAdapter(); }

ORVANTA::RequestBuffer RequestOver(const uint8_t* data, size_t size) {
  return ORVANTA::RequestBuffer{0, static_cast<int32_t>(size), reinterpret_cast<const char*>(data)};
}

void Fail(const std::string& rule) {
  WriteReport("fuzz: rule broken: " + rule + "\n");
  std::abort();
}

OutputCatch::OutputCatch() {
  std::fflush(stdout);
  std::fflush(stderr);
  m_savedOut = dup(STDOUT_FILENO);
  m_savedErr = dup(STDERR_FILENO);
  if (m_savedOut < 0 || m_savedErr < 0 || dup2(g_catchFd, STDOUT_FILENO) < 0 ||
      dup2(g_catchFd, STDERR_FILENO) < 0) {
    Fail("stdout and stderr redirected around the call");
  }
}

OutputCatch::~OutputCatch() { Restore(); }

void OutputCatch::Restore() {
  if (m_savedOut < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(m_savedOut, STDOUT_FILENO);
  dup2(m_savedErr, STDERR_FILENO);
  close(m_savedOut);
  close(m_savedErr);
  m_savedOut = m_savedErr = -1;
}

void OutputCatch::Finish() {
  Restore();
  const std::string printed = ReadAll(g_catchFd);
  if (!printed.empty()) Fail("the plug-in prints nothing, but it printed:\n" + printed.substr(0, 4096));
}

}  // namespace vestra_fuzz
