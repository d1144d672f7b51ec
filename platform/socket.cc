#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  return err;
}

std::string SocketErrorText(int code) {
  char buffer[256] = {};
  return TextOf(strerror_r(ErrnoOfCode(code), buffer, sizeof buffer), buffer);
}

int OpenStreamSocket(int protocol, int* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0 && error) *error = Code();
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

int SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return Code();
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0 ? 0 : Code();
}

int SetBlockingTimeouts(int fd, uint32_t ms) {
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Code();
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return Code();
  return 0;
}

int SetSendBufferSize(int fd, int bytes) { return SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, bytes); }
int SetReceiveBufferSize(int fd, int bytes) { return SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, bytes); }

int ConnectBlocking(int fd, const sockaddr_in& server) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) return 0;
  if (errno != EINTR) return Code();
  // The connect goes on in the background; wait for its outcome.
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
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
  return SocketErrorFromErrno(value);
}

ssize_t SendSome(int fd, const void* data, size_t length, int* error) {
  for (;;) {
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
  if (errno == EINTR) return 0;
  if (error) *error = Code();
  return -1;
}

bool WaitSocket(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

std::string DottedAddress(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return std::string();
  return text;
}

uint16_t HostPort(const sockaddr_in& address) { return ntohs(address.sin_port); }

bool MakeAddress(const char* dotted, uint16_t port, sockaddr_in* out) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, dotted, &a.sin_addr) != 1) return false;
  *out = a;
  return true;
}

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
  [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

}  // namespace platform
