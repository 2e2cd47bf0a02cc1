/*
 * Reads /proc to count what the process holds. ThreadsExcept parses each task's stat line, and
 * ClientSocketsTo matches socket inodes from the kernel's TCP tables against the links in
 * /proc/self/fd. The memory readers take kB values from /proc/self/status, and ResetPeakMemory
 * writes to /proc/self/clear_refs. Every call rereads /proc, so it reflects that moment, and a
 * file that cannot be read counts nothing.
 */
#include "tests/support/ProcessCounts.h"

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace vestra_test {

namespace {

// Leaves out the dot entries; a directory that cannot be opened gives an empty set.
std::set<std::string> Entries(const std::string& directory) {
  std::set<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

// Inodes of the TCP sockets in a /proc/net table whose remote port is port.
void SocketsWithRemotePort(const char* table, int port, std::set<std::string>* inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const size_t colon = remote.rfind(':');
    if (colon == std::string::npos) continue;
    // The remote field is hex address, then a colon, then hex port, so a field ending ":1F90" is
    // port 8080.
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) inodes->insert(inode);
  }
}

// A size line of /proc/self/status ("VmRSS:   1234 kB") in bytes; 0 when absent.
size_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 is a prefix test; stoul skips the spaces and stops at " kB", so "VmRSS:
    // 1234 kB" gives 1234 * 1024.
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

}  // namespace

// A thread that has ended but is not yet reaped still has its entry, without
// a name or as a zombie: it is not counted.
int ThreadsExcept(const std::string& ignoredName) {
  int count = 0;
  for (const std::string& task : Entries("/proc/self/task")) {
    std::ifstream statFile("/proc/self/task/" + task + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    // "<tid> (<name>) <state> ..."
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    // The name runs from the first '(' to the last ')', because a thread name may itself hold
    // parentheses; the state letter sits two characters after the ')'.
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    if (stat.substr(open + 1, close - open - 1) != ignoredName) ++count;
  }
  return count;
}

int ClientSocketsTo(int serverPort) {
  std::set<std::string> inodes;
  SocketsWithRemotePort("/proc/net/tcp", serverPort, &inodes);
  SocketsWithRemotePort("/proc/net/tcp6", serverPort, &inodes);
  int count = 0;
  for (const std::string& fd : Entries("/proc/self/fd")) {
    char target[256];
    // readlink writes no NUL, so length alone bounds the text.
    const ssize_t length = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string link(target, static_cast<size_t>(length));
    // "socket:[<inode>]"
    if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9)) > 0) ++count;
  }
  return count;
}

bool ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

size_t MemoryBytes() { return StatusBytes("VmRSS:"); }

size_t PeakMemoryBytes() { return StatusBytes("VmHWM:"); }

}  // namespace vestra_test
