// The trace through the plug-in. The plug-in reads VESTRA_TRACE once per
// process, so every case runs trace_test_host (the plug-in loaded with dlopen,
// the SDK double as its SDK, the loopback web-API stand-in) with an
// environment of its own, and reads the file it left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trace/trace_test_values.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory of its own for each case, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "vestra-trace-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A run of trace_test_host (or of another program, looked up on PATH) with
// the test's environment less every VESTRA_ variable, plus env; its standard
// output goes to outPath.
class HostRun {
 public:
  HostRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& outPath)
      : HostRun(TRACE_TEST_HOST, args, env, outPath) {}

  HostRun(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& outPath)
      : out_(outPath) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string(*entry).rfind("VESTRA_", 0) != 0) environment.push_back(*entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<char*> argp, envp;
    for (std::string& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit status; -1 when it did not start or did not exit. A run still
  // going after two minutes (a host the trace holds) is killed: -1.
  int Wait() {
    if (pid_ < 0) return -1;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      ::kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      ADD_FAILURE() << "the run did not end in two minutes";
      status = -1;
    }
    pid_ = -1;
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits until the run printed text (true) or ended without.
  bool WaitForOutput(const std::string& text) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (Output().find(text) == std::string::npos) {
      if (pid_ < 0 || ::kill(pid_, 0) != 0 || std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string Output() const { return ReadFile(out_); }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// Runs trace_test_host to its end; its output, or a failure.
std::string RunHost(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const ScratchDir& dir) {
  HostRun run(args, env, dir.File("host.out"));
  EXPECT_EQ(run.Wait(), 0) << "trace_test_host exited badly; it printed:\n" << run.Output();
  return run.Output();
}

bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                     : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Every line of the file as a JSON object, each checked to be whole: valid
// UTF-8, strict JSON, with ts_ms, obj and event. The file must end with a
// newline.
std::vector<Json::Value> ReadLines(const std::string& path) {
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the file ends inside a line";
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::vector<Json::Value> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    Json::Value value;
    std::string error;
    const bool parsed = reader->parse(line.data(), line.data() + line.size(), &value, &error);
    EXPECT_TRUE(parsed && value.isObject() && IsUtf8(line)) << error << " in line: " << line;
    EXPECT_TRUE(value["ts_ms"].isInt64() && value["obj"].isUInt() && value["event"].isString())
        << line;
    lines.push_back(value);
  }
  return lines;
}

// The line without what differs from run to run: the wall time, durations,
// connection reuse, reply sizes, the window's sizes and the lookups in flight
// at most, which follow the window (checked on their own).
std::string Stable(Json::Value line) {
  for (const char* key : {"ts_ms", "ms", "reused", "reply_bytes", "window_min", "window_max", "window_last",
                          "max_in_flight", "connections"}) {
    line.removeMember(key);
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, line);
}

// The lines as Stable text, with each run of lookup lines sorted: lookups in
// flight together settle in any order.
std::vector<std::string> StableSequence(const std::vector<Json::Value>& lines) {
  std::vector<std::string> sequence;
  size_t lookupsFrom = 0;
  for (const Json::Value& line : lines) {
    const bool lookup = line["event"] == "lookup";
    if (!lookup) lookupsFrom = sequence.size() + 1;
    sequence.push_back(Stable(line));
    if (lookup) std::sort(sequence.begin() + static_cast<long>(lookupsFrom), sequence.end());
  }
  return sequence;
}

// A value trace_test_host printed as "NAME VALUE".
std::string Printed(const std::string& output, const std::string& name) {
  std::smatch match;
  const std::regex pattern("(^|\n)" + name + " ([^\n]*)");
  return std::regex_search(output, match, pattern) ? match[2].str() : "";
}

// What the host saw: the output without what differs from run to run.
std::string HostView(const std::string& output) {
  std::istringstream stream(output);
  std::string line, view;
  while (std::getline(stream, line)) {
    if (line.rfind("token ", 0) == 0 || line.rfind("stand-in port ", 0) == 0) continue;
    view += line + "\n";
  }
  return view;
}

std::vector<std::string> ExpectedSession(const std::string& port, const std::string& handle) {
  std::vector<std::string> lines = {
      R"({"event":"sdk","fn":"ISMS_Init","obj":1,"rc":0})",
      R"({"event":"operation","obj":1,"op":"Init","result":true})",
      R"({"event":"sdk","fn":"ISMS_Login","host":"127.0.0.1","obj":1,"port":PORT,"rc":0,"user":"operator"})",
      R"({"event":"operation","obj":1,"op":"Login","result":-1})",
      // The first catalogue: the region list's second page fails, cam-05 is
      // not listed and cam-09 refused by the web API; cam-11 is answered on
      // its second try.
      R"({"count":2,"event":"sdk","fn":"ISMS_GetCtrlUnitInfo","obj":1,"page":1,"rc":0,"size":400})",
      R"({"count":0,"event":"sdk","fn":"ISMS_GetCtrlUnitInfo","obj":1,"page":2,"rc":0,"size":400})",
      R"({"count":3,"event":"sdk","fn":"ISMS_GetRegionInfo","obj":1,"page":1,"rc":0,"size":400})",
      R"({"count":0,"event":"sdk","fn":"ISMS_GetRegionInfo","obj":1,"page":2,"rc":17,"size":400})",
      R"({"count":12,"event":"sdk","fn":"ISMS_GetCameraInfo","obj":1,"page":1,"rc":0,"size":400})",
      R"({"camera":"cam-01","event":"lookup","id":4101,"obj":1,"status":200,"tries":1})",
      R"({"camera":"cam-02","event":"lookup","id":4102,"obj":1,"status":200,"tries":1})",
      R"({"camera":"cam-03","event":"lookup","id":4103,"obj":1,"status":200,"tries":1})",
      R"({"camera":"cam-04","event":"lookup","id":4104,"obj":1,"status":200,"tries":1})",
      R"({"camera":"cam-05","event":"lookup","id":0,"obj":1,"status":200,"tries":1})",
      R"({"camera":"cam-06","event":"lookup","id":4106,"obj":1,"status":200,"tries":1})",
      R"({"camera":"cam-07","event":"lookup","id":4107,"obj":1,"status":200,"tries":1})",
      R"({"camera":"cam-08","event":"lookup","id":4108,"obj":1,"status":200,"tries":1})",
      R"({"camera":"cam-09","event":"lookup","id":0,"obj":1,"status":404,"tries":1})",
      R"({"camera":"cam-10","event":"lookup","id":4110,"obj":1,"status":200,"tries":1})",
      R"({"camera":"cam-11","event":"lookup","id":4111,"obj":1,"refused":503,"status":200,"tries":2,"wait_ms":0})",
      R"({"camera":"cam-12","event":"lookup","id":4112,"obj":1,"status":200,"tries":1})",
      R"({"count":0,"event":"sdk","fn":"ISMS_GetCameraInfo","obj":1,"page":2,"rc":0,"size":400})",
      R"({"ambiguous":0,"cameras":12,"client_refusals":0,"codes_alone_after_list":2,"event":"catalogue","exchanges":14,"failures":0,"id_zero":2,"keys":"configured","largest_list":2,"list_exchanges":1,"named_otherwise":0,"names_in_other_case":false,"obj":1,"out_of_budget":0,"out_of_tries":0,"outages":0,"refusals":1,"regions":3,"retries":1,"scheme":"http","unanswered":0,"units":2})",
      R"({"event":"operation","obj":1,"op":"GetResourceList","result":true})",
      // The second catalogue: cam-b's id is no number, which the host gets as
      // the exception.
      R"({"count":2,"event":"sdk","fn":"ISMS_GetCtrlUnitInfo","obj":1,"page":1,"rc":0,"size":400})",
      R"({"count":0,"event":"sdk","fn":"ISMS_GetCtrlUnitInfo","obj":1,"page":2,"rc":0,"size":400})",
      R"({"count":3,"event":"sdk","fn":"ISMS_GetRegionInfo","obj":1,"page":1,"rc":0,"size":400})",
      R"({"count":0,"event":"sdk","fn":"ISMS_GetRegionInfo","obj":1,"page":2,"rc":0,"size":400})",
      R"({"count":3,"event":"sdk","fn":"ISMS_GetCameraInfo","obj":1,"page":1,"rc":0,"size":400})",
      R"({"camera":"cam-a","event":"lookup","id":77,"obj":1,"status":200,"tries":1})",
      R"({"camera":"cam-b","error":"Value is not convertible to Int.","event":"lookup","obj":1,"status":200,"tries":1})",
      R"({"camera":"cam-c","event":"lookup","id":77,"obj":1,"status":200,"tries":1})",
      R"({"ambiguous":0,"cameras":3,"client_refusals":0,"codes_alone_after_list":0,"event":"catalogue","exchanges":3,"failures":1,"id_zero":0,"keys":"configured","largest_list":0,"list_exchanges":0,"named_otherwise":0,"names_in_other_case":false,"obj":1,"out_of_budget":0,"out_of_tries":0,"outages":0,"refusals":0,"regions":3,"retries":0,"scheme":"http","unanswered":0,"units":2})",
      R"({"event":"operation","exception":"Value is not convertible to Int.","obj":1,"op":"GetResourceList"})",
      // Live view, its first play handle from the SDK's thread, PTZ and its
      // follow-up, the stop.
      R"({"camera":"cam-03","event":"sdk","fn":"ISMS_StartPreview","mode":1,"obj":1,"rc":0,"window":7})",
      R"({"event":"operation","obj":1,"op":"StartPreview","result":true})",
      R"({"event":"preview_handle","handle":HANDLE,"obj":0,"window":7})",
      R"({"action":0,"camera":"cam-03","command":24,"event":"sdk","fn":"ISMS_PtzControl","obj":1,"rc":0,"speed":4})",
      R"({"action":0,"camera":"cam-03","command":1,"event":"sdk","fn":"ISMS_PtzControl","obj":1,"rc":0,"speed":4})",
      R"({"event":"operation","obj":1,"op":"ControlPtz","result":true})",
      R"({"event":"sdk","fn":"ISMS_StopPreview","handle":HANDLE,"obj":1,"rc":0,"window":7})",
      R"({"event":"operation","obj":1,"op":"StopPreview","result":false})",
      R"({"event":"sdk","fn":"ISMS_Logout","obj":1,"rc":0})",
      R"({"event":"operation","obj":1,"op":"Logout","result":0})",
      R"({"event":"operation","obj":1,"op":"Uninit","result":false})",
  };
  for (std::string& line : lines) {
    line = std::regex_replace(line, std::regex("PORT"), port);
    line = std::regex_replace(line, std::regex("HANDLE"), handle);
  }
  return lines;
}

TEST(TraceSession, WritesEachEventInOrderWithItsFields) {
  ScratchDir dir;
  const std::string trace = dir.File("trace.jsonl");
  const int64_t before = NowMs();
  const std::string output = RunHost({"session"}, {{"VESTRA_TRACE", trace}}, dir);
  const int64_t after = NowMs();
  const std::vector<Json::Value> lines = ReadLines(trace);

  EXPECT_EQ(StableSequence(lines),
            ExpectedSession(Printed(output, "stand-in port"), Printed(output, "play handle")));

  int64_t last = before;
  for (const Json::Value& line : lines) {
    const int64_t at = line["ts_ms"].asInt64();
    EXPECT_TRUE(at >= last && at <= after) << line;
    last = at;
    const std::string event = line["event"].asString();
    if (event == "sdk" || event == "lookup" || event == "operation" || event == "catalogue") {
      EXPECT_TRUE(line["ms"].isDouble() && line["ms"].asDouble() >= 0) << line;
    }
    if (event == "lookup") {
      EXPECT_TRUE(line["reused"].isBool()) << line;
    }
    if (event == "catalogue") {
      EXPECT_TRUE(line["connections"].isInt64() && line["connections"].asInt64() >= 0) << line;
      const int64_t smallest = line["window_min"].asInt64(), largest = line["window_max"].asInt64();
      const int64_t lastSize = line["window_last"].asInt64();
      EXPECT_TRUE(1 <= smallest && smallest <= lastSize && lastSize <= largest && largest <= 64) << line;
      // The window starts at 8 and may have grown from its first answer on.
      const int64_t inFlight = line["max_in_flight"].asInt64(), cameras = line["cameras"].asInt64();
      EXPECT_TRUE(std::min<int64_t>(cameras, 8) <= inFlight && inFlight <= cameras) << line;
    }
  }

  // The reply sizes are those of the replies the host got.
  std::vector<std::string> replySizes;
  for (const Json::Value& line : lines) {
    if (line.isMember("reply_bytes")) replySizes.push_back(line["op"].asString() + " " + line["reply_bytes"].asString());
  }
  const auto bytes = [&](const std::string& op) {
    std::smatch match;
    std::regex_search(output, match, std::regex("(^|\n)" + op + " [^\n]*reply ([0-9]+) bytes"));
    return op + " " + match[2].str();
  };
  EXPECT_EQ(replySizes, (std::vector<std::string>{bytes("Login"), bytes("GetResourceList"),
                                                  bytes("StartPreview"), "Logout 1"}));
}

TEST(TraceSession, NeverHoldsASecret) {
  ScratchDir dir;
  const std::string trace = dir.File("trace.jsonl");
  const std::string output = RunHost({"session"}, {{"VESTRA_TRACE", trace}}, dir);
  const std::string text = ReadFile(trace);
  ASSERT_FALSE(text.empty());

  std::vector<std::string> secrets = {trace_test::kPassword, trace_test::kAccessToken,
                                      trace_test::kLoginSecret, trace_test::kWebApiSecret};
  std::istringstream stream(output);
  std::string line;
  int tokens = 0;
  while (std::getline(stream, line)) {
    if (line.rfind("token ", 0) != 0) continue;
    secrets.push_back(line.substr(6));
    ++tokens;
  }
  EXPECT_EQ(tokens, 17) << "every request's token is searched for (the probe of lists, and cam-11 went out twice)";
  for (const std::string& secret : secrets) {
    ASSERT_GE(secret.size(), 16u);
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The password did reach the SDK, and nothing but the trace was searched.
  EXPECT_NE(output.find(trace_test::kPassword), std::string::npos);
}

// A listening Unix socket at path, closed when it goes.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_TRUE(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd_, 1) == 0)
        << std::strerror(errno);
  }
  ~ListeningSocket() { ::close(fd_); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

 private:
  int fd_;
};

// With the trace off, or on a path that cannot be opened or written or names
// no regular file, the host sees exactly what it sees without a trace; on,
// too. A symbolic link is not followed, whether its target exists or not.
TEST(TraceSession, ChangesNothingTheHostSees) {
  ScratchDir dir;
  const std::string without = HostView(RunHost({"session"}, {}, dir));
  ASSERT_NE(without.find("GetResourceList -> true"), std::string::npos);
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const ListeningSocket socket(dir.File("socket"));
  const std::string target = dir.File("target.jsonl");
  std::ofstream(target).close();
  fs::create_symlink(target, dir.File("link"));
  fs::create_symlink(dir.File("absent.jsonl"), dir.File("dangling-link"));

  struct Setting {
    const char* what;
    std::string path;  // empty: VESTRA_TRACE empty
    bool writes;
  };
  const Setting settings[] = {
      {"empty", "", false},
      {"a directory that does not exist", dir.File("absent/trace.jsonl"), false},
      {"a directory", dir.path(), false},
      {"a device that takes no byte", "/dev/full", false},
      {"a device that takes every byte", "/dev/null", false},
      {"a FIFO without a reader", fifo, false},
      {"a socket", dir.File("socket"), false},
      {"a symbolic link to a file", dir.File("link"), false},
      {"a symbolic link to nothing", dir.File("dangling-link"), false},
      {"a file", dir.File("trace.jsonl"), true},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.what);
    if (setting.path.rfind("/dev/", 0) == 0 && ::access(setting.path.c_str(), W_OK) != 0) continue;
    const auto entries = [&] {
      return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    };
    const auto entriesBefore = entries();
    EXPECT_EQ(HostView(RunHost({"session"}, {{"VESTRA_TRACE", setting.path}}, dir)), without);
    EXPECT_EQ(entries(), entriesBefore + (setting.writes ? 1 : 0));
  }
  EXPECT_EQ(fs::file_size(target), 0u) << "the trace followed a symbolic link";
}

// A camera answered 0 for a failure of its own (its lookup reset on every
// try, a malformed reply) while the server answered the others: its line
// names it, with the id 0 and the failure's text.
TEST(TraceLookups, ACamerasOwnFailureIsNamedWithItsError) {
  ScratchDir dir;
  const std::string trace = dir.File("trace.jsonl");
  RunHost({"own-failures"}, {{"VESTRA_TRACE", trace}}, dir);
  std::map<std::string, Json::Value> byCamera;
  for (const Json::Value& line : ReadLines(trace)) {
    if (line["event"] == "lookup") byCamera[line["camera"].asString()] = line;
  }
  ASSERT_EQ(byCamera.size(), 300u);
  for (const char* camera : {"cam-007", "cam-150"}) {
    const Json::Value& line = byCamera[camera];
    EXPECT_EQ(line["id"], 0) << camera;
    EXPECT_TRUE(line["error"].isString()) << camera;
  }
  EXPECT_FALSE(byCamera["cam-007"].isMember("status"));
  EXPECT_NE(byCamera["cam-150"]["error"].asString().find("malformed reply of the web API: a NUL byte"),
            std::string::npos);
  EXPECT_EQ(byCamera["cam-042"]["id"], 4042);
  EXPECT_FALSE(byCamera["cam-042"].isMember("error"));
}

// A StartPreview that waited a second for another object's stop of its
// window's view says so, once; the call that made the stop waited for nothing.
TEST(TraceLiveView, TellsAWaitForAnotherThreadsStop) {
  ScratchDir dir;
  const std::string trace = dir.File("trace.jsonl");
  RunHost({"two-callers"}, {{"VESTRA_TRACE", trace}}, dir);
  std::vector<Json::Value> waited;
  for (const Json::Value& line : ReadLines(trace)) {
    if (line["event"] == "preview_waited") waited.push_back(line);
  }
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0]["obj"].asInt(), 2) << "the starting object";
  EXPECT_EQ(waited[0]["window"].asInt(), 7);
  EXPECT_GT(waited[0]["ms"].asDouble(), 250.0);
}

