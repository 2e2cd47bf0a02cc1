// vestra-vms-sim: one simulated VMS on one loopback address and port.
//
//   vestra-vms-sim [--site FILE | --generate CAMERAS [--seed N]] [--listen ADDRESS]
//                  [--port PORT] [--frame-rate FPS] [--log quiet|requests]
//                  [--single-code-lookups] [--tls-cert FILE --tls-key FILE [--tls-port PORT]]
//                  [--lookup-delay-ms MS]
//
// The users' password comes from VESTRA_SIM_PASSWORD; the web API's key and
// secret from VESTRA_WEBAPI_APPKEY and VESTRA_WEBAPI_SECRET. It prints one line
// "listening on http://ADDRESS:PORT ..." (with "and https://ADDRESS:PORT" when
// it serves HTTPS too) when ready and serves until SIGINT or SIGTERM. POST
// /sim/v1/counters tells the requests it has served, for benches.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/Server.h"

namespace {

// Printed on stdout for --help, and on stderr after a bad argument.
const char kUsage[] =
    "usage: vestra-vms-sim [--site FILE | --generate CAMERAS [--seed N]] [--listen ADDRESS]\n"
    "                      [--port PORT] [--frame-rate FPS] [--log quiet|requests]\n"
    "                      [--single-code-lookups] [--tls-cert FILE --tls-key FILE [--tls-port PORT]]\n"
    "                      [--lookup-delay-ms MS]\n"
    "  --site FILE        the site to serve (default: the example campus)\n"
    "  --generate N       a generated site of N cameras instead (same seed, same site)\n"
    "  --seed N           the generated site's seed (default 1)\n"
    "  --listen ADDRESS   IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
    "  --port PORT        port to listen on; 0 picks a free one (default 0)\n"
    "  --frame-rate FPS   frames per second the SDK draws in a live view, 1 to 120 (default 25)\n"
    "  --log quiet|requests\n"
    "                     one line per request on stderr, or none (default quiet)\n"
    "  --single-code-lookups\n"
    "                     the web API reads sysCodes as one code, commas and all, as a web API\n"
    "                     without lists does (default: codes separated by commas, up to 1000)\n"
    "  --tls-cert FILE    serve HTTPS too, on a port of its own, with this PEM certificate (chain)\n"
    "  --tls-key FILE     and this PEM private key; the SDK's port stays plain HTTP\n"
    "  --tls-port PORT    the HTTPS port; 0 picks a free one (default 0)\n"
    "  --lookup-delay-ms MS\n"
    "                     answer each web-API lookup MS later, 0 to 1000, as across a network\n"
    "                     (default 0; above 0 each connection has a thread of its own)\n"
    "environment: VESTRA_SIM_PASSWORD (required) is the password of every user of the site;\n"
    "             VESTRA_WEBAPI_APPKEY, VESTRA_WEBAPI_SECRET set the web API's key and secret\n"
    "counters: a POST of {} to /sim/v1/counters answers the requests served since the start, in\n"
    "          JSON: lookups (of the web API, refused ones included), lookupsRefused, codesAsked\n"
    "          (the codes the answered lookups listed) and sdkRequests (the simulated SDK's).\n";

// An unset variable and one set to "" both give the fallback, so an unset VESTRA_SIM_PASSWORD
// yields "".
std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The example campus: installed relative to this program, else the source
// tree's.
std::string ExampleSite() {
  char self[4096];
  // readlink does not add a terminating zero; n gives the length instead. n ≤ 0 means the link
  // could not be read.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<size_t>(n));
    // Keeps the directory up to and including its last '/', for example "/opt/vestra/bin/", then
    // appends VESTRA_SIM_INSTALLED_SITE. Without a '/', rfind gives npos and npos + 1 wraps to 0,
    // leaving the relative path alone.
    path = path.substr(0, path.rfind('/') + 1) + VESTRA_SIM_INSTALLED_SITE;
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  // Used when readlink fails or the installed file cannot be read.
  return VESTRA_SIM_EXAMPLE_SITE;
}

// Reads the whole file as bytes. The result is false when the file cannot be opened or is empty.
bool ReadFile(const char* path, std::string* text) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream read;
  read << file.rdbuf();
  *text = read.str();
  return file.good() && !text->empty();
}

