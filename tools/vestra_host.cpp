// vestra-host: a command-line host for the plug-in. See kUsage.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/webapi/LookupReply.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "tools/CatalogueFormat.h"
#include "tools/PluginHost.h"
#include "tools/TraceSummary.h"
#include "tools/WebApiKey.h"

namespace {

// Printed in full after each usage error and for --help or -h. The exit statuses it lists are the
// values of Exit below.
const char kUsage[] =
    "usage: vestra-host [options] COMMAND [arguments]\n"
    "       vestra-host --version | --help\n"
    "commands:\n"
    "  catalogue [--json | --csv]            the camera catalogue (default: a tree)\n"
    "  preview CAMERA [--window N] [--seconds S]\n"
    "                                        live view in window N (default 1) for S seconds\n"
    "  ptz CAMERA MOVE [--action A] [--speed S]\n"
    "                                        one PTZ command; MOVE is a number or one of\n"
    "                                        stop zoom-in zoom-out tilt-up tilt-down pan-left pan-right\n"
    "  session [--camera CAMERA] [--window N] [--seconds S] [--move MOVE] [--speed S]\n"
    "                                        init, login, catalogue, live view, PTZ, stop, logout;\n"
    "                                        without --camera on the first online camera, whose\n"
    "                                        refusal of PTZ (it may have none) fails no step\n"
    "  trace-summary FILE                    what a trace holds, in short (needs no VMS)\n"
    "  webapi-key HOST:PORT                  the certificate an HTTPS web API shows (subject, issuer,\n"
    "                                        host names, validity), its key's pin for\n"
    "                                        VESTRA_WEBAPI_PINNED_KEYS, and whether VESTRA_WEBAPI_CA_FILE\n"
    "                                        (else the system's store) trusts it; TLS handshakes only,\n"
    "                                        no request, key or token sent (needs no login)\n"
    "options:\n"
    "  --host ADDRESS    the VMS (default 127.0.0.1)\n"
    "  --port PORT       the VMS's port (required)\n"
    "  --user NAME       the VMS user (default operator)\n"
    "  --access-token KEY\n"
    "                    the site's own application key for the web API, sent in the\n"
    "                    login (szAccessToken); its secret is read from VESTRA_LOGIN_SECRET,\n"
    "                    or asked for on the terminal\n"
    "  --plugin PATH     the plug-in (default: the one installed with this program,\n"
    "                    or the build tree's)\n"
    "  --sdk PATH        the SDK library (default: the simulated SDK installed with this\n"
    "                    program, or the build tree's)\n"
    "  --trace FILE      the plug-in appends its trace of this run to FILE (as VESTRA_TRACE)\n"
    "The password is read from VESTRA_PASSWORD, or asked for on the terminal.\n"
    "catalogue says on standard error how many cameras have no id (0), and with --trace how many\n"
    "exchanges the web API served per camera.\n"
    "Exit status: 0 done, 1 an operation failed, 2 usage, 3 the plug-in or SDK does not load,\n"
    "4 the VMS cannot be reached, 5 login refused, 6 the web API refused the plug-in itself\n"
    "(its key, secret or clock) in catalogue, 130 interrupted.\n";

// Every value main returns is one of these, and the process exits with it. 130 follows the shell's
// convention of 128 plus the signal number, here SIGINT's 2.
enum Exit {
  kDone = 0,
  kFailed = 1,
  kBadUsage = 2,
  kNoPlugin = 3,
  kUnreachable = 4,
  kRefused = 5,
  kKeysRefused = 6,
  kInterrupted = 130
};

// Written only by OnSignal. Polled by Wait, SessionSteps and main, so an interrupt ends waits
// early and turns the final status into kInterrupted after logout.
volatile sig_atomic_t g_interrupted = 0;

// Does nothing but set the flag, which is all a signal handler may safely do with a volatile
// sig_atomic_t.
void OnSignal(int) { g_interrupted = 1; }

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change to the wall clock during a run does not distort the timings
// printed.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sleeps for seconds, or less when interrupted.
void Wait(double seconds) {
  // The double is converted to the clock's own ticks. With 0 seconds the loop never sleeps, and
  // otherwise an interrupt is noticed within about 20 ms.
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  while (!g_interrupted && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Filled by ParseOptions. A port of -1 means no --port was given, which ParseOptions refuses.
struct Options {
  std::string host = "127.0.0.1";
  int port = -1;
  std::string user = "operator";
  std::string accessToken;
  std::string plugin;
  std::string sdk;
  std::string trace;
  std::vector<std::string> positional;
  // Holds only the names in kCommandOptions, checked later by each command. A repeated option
  // keeps its last value, and a command ignores those it does not use.
  std::map<std::string, std::string> values;  // command options
  bool json = false;
  bool csv = false;
};

// A library beside this program: where an install puts it relative to the
// program, else where the build tree has it.
std::string Beside(const std::string& programDir, const char* installed, const char* built) {
  // Only the installed path is tested for existence. The build tree's path is returned unchecked,
  // and Load reports it if it is absent.
  const std::string path = programDir + "/" + installed;
  return vestra_platform::PathExists(path) ? path : programDir + "/" + built;
}

// The whole text must be a base-10 number within [low, high]. errno is cleared first so that
// strtol's ERANGE on overflow is seen. The empty check is needed because strtol on "" leaves end
// at the terminating '\0'. For example "8x" fails on *end, "70000" fails the port's bound, and "
// 8" or "+8" pass, since strtol skips leading white space and takes a sign.
bool ParseNumber(const std::string& text, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// Any argument starting with "--", other than --json and --csv, takes the next argument as its
// value, even if that also starts with "--". Other arguments are positional, so options may come
// before, after or between the command's words.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  static const char* const kCommandOptions[] = {"--window", "--seconds", "--action", "--speed",
                                                "--camera", "--move"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // These two are the only options without a value. If both are given, Catalogue lets --json
    // win.
    if (arg == "--json" || arg == "--csv") {
      (arg == "--json" ? options->json : options->csv) = true;
      continue;
    }
    // rfind at position 0 is a prefix test. A single-dash word such as "-x" therefore counts as
    // positional, and main later rejects it as an unknown command.
    if (arg.rfind("--", 0) != 0) {
      options->positional.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) {
      *error = arg + " needs a value";
      return false;
    }
    // The increment consumes the value, so the loop resumes at the argument after it.
    const std::string value = argv[++i];
    long number = 0;
    if (arg == "--host") {
      options->host = value;
    } else if (arg == "--port") {
      if (!ParseNumber(value, 1, 65535, &number)) {
        *error = "--port needs a number from 1 to 65535";
        return false;
      }
      options->port = static_cast<int>(number);
    } else if (arg == "--user") {
      options->user = value;
    } else if (arg == "--access-token") {
      options->accessToken = value;
    } else if (arg == "--plugin") {
      options->plugin = value;
    } else if (arg == "--sdk") {
      options->sdk = value;
    } else if (arg == "--trace") {
      options->trace = value;
    } else if (std::find(std::begin(kCommandOptions), std::end(kCommandOptions), arg) !=
               std::end(kCommandOptions)) {
      // Only the text is stored here. Its range is checked by NumberOption or ParseMove in the
      // command that uses it.
      options->values[arg] = value;
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  // positional[0] is the command, and main and the commands read it without another size check.
  if (options->positional.empty()) {
    *error = "no command";
    return false;
  }
  // Every command that reaches ParseOptions needs the VMS. trace-summary and webapi-key are
  // dispatched in main before this point, so they never require --port.
  if (options->port < 0) {
    *error = "--port is required";
    return false;
  }
  return true;
}

// A command option as a number in [low, high], or fallback when absent.
bool NumberOption(const Options& options, const char* name, long low, long high, long fallback,
                  long* out, std::string* error) {
  // An absent option yields the fallback without any range check. A present one must parse within
  // [low, high].
  const auto found = options.values.find(name);
  if (found == options.values.end()) {
    *out = fallback;
    return true;
  }
  if (ParseNumber(found->second, low, high, out)) return true;
  *error = std::string(name) + " needs a number from " + std::to_string(low) + " to " + std::to_string(high);
  return false;
}

// PTZ command codes of the simulated SDK; the plug-in passes codes through.
bool ParseMove(const std::string& text, long* code) {
  // Each name maps to a fixed code. Any other text must be a whole number in the int32 range, so
  // "23" and "pan-left" send the same code.
  static const std::map<std::string, long> kMoves = {
      {"stop", 1},     {"zoom-in", 11},   {"zoom-out", 12}, {"tilt-up", 21},
      {"tilt-down", 22}, {"pan-left", 23}, {"pan-right", 24}};
  const auto found = kMoves.find(text);
  if (found != kMoves.end()) {
    *code = found->second;
    return true;
  }
  return ParseNumber(text, INT32_MIN, INT32_MAX, code);
}

// Whether something accepts TCP connections at host:port within two seconds.
bool Reachable(const std::string& host, int port, std::string* error) {
  // Times out after 2000 ms. The socket is closed at once: this only proves something is
  // listening, before the user is asked for a password.
  const int socket = vestra_platform::Connect(host, port, 2000, error);
  if (socket == vestra_platform::kNoSocket) return false;
  vestra_platform::Close(socket);
  return true;
}

// The password from VESTRA_PASSWORD, or typed on the terminal without echo.
bool ReadPassword(const Options& options, std::string* password) {
  // The environment variable is taken whenever it is set, and the terminal is not consulted.
  if (const char* env = std::getenv("VESTRA_PASSWORD"); env != nullptr) {
    *password = env;
    return true;
  }
  const std::string prompt = "Password for " + options.user + "@" + options.host + ": ";
  // The prompt names user and host so the user can tell which account is asked for. It fails when
  // there is no terminal to read from.
  return vestra_platform::ReadHiddenLine(prompt, password);
}

// Cameras the web API gave no id (0).
int WithoutId(const ORVANTA::VECTOR_DeviceCamera_V20& cameras) {
  // Counts cameras whose ichannelid is 0. For example, three cameras with ids 5, 0 and 0 give 2.
  int count = 0;
  for (const auto& camera : cameras.vecdevicecamera()) count += camera.ichannelid() == 0 ? 1 : 0;
  return count;
}

// Whether a failed catalogue's message says the web API refused the plug-in
// itself (its keys or its clock), not one camera.
bool KeysRefused(const std::string& error) { return error.rfind(vestra::kClientRefusedMessage, 0) == 0; }

// The login's secret from VESTRA_LOGIN_SECRET, or typed on the terminal
// without echo.
bool ReadLoginSecret(std::string* secret) {
  // Same order as ReadPassword: the variable first, then a prompt without echo.
  if (const char* env = std::getenv("VESTRA_LOGIN_SECRET"); env != nullptr) {
    *secret = env;
    return true;
  }
  return vestra_platform::ReadHiddenLine("Secret for the access token: ", secret);
}

// Reads the catalogue; on a terminal shows that it is working and, at the
// end, how many cameras in how long, and how many have no id.
bool ReadCatalogue(vestra_host::PluginHost& host, ORVANTA::VECTOR_DeviceCamera_V20* cameras,
                   double* seconds, std::string* error) {
  // The spinner and final line go only to a terminal, so redirected stderr gets no carriage
  // returns or escape codes.
  const bool terminal = vestra_platform::StderrIsTerminal();
  const Clock::time_point start = Clock::now();
  // Shared with the spinner thread, which polls it every 100 ms.
  std::atomic<bool> done{false};
  std::thread spinner;
  if (terminal) {
    spinner = std::thread([&] {
      // Four frames, chosen with i % 4, so the spinner cycles.
      static const char kSpin[] = "|/-\\";
      for (int i = 0; !done; ++i) {
        // The leading \r rewrites the same terminal line each time instead of adding new ones.
        std::fprintf(stderr, "\rreading the catalogue %c %.1f s", kSpin[i % 4], SecondsSince(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // \033[K erases to the end of the line, so the spinner leaves nothing behind.
      std::fprintf(stderr, "\r\033[K");
    });
  }
  // Blocks until the plug-in finishes reading the catalogue; the spinner runs meanwhile.
  const bool ok = host.Catalogue(cameras, error);
  *seconds = SecondsSince(start);
  // Set before the join. Reversing the order would leave join waiting on a loop that never ends.
  done = true;
  if (spinner.joinable()) spinner.join();
  // Printed only on success, since cameras is not a complete catalogue after a failure.
  if (terminal && ok) {
    std::fprintf(stderr, "%d cameras in %.2f s, %d without an id\n", cameras->vecdevicecamera_size(), *seconds,
                 WithoutId(*cameras));
  }
  return ok;
}

// Waits up to two seconds until window shows a frame. The plug-in learns a live
// view's play handle from its first frame and cannot stop it before.
void WaitForFirstFrame(const vestra_host::PluginHost& host, long window) {
  // Frame count and play flag as WindowStatus reports them. playing is read but not used here.
  uint64_t frames = 0;
  int32_t playing = 0;
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(2);
  // Stops on the first frame, after two seconds, or at once when WindowStatus fails, as it does
  // with an SDK that does not show its windows.
  while (host.WindowStatus(window, &frames, &playing) && frames == 0 && Clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Stops the live view in window and tells whether the window went still:
// no live view draws there and no frame arrives after the stop.
std::string StopAndCheck(vestra_host::PluginHost& host, long window, bool* stopped) {
  // The stop is sent before anything is checked. Without WindowStatus, the stop cannot be verified
  // and is counted as done.
  host.StopPreview(window);
  uint64_t before = 0, after = 0;
  int32_t playing = 0;
  if (!host.WindowStatus(window, &before, &playing)) {
    *stopped = true;
    return "sent (this SDK does not show its windows)";
  }
  // The 300 ms pause lets any frame still in flight arrive. A frame counted after the stop, or a
  // window still playing, reports failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  host.WindowStatus(window, &after, &playing);
  *stopped = playing == 0 && after == before;
  return *stopped ? "no frame after the stop" : "the window is still drawing";
}

// One step of a session: its outcome is "ok", "FAILED", or a word for what
// went otherwise without failing the session.
void Step(int number, const std::string& what, const char* outcome, const std::string& detail) {
  // Fixed-width columns keep the steps aligned. The flush makes each step appear as it happens,
  // even when stdout is a pipe.
  std::printf("[%d] %-48s %-6s %s\n", number, what.c_str(), outcome, detail.c_str());
  std::fflush(stdout);
}

// Maps a bool to "ok" or "FAILED". A string literal such as "refused" selects the const char*
// overload instead, which shows the outcome without failing.
void Step(int number, const std::string& what, bool ok, const std::string& detail) {
  Step(number, what, ok ? "ok" : "FAILED", detail);
}

// Wall-clock milliseconds since the epoch, the same unit and clock the trace writes as ts_ms.
int64_t MillisecondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns kDone, kFailed or kKeysRefused. The exchange count from the trace is printed even when
// the read fails.
int Catalogue(vestra_host::PluginHost& host, const Options& options) {
  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  std::string error;
  double seconds = 0;
  // Taken before the read, so the trace lines this run appends come after this moment.
  const int64_t started = MillisecondsSinceEpoch();
  const bool read = ReadCatalogue(host, &cameras, &seconds, &error);
  // The trace's catalogue line says how many exchanges the web API served.
  if (!options.trace.empty()) {
    // Opened after the read, once the plug-in has appended this catalogue's lines to the file.
    std::ifstream trace(options.trace, std::ios::binary);
    const std::string exchanges = vestra_host::LastCatalogueExchanges(trace, started);
    if (!exchanges.empty()) std::fprintf(stderr, "vestra-host: %s\n", exchanges.c_str());
  }
  if (!read) {
    std::fprintf(stderr, "vestra-host: the plug-in could not read the catalogue%s%s\n",
                 error.empty() ? "" : ": ", error.c_str());
    // Only an error starting with vestra::kClientRefusedMessage gives exit 6. Any other failure
    // gives 1.
    return KeysRefused(error) ? kKeysRefused : kFailed;
  }
  // On a terminal the count came with the time; elsewhere it is said when
  // there is something to say.
  if (!vestra_platform::StderrIsTerminal() && WithoutId(cameras) > 0) {
    // On a terminal ReadCatalogue has already printed this count, so it appears here only for
    // non-terminal stderr and only when above 0.
    std::fprintf(stderr, "vestra-host: %d of %d cameras without an id\n", WithoutId(cameras),
                 cameras.vecdevicecamera_size());
  }
  // --json is checked first, so it wins over --csv. With neither flag the catalogue is printed as
  // a tree.
  const std::string text = options.json  ? vestra_host::CatalogueJson(cameras)
                           : options.csv ? vestra_host::CatalogueCsv(cameras)
                                         : vestra_host::CatalogueTree(cameras);
  // Writes exactly text.size() bytes.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kDone;
}

// positional must be exactly {"preview", CAMERA}. The window defaults to 1 and the duration to 3
// seconds, from 0 to 3600.
int Preview(vestra_host::PluginHost& host, const Options& options) {
  long window = 0, seconds = 0;
  std::string error;
  if (options.positional.size() != 2 ||
      !NumberOption(options, "--window", INT32_MIN, INT32_MAX, 1, &window, &error) ||
      !NumberOption(options, "--seconds", 0, 3600, 3, &seconds, &error)) {
    // error is empty only when the positional count was wrong, because the || short-circuits
    // before NumberOption runs.
    std::fprintf(stderr, "vestra-host: %s\n%s", error.empty() ? "preview needs a CAMERA" : error.c_str(), kUsage);
    return kBadUsage;
  }
  const std::string& camera = options.positional[1];
  if (!host.StartPreview(camera, window)) {
    std::fprintf(stderr, "vestra-host: live view of %s refused\n", camera.c_str());
    return kFailed;
  }
  // Started after StartPreview succeeds, so the rate printed counts from the live view's start.
  const Clock::time_point start = Clock::now();
  std::printf("live view of %s in window %ld\n", camera.c_str(), window);
  std::fflush(stdout);
  Wait(static_cast<double>(seconds));
  // Even with --seconds 0 this still waits up to two seconds for a frame, since the plug-in cannot
  // stop a live view before its first frame.
  WaitForFirstFrame(host, window);
  uint64_t frames = 0;
  int32_t playing = 0;
  // The frame count is printed only when the SDK reports its windows.
  if (host.WindowStatus(window, &frames, &playing))
    std::printf("%llu frames in %.1f s\n", static_cast<unsigned long long>(frames), SecondsSince(start));
  bool stopped = false;
  std::printf("stopped: %s\n", StopAndCheck(host, window, &stopped).c_str());
  // Success requires a verified stop, or an SDK whose windows cannot be checked.
  return stopped ? kDone : kFailed;
}

// positional must be exactly {"ptz", CAMERA, MOVE}. action defaults to 0 and speed to 4.
int Ptz(vestra_host::PluginHost& host, const Options& options) {
  long move = 0, action = 0, speed = 0;
  std::string error;
  if (options.positional.size() != 3 || !ParseMove(options.positional[2], &move) ||
      !NumberOption(options, "--action", INT32_MIN, INT32_MAX, 0, &action, &error) ||
      !NumberOption(options, "--speed", INT32_MIN, INT32_MAX, 4, &speed, &error)) {
    // An empty error means the positional count or MOVE was wrong, since ParseMove sets no error.
    std::fprintf(stderr, "vestra-host: %s\n%s", error.empty() ? "ptz needs a CAMERA and a MOVE" : error.c_str(), kUsage);
    return kBadUsage;
  }
  // ParseMove and NumberOption keep every value within int32, so these casts do not change any
  // value.
  const bool ok = host.Ptz(options.positional[1], static_cast<int32_t>(move), static_cast<int32_t>(action),
                           static_cast<int32_t>(speed));
  std::printf("ptz %s %s: %s\n", options.positional[1].c_str(), options.positional[2].c_str(),
              ok ? "accepted" : "refused");
  return ok ? kDone : kFailed;
}

// Everything after login; returns whether every step succeeded.
bool SessionSteps(vestra_host::PluginHost& host, const Options& options, int* step) {
  // Defaults here: window 1, 2 seconds (not preview's 3), speed 4, move pan-right. *step continues
  // the numbering main began with init and login.
  long window = 0, seconds = 0, move = 0, speed = 0;
  std::string error;
  // auto deduces std::string here, because the ternary's operands are a std::string and a string
  // literal.
  const auto moveName = options.values.count("--move") ? options.values.at("--move") : "pan-right";
  if (!NumberOption(options, "--window", INT32_MIN, INT32_MAX, 1, &window, &error) ||
      !NumberOption(options, "--seconds", 0, 3600, 2, &seconds, &error) ||
      !NumberOption(options, "--speed", INT32_MIN, INT32_MAX, 4, &speed, &error) ||
      !ParseMove(moveName, &move)) {
    // An empty error means only the move was rejected, since ParseMove sets no error.
    std::fprintf(stderr, "vestra-host: %s\n", error.empty() ? "unknown --move" : error.c_str());
    return false;
  }

  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  double took = 0;
  // A failed catalogue is reported but does not end the session. It only makes the final result
  // false through all.
  const bool listed = ReadCatalogue(host, &cameras, &took, &error);
  char detail[128];
  // snprintf truncates at 128 bytes. The text is used only when listed is true, and error is shown
  // otherwise.
  std::snprintf(detail, sizeof detail, "%d cameras in %.2f s, %d without an id", cameras.vecdevicecamera_size(),
                took, WithoutId(cameras));
  Step((*step)++, "catalogue", listed, listed ? detail : error);
  if (listed) std::fputs(vestra_host::CatalogueTree(cameras).c_str(), stdout);
  // Checked after the catalogue, which may have run long. Returning false skips the live view, and
  // main still logs out.
  if (g_interrupted) return false;

  const bool named = options.values.count("--camera") > 0;
  std::string camera = named ? options.values.at("--camera") : "";
  // Runs only without --camera. It takes the szchannelindex of the first camera whose istate is 1.
  for (int i = 0; camera.empty() && i < cameras.vecdevicecamera_size(); ++i)
    if (cameras.vecdevicecamera(i).istate() == 1) camera = cameras.vecdevicecamera(i).szchannelindex();
  // With no camera, no live view or PTZ is tried. The session fails, and main still logs out.
  if (camera.empty()) {
    Step((*step)++, "live view", false, "no camera to show");
    return false;
  }

  const std::string where = camera + " in window " + std::to_string(window);
  const bool started = host.StartPreview(camera, window);
  Step((*step)++, "start live view of " + where, started, started ? "" : "refused");
  // Starts false if either the catalogue or the live view failed. Each later step can only keep it
  // or clear it.
  bool all = listed && started;
  // The frame rate printed later counts from here.
  const Clock::time_point start = Clock::now();

  // The catalogue does not say which cameras have PTZ: a camera the session
  // picked may refuse it rightly, which is shown but fails nothing. A camera
  // the user named must take the command.
  const bool moved = host.Ptz(camera, static_cast<int32_t>(move), 0, static_cast<int32_t>(speed));
  // Computed whether or not the move succeeded, and used as the step's label.
  const std::string ptz = "ptz " + camera + " " + moveName + " speed " + std::to_string(speed);
  // Moved gives "ok". Refused on a named camera gives "FAILED". Refused on a picked camera gives
  // the non-failing "refused".
  if (moved || named) {
    Step((*step)++, ptz, moved, moved ? "" : "refused");
  } else {
    Step((*step)++, ptz, "refused",
         "not counted: the camera may have no PTZ; name one that has with --camera");
  }
  // Only a named camera's refusal clears all.
  all = all && (moved || !named);

  // PTZ was tried even if the live view was refused. Frames and the stop are checked only for a
  // live view that started.
  if (started) {
    Wait(static_cast<double>(seconds));
    WaitForFirstFrame(host, window);
    uint64_t frames = 0;
    int32_t playing = 0;
    if (host.WindowStatus(window, &frames, &playing)) {
      std::snprintf(detail, sizeof detail, "%llu frames in %.1f s", static_cast<unsigned long long>(frames),
                    SecondsSince(start));
      // Zero frames after the wait fails this step. The step is absent when the SDK does not
      // report its windows.
      Step((*step)++, "frames drawn in window " + std::to_string(window), frames > 0, detail);
      all = all && frames > 0;
    }
    bool stopped = false;
    const std::string result = StopAndCheck(host, window, &stopped);
    Step((*step)++, "stop live view in window " + std::to_string(window), stopped, result);
    all = all && stopped;
  }
  // An interrupt during the wait fails the session even if every step passed.
  return all && !g_interrupted;
}

// vestra-host trace-summary FILE
int TraceSummaryCommand(int argc, char** argv) {
  // Expects exactly program, command and FILE. It runs before ParseOptions, so it takes no options
  // and needs no --port.
  if (argc != 3) {
    std::fprintf(stderr, "vestra-host: trace-summary needs a FILE\n%s", kUsage);
    return kBadUsage;
  }
  std::ifstream trace(argv[2], std::ios::binary);
  if (!trace) {
    std::fprintf(stderr, "vestra-host: cannot read %s: %s\n", argv[2], std::strerror(errno));
    return kFailed;
  }
  std::fputs(vestra_host::TraceSummary(trace).c_str(), stdout);
  return kDone;
}

// vestra-host webapi-key HOST:PORT
int WebApiKeyCommand(int argc, char** argv) {
  // Dispatched before ParseOptions, so it needs no --port, password or plug-in.
  if (argc != 3 || !vestra_host::IsHostAndPort(argv[2])) {
    std::fprintf(stderr, "vestra-host: webapi-key needs HOST:PORT (an IPv6 address in brackets)\n%s", kUsage);
    return kBadUsage;
  }
  std::string report;
  if (!vestra_host::WebApiKeyReport(argv[2], &report)) {
    std::fprintf(stderr, "vestra-host: %s", report.c_str());
    // A failed handshake exits 4, like an unreachable VMS. report then carries the cause, and its
    // own line end, to stderr.
    return kUnreachable;
  }
  std::fputs(report.c_str(), stdout);
  return kDone;
}

}  // namespace

// The order matters: commands that need no VMS come first, then options, libraries, the trace
// variable, the signal handler, load, reachability, credentials, init, login, the command, and
// logout.
int main(int argc, char** argv) {
  Options options;
  std::string error;
  // Recognised only as the sole argument. Anywhere else, --help is parsed as an option wanting a
  // value.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return kDone;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    // VESTRA_VERSION must expand to a string literal for this compile-time concatenation.
    std::puts("vestra-host " VESTRA_VERSION);
    return kDone;
  }
  // Matched only as the first argument. "vestra-host --port 1 trace-summary x" goes through
  // ParseOptions instead and fails as an unknown command.
  if (argc >= 2 && std::strcmp(argv[1], "trace-summary") == 0) return TraceSummaryCommand(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "webapi-key") == 0) return WebApiKeyCommand(argc, argv);
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "vestra-host: %s\n%s", error.c_str(), kUsage);
    return kBadUsage;
  }
  // ParseOptions has already ensured positional is not empty.
  const std::string command = options.positional[0];
  if (command != "catalogue" && command != "preview" && command != "ptz" && command != "session") {
    std::fprintf(stderr, "vestra-host: unknown command %s\n%s", command.c_str(), kUsage);
    return kBadUsage;
  }
  const std::string dir = vestra_host::ProgramDirectory();
  // Only defaults are resolved here. Paths given by --sdk or --plugin are used exactly as typed.
  if (options.sdk.empty()) options.sdk = Beside(dir, VESTRA_INSTALLED_SDK, VESTRA_BUILT_SDK);
  if (options.plugin.empty()) options.plugin = Beside(dir, VESTRA_INSTALLED_PLUGIN, VESTRA_BUILT_PLUGIN);
  // Set before the plug-in loads: it reads the variable once.
  if (!options.trace.empty()) {
    // The plug-in turns a trace it cannot write off without a word; this says
    // so before the run.
    if (!vestra_platform::CanAppendTo(options.trace, &error)) {
      // An unwritable trace path counts as a usage error (2), and nothing is loaded.
      std::fprintf(stderr, "vestra-host: cannot write the trace %s: %s\n", options.trace.c_str(),
                   error.c_str());
      return kBadUsage;
    }
    // This makes the trace file this process's environment variable VESTRA_TRACE.
    vestra_platform::SetEnvironment("VESTRA_TRACE", options.trace);
  }

  // Installed before loading and prompting, so Ctrl-C during the password prompt sets the flag
  // checked at 587.
  vestra_platform::OnInterrupt(OnSignal);

  vestra_host::PluginHost host;
  // Exit 3 covers both the SDK and the plug-in failing to load.
  if (!host.Load(options.sdk, options.plugin, &error)) {
    std::fprintf(stderr, "vestra-host: %s\n", error.c_str());
    return kNoPlugin;
  }
  const bool session = command == "session";
  // Joined only for messages and the login step's label; the calls take host and port separately.
  const std::string server = options.host + ":" + std::to_string(options.port);
  // Checked before the password is asked, so an unreachable VMS never prompts.
  if (!Reachable(options.host, options.port, &error)) {
    std::fprintf(stderr, "vestra-host: cannot reach the VMS at %s: %s\n", server.c_str(), error.c_str());
    return kUnreachable;
  }
  std::string password;
  // Fails with no variable set and no terminal to prompt on.
  if (!ReadPassword(options, &password)) {
    std::fprintf(stderr, "vestra-host: no password: set VESTRA_PASSWORD or run on a terminal\n");
    return kBadUsage;
  }
  std::string secret;
  // A secret is asked for only with --access-token. Otherwise secret stays empty for Login.
  if (!options.accessToken.empty() && !ReadLoginSecret(&secret)) {
    // The typed password is overwritten with NULs before any early return, as at 587 and 601.
    password.assign(password.size(), '\0');
    std::fprintf(stderr, "vestra-host: no secret for the access token: set VESTRA_LOGIN_SECRET or run on a terminal\n");
    return kBadUsage;
  }
  // A signal ends the prompt's read early: what was typed is no password.
  if (g_interrupted) {
    // An interrupted prompt may have returned partial input, so both buffers are wiped and nothing
    // is sent.
    password.assign(password.size(), '\0');
    secret.assign(secret.size(), '\0');
    return kInterrupted;
  }

  // Steps are numbered from 1, and only session prints them.
  int step = 1;
  const bool initialised = host.Init();
  if (session) Step(step++, "init", initialised, "");
  if (!initialised) {
    std::fprintf(stderr, "vestra-host: the SDK did not start\n");
    // Returns before Login, so no logout is owed.
    return kFailed;
  }
  // The password and secret are passed once, then wiped on the next lines whatever Login returned.
  const bool loggedIn =
      host.Login(options.host, options.port, options.user, password, options.accessToken, secret);
  password.assign(password.size(), '\0');
  secret.assign(secret.size(), '\0');
  if (session) Step(step++, "login " + options.user + "@" + server, loggedIn, loggedIn ? "" : "refused");
  if (!loggedIn) {
    std::fprintf(stderr, "vestra-host: login refused for %s at %s\n", options.user.c_str(), server.c_str());
    // Exit 5. No command runs and no logout is sent.
    return kRefused;
  }

  // Each command returns one of the Exit values. SessionSteps only reports all or nothing, so it
  // maps to kDone or kFailed.
  int status = kDone;
  if (session) status = SessionSteps(host, options, &step) ? kDone : kFailed;
  else if (command == "catalogue") status = Catalogue(host, options);
  else if (command == "preview") status = Preview(host, options);
  else status = Ptz(host, options);

  // Logout runs after every command, including failed or interrupted ones.
  const bool loggedOut = host.Logout();
  if (session) Step(step++, "logout", loggedOut, "");
  // A failed logout turns success into kFailed but keeps a more specific earlier status, such as
  // 6.
  if (!loggedOut && status == kDone) status = kFailed;
  // An interrupt overrides every other status, even a success.
  return g_interrupted ? kInterrupted : status;
}