TEST(TraceBound, StopsGrowingWithOneLastLine) {
  ScratchDir dir;
  const std::string trace = dir.File("trace.jsonl");
  // White space around the number, as a service file may leave it.
  RunHost({"inits", "10000"}, {{"VESTRA_TRACE", trace}, {"VESTRA_TRACE_MAX_MB", " 1 "}}, dir);
  const std::vector<Json::Value> lines = ReadLines(trace);
  const auto size = static_cast<int64_t>(fs::file_size(trace));
  EXPECT_LE(size, 1 << 20);
  EXPECT_GT(size, (1 << 20) - 1024) << "the file stopped well before its bound";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "trace_stopped");
  EXPECT_EQ(lines.back()["max_mb"], 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const Json::Value& line) { return line["event"] == "trace_stopped"; }),
            1);
}

// A FIFO is no trace file: the host never waits for a reader to come, nor on
// a reader that never reads, and writes nothing into it. The busy run traces
// well over the 64 KiB a pipe holds.
TEST(TraceFile, NeverWaitsOnAFifo) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a reader that never reads" : "no reader");
    ScratchDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const int readEnd = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ASSERT_EQ(readEnd >= 0, reader);
    RunHost({"busy", "20"}, {{"VESTRA_TRACE", fifo}}, dir);
    if (reader) {
      char byte;
      EXPECT_EQ(::read(readEnd, &byte, 1), 0) << "the trace wrote into the FIFO";
      ::close(readEnd);
    }
  }
}

