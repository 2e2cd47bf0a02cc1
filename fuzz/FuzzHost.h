// What the fuzz targets share: the plug-in loaded as a host loads it (dlopen,
// the SDK double as its SDK, the host's own schema classes on the system
// protobuf), the reply every call is handed, and the oracle's checks beyond the
// sanitizers. A failed check prints what was expected on the original stderr
// and aborts, so that libFuzzer keeps the input as a crash.
//
// The plug-in's trace is on for the whole run, into a file of the run's own,
// so that the trace's handling of hostile texts is fuzzed too.
//
// Single-threaded: libFuzzer calls the target on one thread.
#ifndef VESTRA_FUZZ_FUZZHOST_H_
#define VESTRA_FUZZ_FUZZHOST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "adapter/IOrvantaVestraImp.h"

namespace vestra_fuzz {

// The reply string's content before every call: NUL bytes inside and longer
// than a short string, so that any change to it shows.
extern const std::string kPassedReply;

// Call from LLVMFuzzerInitialize, before the first operation: keeps the
// original stderr for reports, switches the plug-in's trace on and loads the
// plug-in, before libFuzzer starts counting coverage.
void Initialize();

// A new adapter object, deleted through the interface like a host does.
std::unique_ptr<ORVANTA::IOrvantaVestraImp> NewAdapter();

// A request record over size bytes at data: the bytes are the input's own, so
// the sanitizers see every read past them.
ORVANTA::RequestBuffer RequestOver(const uint8_t* data, size_t size);

[[noreturn]] void Fail(const std::string& rule);

inline void Check(bool holds, const std::string& rule) {
  if (!holds) Fail(rule);
}

// While one lives, whatever is written to stdout or stderr (C stdio or the
// file descriptors) is caught; Finish ends the catch and fails the run if
// anything was written. Reports of the sanitizers and of libFuzzer are not
// caught.
class OutputCatch {
 public:
  OutputCatch();
  ~OutputCatch();
  OutputCatch(const OutputCatch&) = delete;
  OutputCatch& operator=(const OutputCatch&) = delete;

  void Finish();

 private:
  void Restore();

  int m_savedOut = -1;
  int m_savedErr = -1;
};

// Checks what the plug-in traced since the last check: every line one JSON
// object in UTF-8. Then empties the trace file.
void CheckTrace();

// Runs call() under an OutputCatch, then checks the trace: the plug-in prints
// nothing and traces well-formed lines, on any way out.
template <typename Call>
auto Silently(Call&& call) -> decltype(call()) {
  OutputCatch output;
  try {
    auto result = call();
    output.Finish();
    CheckTrace();
    return result;
  } catch (...) {
    output.Finish();
    CheckTrace();
    throw;
  }
}

}  // namespace vestra_fuzz

#endif  // VESTRA_FUZZ_FUZZHOST_H_
