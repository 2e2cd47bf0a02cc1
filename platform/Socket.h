// The few TCP socket calls of the loopback test stand-ins and the host tool,
// over POSIX sockets (Socket_posix.cpp) or Winsock (Socket_win.cpp). Every
// socket is made not inheritable by programs the process starts. A socket is
// an int (Winsock's handles keep their value in 32 bits); kNoSocket stands for
// none. Every function may be called from any thread; a socket is used by one
// thread at a time.
#ifndef VESTRA_PLATFORM_SOCKET_H_
#define VESTRA_PLATFORM_SOCKET_H_

#include <cstddef>
#include <string>
#include <thread>

namespace vestra_platform {

constexpr int kNoSocket = -1;

// A blocking TCP socket bound to 127.0.0.1 on an ephemeral port, which goes to
// *port; it listens when backlog > 0. Bound without listening, it keeps the
// port refused: no other socket can bind it. kNoSocket on failure.
int BindLoopback(int backlog, int* port);

// A socket bound to 127.0.0.1:port (0: an ephemeral port) that may take a
// port whose closed connections still linger, as a server restarting on its
// port does; it listens when backlog > 0, and *bound gets the port.
// kNoSocket on failure.
int BindLoopbackAgain(int port, int backlog, int* bound);

// The next connection on listener, blocking; kNoSocket on failure.
int Accept(int listener);

// A non-blocking socket connected to host:port (a name or an address) within
// timeoutMs; kNoSocket with *error set when no address of host answers.
int Connect(const std::string& host, int port, int timeoutMs, std::string* error);

// Sends segments without waiting for the peer's acknowledgements.
void SetNoDelay(int socket);
// Makes the close that follows a reset instead of an orderly one.
void SetResetOnClose(int socket);

// Wait up to timeoutMs; true once the socket is readable (data, end of stream,
// an incoming connection or an error) or writable (or connected).
bool WaitReadable(int socket, int timeoutMs);
bool WaitWritable(int socket, int timeoutMs);

// One send or receive, retried when a signal interrupts it: the bytes moved,
// 0 for the peer's end of stream (Recv), -1 on failure. A failed Send never
// raises a signal.
long Send(int socket, const char* data, size_t size);
long Recv(int socket, char* data, size_t size);
// After a -1 from Send or Recv on a non-blocking socket: nothing could move
// now; wait and try again.
bool LastCallWouldBlock();
// The text of the last failure on this thread.
std::string LastErrorText();

// Ends both directions of a connected socket: its peer sees the end, and a
// thread blocked reading it returns.
void ShutDown(int socket);

void Close(int socket);

// Names a thread for debuggers and process listings where the platform can.
void NameThread(std::thread& thread, const char* name);

}  // namespace vestra_platform

#endif  // VESTRA_PLATFORM_SOCKET_H_