// Log rotation while a host traces: the host writes 4,000 Inits (about 0.7 MB
// of a 1 MiB bound), pauses while the file is rotated, then writes 4,000 more.
// Counted from the file's old size, the bound would stop the trace.
class TraceRotation : public ::testing::Test {
 protected:
  static constexpr int kInits = 4000;

  // Runs the host, calling rotate while it pauses.
  template <typename Rotate>
  void RunRotating(Rotate rotate) {
    HostRun run({"inits", std::to_string(kInits), gate, std::to_string(kInits)},
                {{"VESTRA_TRACE", trace}, {"VESTRA_TRACE_MAX_MB", "1"}}, dir.File("host.out"));
    ASSERT_TRUE(run.WaitForOutput("paused\n")) << run.Output();
    rotate();
    std::ofstream(gate).put('\n');
    EXPECT_EQ(run.Wait(), 0) << run.Output();
  }

  static bool Stopped(const std::vector<Json::Value>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const Json::Value& line) { return line["event"] == "trace_stopped"; });
  }

  ScratchDir dir;
  const std::string trace = dir.File("trace.jsonl");
  const std::string gate = dir.File("gate");
};

TEST_F(TraceRotation, ATruncatedFileCountsFromItsNewSize) {
  RunRotating([&] {
    EXPECT_EQ(ReadLines(trace).size(), 2u * kInits);
    fs::resize_file(trace, 0);
  });
  const std::vector<Json::Value> lines = ReadLines(trace);
  EXPECT_FALSE(Stopped(lines));
  EXPECT_EQ(lines.size(), 2u * kInits);
}

