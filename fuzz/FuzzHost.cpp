#include "fuzz/FuzzHost.h"

#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/support/Plugin.h"

namespace vestra_fuzz {
namespace {

int g_reportFd = STDERR_FILENO;
int g_catchFd = -1;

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
  vestra_test::Factory();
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
  struct stat caught {};
  if (fstat(g_catchFd, &caught) != 0) Fail("the caught output can be measured");
  if (caught.st_size == 0) return;
  std::string printed(static_cast<size_t>(std::min<off_t>(caught.st_size, 4096)), '\0');
  const ssize_t n = pread(g_catchFd, printed.data(), printed.size(), 0);
  printed.resize(n > 0 ? static_cast<size_t>(n) : 0);
  Fail("the plug-in prints nothing, but it printed:\n" + printed);
}

}  // namespace vestra_fuzz
