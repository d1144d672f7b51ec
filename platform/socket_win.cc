// Windows Sockets 2 behind platform/socket.h. Error codes are the socket
// layer's own numbers, which the header's table already uses.
#include "platform/socket.h"

#include <climits>
#include <cstring>
#include <mutex>

#include "platform/socket_system.h"

namespace platform {
namespace {

int Code() { return WSAGetLastError(); }

SOCKET Handle(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd); }

// A handle the int descriptors cannot hold is closed and refused (the
// system keeps handle values small, so this does not happen in practice).
int Descriptor(SOCKET s, int* error) {
  if (s == INVALID_SOCKET) {
    if (error) *error = Code();
    return kInvalidSocket;
  }
  if (s > static_cast<SOCKET>(INT_MAX)) {
    ::closesocket(s);
    if (error) *error = WSAEMFILE;
    return kInvalidSocket;
  }
  // Close-on-exec: child processes do not inherit it.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

int SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(Handle(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0 ? 0 : Code();
}

// The events WSAPoll accepts in a request; it refuses others with
// WSAEINVAL, and reports POLLERR and POLLHUP whatever was asked.
constexpr short kRequestable = POLLIN | POLLOUT;

int Length(size_t length) { return static_cast<int>(length > INT_MAX ? INT_MAX : length); }

// Texts for the codes of the header's table, for a system that has no
// message for one of them (Wine lacks several).
struct CodeText {
  int code;
  const char* text;
};
constexpr CodeText kFallbackTexts[] = {
    {kSockWouldBlock, "Resource temporarily unavailable"},
    {kSockInProgress, "Operation now in progress"},
    {kSockProtoNotSupported, "Protocol not supported"},
    {kSockAddrInUse, "Address already in use"},
    {kSockNetDown, "Network is down"},
    {kSockNetUnreachable, "Network is unreachable"},
    {kSockConnAborted, "Software caused connection abort"},
    {kSockConnReset, "Connection reset by peer"},
    {kSockNoBuffers, "No buffer space available"},
    {kSockNotConnected, "Transport endpoint is not connected"},
    {kSockTimedOut, "Connection timed out"},
    {kSockConnRefused, "Connection refused"},
    {kSockHostUnreachable, "No route to host"},
};

std::string FallbackText(int code) {
  for (const CodeText& known : kFallbackTexts)
    if (known.code == code) return known.text;
  return "Unknown error " + std::to_string(code);
}

}  // namespace

bool StartSocketLayer() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int SocketErrorFromErrno(int err) { return err; }

std::string SocketErrorText(int code) {
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = length > 0 && text ? std::string(text, length) : std::string();
  if (text) LocalFree(text);
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n' || result.back() == ' ')) result.pop_back();
  return result.empty() ? FallbackText(code) : result;
}

int LastSocketError() { return Code(); }
void ClearLastSocketError() { WSASetLastError(0); }

const short kPollPeerClosed = POLLHUP;

int OpenStreamSocket(int protocol, int* error) {
  if (!StartSocketLayer()) {
    if (error) *error = WSANOTINITIALISED;
    return kInvalidSocket;
  }
  return Descriptor(::socket(AF_INET, SOCK_STREAM, protocol), error);
}

void CloseSocket(int fd) {
  if (fd >= 0) ::closesocket(Handle(fd));
}

int SetKeepAlive(int fd, bool on) { return SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }
int SetNoDelay(int fd, bool on) { return SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

int SetLingerOff(int fd) {
  linger l{};
  return ::setsockopt(Handle(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) == 0 ? 0 : Code();
}

int SetLingerAbort(int fd) {
  linger l{1, 0};
  return ::setsockopt(Handle(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) == 0 ? 0 : Code();
}

int ShutdownSend(int fd) { return ::shutdown(Handle(fd), SD_SEND) == 0 ? 0 : Code(); }

int ListenLoopback(uint16_t* port, int* error) {
  const int fd = OpenStreamSocket(IPPROTO_TCP, error);
  if (fd < 0) return kInvalidSocket;
  // Windows lets a second socket bind a port in use unless the first one
  // claims it alone; a port whose earlier listener closed is free at once.
  SetIntOption(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
  int length = sizeof address;
  if (::bind(Handle(fd), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(Handle(fd), SOMAXCONN) != 0 ||
      ::getsockname(Handle(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (error) *error = Code();
    CloseSocket(fd);
    return kInvalidSocket;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int AcceptConnection(int listener, int* error) {
  const int fd = Descriptor(::accept(Handle(listener), nullptr, nullptr), error);
  if (fd < 0) return kInvalidSocket;
  const int failed = SetNonBlocking(fd, true);
  if (failed != 0) {
    CloseSocket(fd);
    if (error) *error = failed;
    return kInvalidSocket;
  }
  return fd;
}

int SetNonBlocking(int fd, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(Handle(fd), FIONBIO, &mode) == 0 ? 0 : Code();
}

int SetBlockingTimeouts(int fd, uint32_t ms) {
  const DWORD value = ms;
  const char* option = reinterpret_cast<const char*>(&value);
  if (::setsockopt(Handle(fd), SOL_SOCKET, SO_RCVTIMEO, option, sizeof value) != 0) return Code();
  if (::setsockopt(Handle(fd), SOL_SOCKET, SO_SNDTIMEO, option, sizeof value) != 0) return Code();
  return 0;
}

int SetSendBufferSize(int fd, int bytes) { return SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, bytes); }
int SetReceiveBufferSize(int fd, int bytes) { return SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, bytes); }

int ConnectBlocking(int fd, const sockaddr_in& server) {
  return ::connect(Handle(fd), reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ? 0 : Code();
}

int ConnectStart(int fd, const sockaddr_in& server) {
  if (::connect(Handle(fd), reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) return 0;
  // A non-blocking connect under way reports "would block" here.
  const int code = Code();
  return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS ? kSockInProgress : code;
}

int PendingError(int fd) {
  int value = 0;
  int length = sizeof value;
  if (::getsockopt(Handle(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &length) != 0) return Code();
  return value;
}

ssize_t SendSome(int fd, const void* data, size_t length, int* error) {
  const int n = ::send(Handle(fd), static_cast<const char*>(data), Length(length), 0);
  if (n >= 0) return n;
  if (error) *error = Code();
  return -1;
}

ssize_t ReceiveSome(int fd, void* buffer, size_t length, int* error) {
  const int n = ::recv(Handle(fd), static_cast<char*>(buffer), Length(length), 0);
  if (n >= 0) return n;
  if (error) *error = Code();
  return -1;
}

int PollSockets(pollfd* fds, size_t count, int timeoutMs, int* error) {
  for (size_t i = 0; i < count; ++i) fds[i].events &= kRequestable;
  const int n = ::WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
  if (n >= 0) return n;
  if (error) *error = Code();
  return -1;
}

bool WaitSocket(int fd, short events, int timeoutMs) {
  pollfd p{};
  p.fd = Handle(fd);
  p.events = static_cast<short>(events & kRequestable);
  return ::WSAPoll(&p, 1, timeoutMs) > 0;
}

// The pair is made by connecting to a listener of our own on 127.0.0.1 that
// lives only for the moment of the connect; the accepted end is checked to
// be our own connection (not another program's that came first).
Waker::Waker() {
  uint16_t port = 0;
  int error = 0;
  const int listener = ListenLoopback(&port, &error);
  if (listener < 0) return;
  const int writer = OpenStreamSocket(IPPROTO_TCP, &error);
  sockaddr_in address{};
  int reader = kInvalidSocket;
  if (writer >= 0 && MakeAddress("127.0.0.1", port, &address) && ConnectBlocking(writer, address) == 0) {
    sockaddr_in mine{}, theirs{};
    int mineLength = sizeof mine, theirsLength = sizeof theirs;
    reader = Descriptor(::accept(Handle(listener), reinterpret_cast<sockaddr*>(&theirs), &theirsLength), &error);
    if (reader >= 0 && (::getsockname(Handle(writer), reinterpret_cast<sockaddr*>(&mine), &mineLength) != 0 ||
                        mine.sin_port != theirs.sin_port || mine.sin_addr.s_addr != theirs.sin_addr.s_addr ||
                        SetNonBlocking(reader, true) != 0 || SetNonBlocking(writer, true) != 0)) {
      CloseSocket(reader);
      reader = kInvalidSocket;
    }
  }
  CloseSocket(listener);
  if (reader < 0) {
    CloseSocket(writer);
    return;
  }
  SetNoDelay(writer, true);
  fd_ = reader;
  writeFd_ = writer;
}

Waker::~Waker() {
  CloseSocket(fd_);
  CloseSocket(writeFd_);
}

void Waker::Signal() {
  const char one = 1;
  // A full buffer is still readable, so a failed send loses nothing.
  ::send(Handle(writeFd_), &one, 1, 0);
}

void Waker::Drain() {
  char buffer[256];
  while (::recv(Handle(fd_), buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace platform