TEST_F(TraceRotation, ARenamedFileIsLeftForANewOne) {
  const std::string rotated = dir.File("trace.jsonl.1");
  uintmax_t sizeAtRename = 0;
  RunRotating([&] {
    fs::rename(trace, rotated);
    sizeAtRename = fs::file_size(rotated);
  });
  const std::vector<Json::Value> before = ReadLines(rotated), after = ReadLines(trace);
  EXPECT_FALSE(Stopped(before));
  EXPECT_FALSE(Stopped(after));
  EXPECT_EQ(before.size() + after.size(), 4u * kInits) << "every line is in one of the files";
  // The host looks at the path after at most 64 KiB of lines.
  EXPECT_LE(fs::file_size(rotated), sizeAtRename + (64 << 10) + 2048);
}

// A symbolic link put at the path in place of the renamed file is not
// followed: the trace stops, and the link's target gets no line.
TEST_F(TraceRotation, ALinkInPlaceOfTheFileIsNotFollowed) {
  const std::string rotated = dir.File("trace.jsonl.1"), target = dir.File("elsewhere");
  std::ofstream(target).close();
  RunRotating([&] {
    fs::rename(trace, rotated);
    fs::create_symlink(target, trace);
  });
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(fs::is_symlink(trace));
  const size_t lines = ReadLines(rotated).size();
  EXPECT_GE(lines, 2u * kInits);
  EXPECT_LT(lines, 4u * kInits) << "the trace went on";
}