// The whole text must be one base-10 number in [low, high]: "", "12x" and numbers outside long are
// refused. *out stays untouched on failure; for example, "70000" fails for a port, whose high is
// 65535.
bool ParseInt(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sitePath = ExampleSite();
  // generate 0 means a site file is loaded; port 0 and tlsPort 0 let the server pick free ports.
  long generate = 0, seed = 1, port = 0, frameRate = 25, tlsPort = 0, lookupDelay = 0;
  vestra_sim::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // ok starts as "a next argument exists", so every option that takes a value fails when it
    // comes last. The two options without a value are handled first, and --single-code-lookups
    // skips the ++i below.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = value != nullptr;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--single-code-lookups") {
      options.singleCodeLookups = true;
      continue;
    } else if (arg == "--site" && ok) {
      sitePath = value;
    } else if (arg == "--generate" && ok) {
      ok = ParseInt(value, 1, 1000000, &generate);
    } else if (arg == "--seed" && ok) {
      ok = ParseInt(value, 0, UINT32_MAX, &seed);
    } else if (arg == "--listen" && ok) {
      options.address = value;
    } else if (arg == "--port" && ok) {
      ok = ParseInt(value, 0, 65535, &port);
    } else if (arg == "--lookup-delay-ms" && ok) {
      ok = ParseInt(value, 0, 1000, &lookupDelay);
    } else if (arg == "--tls-port" && ok) {
      ok = ParseInt(value, 0, 65535, &tlsPort);
    } else if ((arg == "--tls-cert" || arg == "--tls-key") && ok) {
      // A certificate or key that cannot be read, or is empty, ends the program at once with 1,
      // not the usage error 2.
      if (!ReadFile(value, arg == "--tls-cert" ? &options.tlsCertificate : &options.tlsKey)) {
        std::fprintf(stderr, "vestra-vms-sim: cannot read %s\n", value);
        return 1;
      }
    } else if (arg == "--frame-rate" && ok) {
      ok = ParseInt(value, 1, 120, &frameRate);
    } else if (arg == "--log" && ok && (std::strcmp(value, "quiet") == 0 || std::strcmp(value, "requests") == 0)) {
      options.logRequests = std::strcmp(value, "requests") == 0;
    } else {
      ok = false;
    }
    // Exit status 2 means the command line was wrong; 1 means a file, the site or the server
    // failed.
    if (!ok) {
      std::fprintf(stderr, "vestra-vms-sim: bad argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    // Skips the value just consumed.
    ++i;
  }

  vestra_sim::Site site;
  std::string error;
  const auto loadStart = std::chrono::steady_clock::now();
  // --generate wins over --site, whatever their order, so sitePath goes unused then.
  if (generate > 0) {
    site = vestra_sim::Site::Generate(static_cast<int>(generate), static_cast<uint32_t>(seed));
  } else if (!vestra_sim::Site::Load(sitePath, &site, &error)) {
    std::fprintf(stderr, "vestra-vms-sim: %s\n", error.c_str());
    return 1;
  }
  // The time to load or generate the site, reported in the ready line.
  const auto loadMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - loadStart)
                          .count();

  options.port = static_cast<int>(port);
  options.tlsPort = static_cast<int>(tlsPort);
  options.lookupDelayMs = static_cast<int>(lookupDelay);
  options.frameRate = static_cast<int>(frameRate);
  options.password = Env("VESTRA_SIM_PASSWORD", "");
  // The key and secret fall back to built-in defaults when their variables are unset or empty; the
  // password has no default beyond "".
  options.appKey = Env("VESTRA_WEBAPI_APPKEY", "3f9c1e7b");
  options.appSecret = Env("VESTRA_WEBAPI_SECRET", "6bd0d765e1b7bd832528fa6837ed9da8");

  // Block the stop signals before the server thread starts, so that only
  // sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads created after this inherit the mask, and the server's threads come from Start below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Copied before the site is moved into the server, so the ready line can still report it.
  const std::string siteName = site.name;
  const size_t units = site.controlUnits.size(), regions = site.regions.size(),
               cameras = site.cameras.size();
  vestra_sim::Server server(std::move(site), options);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "vestra-vms-sim: %s\n", error.c_str());
    return 1;
  }
  const std::string https =
      server.tlsPort() == 0 ? "" : " and https://" + vestra_sim::HostAndPort(options.address, server.tlsPort());
  // Ports come from the server, not from options, so a requested 0 prints the port actually
  // chosen. The flush lets a parent reading a pipe see the line at once.
  std::printf("vestra-vms-sim: listening on http://%s%s (site \"%s\": %zu control units, %zu regions, "
              "%zu cameras, ready in %lld ms)\n",
              vestra_sim::HostAndPort(options.address, server.port()).c_str(), https.c_str(), siteName.c_str(),
              units, regions,
              cameras,
              static_cast<long long>(loadMs));
  std::fflush(stdout);

  int received = 0;
  // Blocks until SIGINT or SIGTERM arrives; received tells which one.
  sigwait(&stopSignals, &received);
  server.Stop();
  std::printf("vestra-vms-sim: stopped on %s\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
