// Holds a loopback port that refuses connections, for the host tool test:
// prints the port and keeps it until killed or its parent ends.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "tests/webapi_standin/WebApiStandIn.h"

int main() {
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;
  const webapi_standin::ClosedLoopbackPort closed;
  std::printf("%d\n", closed.port());
  std::fflush(stdout);
  for (;;) pause();
}