// Two processes sharing one trace stay within its bound together.
class TraceSharedBound : public ::testing::Test {
 protected:
  static constexpr int64_t kBound = 1 << 20;

  // Every line whole and the file within its bound (to within one line where
  // the writers raced); once a trace_stopped line is written, only such lines
  // follow, at most one per process.
  void ExpectWithinTheBound(int64_t tolerance) {
    const std::vector<Json::Value> lines = ReadLines(trace);
    EXPECT_LE(static_cast<int64_t>(fs::file_size(trace)), kBound + tolerance);
    const auto firstStop = std::find_if(lines.begin(), lines.end(), [](const Json::Value& line) {
      return line["event"] == "trace_stopped";
    });
    ASSERT_NE(firstStop, lines.end()) << "neither process reached the bound";
    const auto stopped = std::count_if(firstStop, lines.end(), [](const Json::Value& line) {
      return line["event"] == "trace_stopped";
    });
    EXPECT_LE(stopped, 2);
    if (tolerance == 0) {
      EXPECT_EQ(stopped, lines.end() - firstStop) << "a line after the trace stopped";
    }
  }

  std::map<std::string, std::string> env() const {
    return {{"VESTRA_TRACE", trace}, {"VESTRA_TRACE_MAX_MB", "1"}};
  }

