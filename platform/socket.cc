/*
 * POSIX sockets behind the header's calls: each wrapper captures errno through Code() right after
 * a failing call and maps it through kCodes into the header's codes, and ErrnoOfCode maps back so
 * SocketErrorText can ask strerror_r for the text. Calls that loop restart on EINTR. Waker wraps
 * an eventfd counter that Signal raises and Drain resets, so a thread polling its fd wakes up.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_system.h"

namespace platform {
namespace {

struct CodePair {
  int err;
  int code;
};

// The first entry for a code is the errno its text comes from.
constexpr CodePair kCodes[] = {
    {ECONNREFUSED, kSockConnRefused},   {ECONNRESET, kSockConnReset},
    {EPIPE, kSockConnReset},            {ECONNABORTED, kSockConnAborted},
    {ETIMEDOUT, kSockTimedOut},         {ENETUNREACH, kSockNetUnreachable},
    {EHOSTUNREACH, kSockHostUnreachable}, {ENETDOWN, kSockNetDown},
    {ENOTCONN, kSockNotConnected},      {EADDRINUSE, kSockAddrInUse},
    {ENOBUFS, kSockNoBuffers},          {EPROTONOSUPPORT, kSockProtoNotSupported},
    {EWOULDBLOCK, kSockWouldBlock},     {EAGAIN, kSockWouldBlock},
    {EINPROGRESS, kSockInProgress},
};

// Reverse lookup takes the first match, so kSockConnReset gives ECONNRESET rather than EPIPE; a
// code with no entry is already an errno.
int ErrnoOfCode(int code) {
  for (const CodePair& p : kCodes)
    if (p.code == code) return p.err;
  return code;
}

// Both flavours of strerror_r: the GNU one returns the text, the POSIX one
// fills the buffer.
[[maybe_unused]] const char* TextOf(char* result, const char*) { return result; }
[[maybe_unused]] const char* TextOf(int result, const char* buffer) { return result == 0 ? buffer : ""; }

int Code() { return SocketErrorFromErrno(errno); }

int SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : Code();
}

}  // namespace

int SocketErrorFromErrno(int err) {
  for (const CodePair& p : kCodes)
    if (p.err == err) return p.code;
  // Values without an entry pass through: 0 stays 0, EINTR stays EINTR.
  return err;
}

std::string SocketErrorText(int code) {
  char buffer[256] = {};
  // Overload resolution on strerror_r's return type picks the TextOf that fits the library's
  // flavour.
  return TextOf(strerror_r(ErrnoOfCode(code), buffer, sizeof buffer), buffer);
}

int LastSocketError() { return Code(); }
void ClearLastSocketError() { errno = 0; }

const short kPollPeerClosed = POLLRDHUP;

int OpenStreamSocket(int protocol, int* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0 && error) *error = Code();
  // *error is written only through a non-null pointer.
  return fd < 0 ? kInvalidSocket : fd;
}

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

int SetKeepAlive(int fd, bool on) { return SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }
int SetNoDelay(int fd, bool on) { return SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

int SetLingerOff(int fd) {
  linger l{};
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : Code();
}

int SetLingerAbort(int fd) {
  // Linger on with time 0 makes close drop unsent data and send a reset.
  linger l{1, 0};
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : Code();
}

int ShutdownSend(int fd) { return ::shutdown(fd, SHUT_WR) == 0 ? 0 : Code(); }

int ListenLoopback(uint16_t* port, int* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = Code();
    return kInvalidSocket;
  }
  // A fixed port must be usable again while an earlier run's connections
  // linger in TIME_WAIT; a live listener still holds it.
  if (*port != 0) SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
  socklen_t length = sizeof address;
  // getsockname reads back the bound port, which matters when *port was 0; any failure closes fd
  // so the caller gets nothing to release.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (error) *error = Code();
    ::close(fd);
    return kInvalidSocket;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int AcceptConnection(int listener, int* error) {
  for (;;) {
    // accept4 sets both flags in the same call, so the descriptor is never open without
    // close-on-exec.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (error) *error = Code();
    return kInvalidSocket;
  }
}

int SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return Code();
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0 ? 0 : Code();
}

int SetBlockingTimeouts(int fd, uint32_t ms) {
  // 2500 ms becomes 2 s and 500000 us; 0 gives a zero timeval, which clears both timeouts.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Code();
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return Code();
  return 0;
}

int SetSendBufferSize(int fd, int bytes) { return SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, bytes); }
int SetReceiveBufferSize(int fd, int bytes) { return SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, bytes); }

int ConnectBlocking(int fd, const sockaddr_in& server) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) return 0;
  // Any errno other than EINTR is the connect's own failure; after EINTR the result comes later
  // through SO_ERROR.
  if (errno != EINTR) return Code();
  // The connect goes on in the background; wait for its outcome.
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    // A timeout of -1 waits without limit until the connect ends.
    int n = ::poll(&p, 1, -1);
    if (n > 0) return PendingError(fd);
    if (n < 0 && errno != EINTR) return Code();
  }
}

int ConnectStart(int fd, const sockaddr_in& server) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) return 0;
  // An interrupted non-blocking connect continues like one in progress.
  if (errno == EINTR) return kSockInProgress;
  return Code();
}

int PendingError(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return Code();
  // SO_ERROR holds an errno value, 0 once connected, mapped like any other.
  return SocketErrorFromErrno(value);
}

ssize_t SendSome(int fd, const void* data, size_t length, int* error) {
  for (;;) {
    // MSG_NOSIGNAL makes a write to a reset peer fail with EPIPE, reported as kSockConnReset,
    // instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (error) *error = Code();
    return -1;
  }
}

ssize_t ReceiveSome(int fd, void* buffer, size_t length, int* error) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, length, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (error) *error = Code();
    return -1;
  }
}

int PollSockets(pollfd* fds, size_t count, int timeoutMs, int* error) {
  int n = ::poll(fds, count, timeoutMs);
  if (n >= 0) return n;
  // An interrupted poll reports no ready entries, as a timeout does.
  if (errno == EINTR) return 0;
  if (error) *error = Code();
  return -1;
}

bool WaitSocket(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  // Any poll failure, EINTR included, returns false like a timeout.
  return ::poll(&p, 1, timeoutMs) > 0;
}

// Non-blocking, so Drain on a Waker with a zero counter returns at once instead of blocking.
Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::Signal() {
  uint64_t one = 1;
  // A full counter is still readable, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Waker::Drain() {
  uint64_t value;
  // One read returns the counter and resets it to 0, so one Drain clears any number of Signals.
  [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

}  // namespace platform
