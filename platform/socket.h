// IPv4 stream sockets for the library's channels, thin over POSIX sockets
// (socket.cc) or Windows Sockets 2 (socket_win.cc).
//
// Error codes: every failing call hands back a code, captured right after
// the call (never read later from errno, which any libc call may change).
// Codes keep the numbering of the socket layer the library's clients know:
//
//   ECONNREFUSED 10061   ECONNRESET 10054   ECONNABORTED 10053
//   ETIMEDOUT    10060   ENETUNREACH 10051  EHOSTUNREACH 10065
//   ENETDOWN     10050   ENOTCONN   10057   EPIPE        10054
//   EADDRINUSE   10048   ENOBUFS    10055   EPROTONOSUPPORT 10043
//   EWOULDBLOCK/EAGAIN 10035                EINPROGRESS  10036
//
// Any other errno value is passed through unchanged. ErrorText gives the
// system's text for a code (strerror_r of the errno it stands for). On
// Windows these are the socket layer's own numbers: its error codes pass
// through unchanged, and their text is the system's message for them.
//
// Descriptors are plain ints; every valid one is >= 0 (0 included). Sends
// never raise SIGPIPE. Calls interrupted by a signal are restarted. On
// Windows a descriptor is the socket's handle value, which the system keeps
// small; pollfd holds it as a SOCKET, and an int converts to that without
// loss (kInvalidSocket becomes INVALID_SOCKET, which polls ignore).
//
// Windows Sockets are started once per process, by the first call here
// that needs them (opening, listening on or resolving), and stay up until
// the process ends: they are never cleaned up from a module's unload, where
// the system forbids it.
//
// Code above platform/ takes the address and poll types it needs
// (sockaddr_in and AF_INET, pollfd, POLLIN/POLLOUT/POLLERR/POLLHUP) from
// this header, never from the system's own. On Windows the header brings in
// <winsock2.h> and with it <windows.h> (the build defines
// WIN32_LEAN_AND_MEAN and NOMINMAX).
#pragma once

#include <sys/types.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#if _WIN32_WINNT < 0x0600
#error "platform/socket.h needs _WIN32_WINNT 0x0600 or later (WSAPoll)"
#endif
// A 16-bit Windows leftover that would rewrite any member of that name.
#undef GetFreeSpace
#else
#include <netinet/in.h>
#include <poll.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

constexpr int kInvalidSocket = -1;

enum : int {
  kSockWouldBlock = 10035,
  kSockInProgress = 10036,
  kSockProtoNotSupported = 10043,
  kSockAddrInUse = 10048,
  kSockNetDown = 10050,
  kSockNetUnreachable = 10051,
  kSockConnAborted = 10053,
  kSockConnReset = 10054,
  kSockNoBuffers = 10055,
  kSockNotConnected = 10057,
  kSockTimedOut = 10060,
  kSockConnRefused = 10061,
  kSockHostUnreachable = 10065,
};

// errno value -> code (see above). 0 stays 0.
int SocketErrorFromErrno(int err);
// The system's text for a code; "Success" style text for 0.
std::string SocketErrorText(int code);
// The code of the calling thread's last failed socket call, also one made
// inside another library (the TLS library's socket reads and writes): errno
// or the socket layer's own per-thread error. Clear it before such a call
// to tell its failure from an older one.
int LastSocketError();
void ClearLastSocketError();

// Poll event: the peer has closed its side (FIN or reset), seen without
// reading what it sent before (POLLRDHUP; on Windows POLLHUP, which a poll
// reports whatever was asked).
extern const short kPollPeerClosed;

// A new IPv4 stream socket (close-on-exec) with the given protocol number
// (6 TCP, 132 SCTP). kInvalidSocket on failure, with *error set.
int OpenStreamSocket(int protocol, int* error);
// Closes the descriptor; a negative one is ignored.
void CloseSocket(int fd);

// Socket options. Each returns 0 or the code of the failure.
int SetKeepAlive(int fd, bool on);
int SetNoDelay(int fd, bool on);
int SetLingerOff(int fd);
int SetNonBlocking(int fd, bool on);
// Send and receive timeouts of a blocking socket; 0 clears them.
int SetBlockingTimeouts(int fd, uint32_t ms);
// Buffer sizes (the kernel may round them).
int SetSendBufferSize(int fd, int bytes);
int SetReceiveBufferSize(int fd, int bytes);

// Closing the socket then resets the connection (SO_LINGER on, time 0)
// instead of ending it in order.
int SetLingerAbort(int fd);
// Ends the sending side in order (FIN); receiving goes on.
int ShutdownSend(int fd);

// A listening socket (close-on-exec) on 127.0.0.1 at *port, or at a port the
// system picks when *port is 0; *port then holds the port it got. A port
// given explicitly may be taken again right after an earlier listener on it
// closed, never while one still listens. kInvalidSocket on failure, with
// *error set (kSockAddrInUse for a port in use).
int ListenLoopback(uint16_t* port, int* error);
// The next connection waiting on a listening socket, close-on-exec and
// non-blocking. kInvalidSocket with *error set when there is none
// (kSockWouldBlock on a non-blocking listener) or on failure.
int AcceptConnection(int listener, int* error);

// Blocking connect: 0 once connected, else the code. A connect interrupted
// by a signal is waited for to its end.
int ConnectBlocking(int fd, const sockaddr_in& server);
// Starts a connect on a non-blocking socket: 0 (connected at once),
// kSockInProgress (completion shows as writable, then PendingError), or the
// code of an immediate failure.
int ConnectStart(int fd, const sockaddr_in& server);

// The socket's pending error (SO_ERROR) as a code; when the query itself
// fails, the code of that failure.
int PendingError(int fd);

// One send without SIGPIPE: bytes sent (> 0 unless length is 0), or -1 with
// *error set (kSockWouldBlock when the socket's buffer is full).
ssize_t SendSome(int fd, const void* data, size_t length, int* error);
// One receive: bytes (0 at the peer's orderly close), or -1 with *error set.
ssize_t ReceiveSome(int fd, void* buffer, size_t length, int* error);

// poll() over the set (WSAPoll on Windows, which has no limit on the number
// of sockets and takes only POLLIN/POLLOUT in events: other bits asked for
// are dropped from the entries first). A signal counts as a timeout (returns 0). Returns the
// number of ready entries, or -1 with *error set.
int PollSockets(pollfd* fds, size_t count, int timeoutMs, int* error);
// Waits until fd is ready for events (POLLIN/POLLOUT) or timeoutMs passed.
// True when ready (or in error, which the next call on it reports).
bool WaitSocket(int fd, short events, int timeoutMs);

// Dotted address and host-order port of an IPv4 address.
std::string DottedAddress(const sockaddr_in& address);
uint16_t HostPort(const sockaddr_in& address);
// 127.0.0.1:port and friends: an address from a dotted text and a port.
// False when the text is not a dotted IPv4 address.
bool MakeAddress(const char* dotted, uint16_t port, sockaddr_in* out);

// A wake-up signal for a thread blocked in poll(): Signal from any thread
// makes fd() readable until Drain. Never blocks. An eventfd; on Windows,
// whose poll takes sockets only, a connected pair of non-blocking loopback
// sockets, fd() the reading end.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Signal();
  void Drain();

 private:
  int fd_ = -1;
#if defined(_WIN32)
  int writeFd_ = -1;  // the pair's writing end
#endif
};

}  // namespace platform