  ScratchDir dir;
  const std::string trace = dir.File("trace.jsonl");
};

// The first process writes a few lines and pauses while the second fills the
// file to its bound; the first then finds no room, whatever size it saw last.
TEST_F(TraceSharedBound, AWriterThatPausedFindsTheFileFull) {
  const std::string gate = dir.File("gate");
  HostRun first({"inits", "10", gate, "10000"}, env(), dir.File("first.out"));
  ASSERT_TRUE(first.WaitForOutput("paused\n")) << first.Output();
  RunHost({"inits", "10000"}, env(), dir);
  std::ofstream(gate).put('\n');
  EXPECT_EQ(first.Wait(), 0) << first.Output();
  ExpectWithinTheBound(0);
}

// Both write at once until the bound stops them: the file passes it by one
// line at most.
TEST_F(TraceSharedBound, WritersAtOnceStayWithinOneLine) {
  HostRun first({"inits", "10000"}, env(), dir.File("first.out"));
  HostRun second({"inits", "10000"}, env(), dir.File("second.out"));
  EXPECT_EQ(first.Wait(), 0) << first.Output();
  EXPECT_EQ(second.Wait(), 0) << second.Output();
  ExpectWithinTheBound(2048);
}

// A file that takes only part of a line (a full disk): the trace cuts that
// part off and stops, so the file ends with a whole line and the next writer
// starts a line of its own.
TEST(TraceFull, LeavesNoBrokenLine) {
  constexpr int kLimit = 100000;
  ScratchDir dir;
  const std::string trace = dir.File("trace.jsonl");
  RunHost({"inits-limited", std::to_string(kLimit), "2000"}, {{"VESTRA_TRACE", trace}}, dir);
  const auto size = static_cast<int64_t>(fs::file_size(trace));
  EXPECT_LE(size, kLimit);
  EXPECT_GT(size, kLimit - 1024) << "the trace stopped before the file was full";
  const size_t lines = ReadLines(trace).size();

  RunHost({"inits", "10"}, {{"VESTRA_TRACE", trace}}, dir);
  EXPECT_EQ(ReadLines(trace).size(), lines + 20);
}

// The same on a file system that is really full: a 64 KiB tmpfs, mounted in
// a mount namespace of the run's own. Skipped where no such namespace can be
// made (no unshare(1), user namespaces disabled).
TEST(TraceFull, LeavesNoBrokenLineOnAFullFileSystem) {
  ScratchDir dir;
  const std::string mountPoint = dir.File("small");
  fs::create_directory(mountPoint);
  const std::string copy = dir.File("trace.jsonl");
  const char kScript[] =
      "mount -t tmpfs -o size=64k vestra-trace-test \"$1\" 2>/dev/null || exit 77\n"
      "\"$2\" inits 2000 || exit 3\n"
      "cp \"$1/trace.jsonl\" \"$3\" || exit 4\n";
  HostRun run("unshare", {"--user", "--map-root-user", "--mount", "sh", "-c", kScript, "sh", mountPoint,
                          TRACE_TEST_HOST, copy},
              {{"VESTRA_TRACE", mountPoint + "/trace.jsonl"}}, dir.File("host.out"));
  // unshare(1) answers 1 when it cannot make the namespaces, the shell 127
  // when there is no unshare(1).
  const int status = run.Wait();
  if (status == 1 || status == 77 || status == 127 || status == -1)
    GTEST_SKIP() << "no mount namespace with a tmpfs here";
  ASSERT_EQ(status, 0) << run.Output();
  const auto size = static_cast<int64_t>(fs::file_size(copy));
  EXPECT_LE(size, 64 << 10);
  EXPECT_GT(size, (64 << 10) - 1024) << "the trace stopped before the file system was full";
  EXPECT_FALSE(ReadLines(copy).empty());
}

// Each object's lines in a busy run: every line whole, each event once. A play
// handle that arrives after its StopPreview stopped waiting is stopped by the
// next call of either object, so the stops are counted by play handle, not by
// object: every handle reported is stopped exactly once.
TEST(TraceLines, TwoObjectsOnTwoThreadsWriteWholeLines) {
  constexpr int kRounds = 50;
  ScratchDir dir;
  const std::string trace = dir.File("trace.jsonl");
  RunHost({"busy", std::to_string(kRounds)}, {{"VESTRA_TRACE", trace}}, dir);
  const std::vector<Json::Value> lines = ReadLines(trace);

  std::map<unsigned, int> otherLinesPerObject;
  std::map<int64_t, int> reportsPerHandle, stopsPerHandle;
  for (const Json::Value& line : lines) {
    if (line["event"] == "preview_handle") {
      EXPECT_EQ(line["obj"].asUInt(), 0u) << line;
      ++reportsPerHandle[line["handle"].asInt64()];
    } else if (line["fn"] == "ISMS_StopPreview") {
      EXPECT_EQ(line["rc"].asInt(), 0) << line;
      ++stopsPerHandle[line["handle"].asInt64()];
    } else {
      ++otherLinesPerObject[line["obj"].asUInt()];
    }
  }
  EXPECT_EQ(reportsPerHandle.size(), 2u * kRounds);
  for (const auto& [handle, reports] : reportsPerHandle) {
    EXPECT_EQ(reports, 1) << "play handle " << handle;
  }
  EXPECT_EQ(stopsPerHandle, reportsPerHandle) << "every play handle reported is stopped once";
  // Per round and object: every line but the handle's report and its stop.
  const int perThread = kRounds * (trace_test::kBusyLinesPerRound - 2);
  EXPECT_EQ(otherLinesPerObject, (std::map<unsigned, int>{{1, perThread}, {2, perThread}}));
}

TEST(TraceLines, TwoProcessesOnOneFileWriteWholeLines) {
  constexpr int kRounds = 30;
  ScratchDir dir;
  const std::string trace = dir.File("trace.jsonl");
  HostRun first({"busy", std::to_string(kRounds)}, {{"VESTRA_TRACE", trace}}, dir.File("first.out"));
  HostRun second({"busy", std::to_string(kRounds)}, {{"VESTRA_TRACE", trace}}, dir.File("second.out"));
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(ReadLines(trace).size(), 2u * 2 * kRounds * trace_test::kBusyLinesPerRound);
}

}  // namespace
