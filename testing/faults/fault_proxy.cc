#include "testing/faults/fault_proxy.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/socket.h"

namespace testing_faults {

using testing_support::LoopbackConnection;
using testing_support::LoopbackRequest;
using Clock = std::chrono::steady_clock;

namespace {

// How long the proxy waits for the server's header, and for the first body
// bytes after it; a healthy loopback server answers in milliseconds.
constexpr auto kUpstreamWait = std::chrono::seconds(10);
// Once body bytes came, the first "records" end where the server pauses.
constexpr int kQuietMs = 150;
constexpr size_t kHugeHeaderBytes = 10u << 20;
constexpr size_t kEndBytes = 4;
// Garbage in place of a body without a length: enough that every parser
// meets something it rejects, rather than a record it waits to complete.
constexpr size_t kGarbageBytes = 1u << 20;

// The plain connection to the trading server.
class Upstream {
 public:
  explicit Upstream(uint16_t port) {
    int error = 0;
    sockaddr_in address{};
    if (!platform::MakeAddress("127.0.0.1", port, &address)) return;
    fd_ = platform::OpenStreamSocket(6, &error);
    if (fd_ == platform::kInvalidSocket) return;
    if (platform::ConnectBlocking(fd_, address) != 0) Drop();
  }
  ~Upstream() { Drop(); }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  bool ok() const { return fd_ != platform::kInvalidSocket; }
  bool ended() const { return ended_; }

  bool Send(std::string_view bytes) {
    while (ok() && !bytes.empty()) {
      int error = 0;
      ssize_t n = platform::SendSome(fd_, bytes.data(), bytes.size(), &error);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }
  // Appends what arrives within waitMs; false once the server ended the
  // connection (or on an error).
  bool Receive(std::string* into, int waitMs) {
    if (!ok() || ended_) return false;
    if (!platform::WaitSocket(fd_, POLLIN, waitMs)) return true;
    char buffer[16384];
    int error = 0;
    ssize_t n = platform::ReceiveSome(fd_, buffer, sizeof buffer, &error);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    into->append(buffer, static_cast<size_t>(n));
    return true;
  }

 private:
  void Drop() {
    platform::CloseSocket(fd_);
    fd_ = platform::kInvalidSocket;
  }

  int fd_ = platform::kInvalidSocket;
  bool ended_ = false;
};

// The answer's header as received: where it ends and what its length says.
struct Header {
  size_t end = std::string::npos;       // just past the blank line
  size_t lengthAt = std::string::npos;  // the Content-Length value's first byte
  size_t lengthEnd = 0;
  long long length = -1;
};

Header FindHeader(const std::string& bytes) {
  Header h;
  size_t blank = bytes.find("\r\n\r\n");
  if (blank == std::string::npos) return h;
  h.end = blank + 4;
  // A case-blind search, by hand: the header is ASCII.
  static constexpr std::string_view kName = "\r\ncontent-length:";
  for (size_t i = 0; i + kName.size() <= blank + 2; ++i) {
    bool same = true;
    for (size_t k = 0; k < kName.size() && same; ++k)
      same = (bytes[i + k] | 0x20) == (kName[k] | 0x20) || bytes[i + k] == kName[k];
    if (!same) continue;
    size_t at = i + kName.size();
    while (at < blank && bytes[at] == ' ') ++at;
    size_t end = at;
    long long value = 0;
    while (end < blank && bytes[end] >= '0' && bytes[end] <= '9') value = value * 10 + (bytes[end++] - '0');
    h.lengthAt = at;
    h.lengthEnd = end;
    h.length = value;
    break;
  }
  return h;
}

// The header with its Content-Length set to `length` (added when it had none).
std::string WithLength(const std::string& header, const Header& h, long long length) {
  if (h.lengthAt != std::string::npos)
    return header.substr(0, h.lengthAt) + std::to_string(length) + header.substr(h.lengthEnd, h.end - h.lengthEnd);
  return header.substr(0, h.end - 2) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string WithStatus(const std::string& header, const char* statusLine) {
  size_t eol = header.find("\r\n");
  return statusLine + header.substr(eol);
}

bool IsBodyFault(Fault f) {
  return f == Fault::kResetMidRecord || f == Fault::kCloseMidRecord || f == Fault::kCloseBeforeEnd;
}

// Relays the client's lines to the server until the client leaves or the
// owner says stop.
class LinePump {
 public:
  LinePump(std::shared_ptr<LoopbackConnection> conn, Upstream& upstream, const std::atomic<bool>& stopping)
      : conn_(std::move(conn)), thread_([this, &upstream, &stopping] {
          std::string line;
          while (!stop_.load() && !stopping.load() && conn_->is_open()) {
            if (conn_->ReadLine(&line, std::chrono::milliseconds(50))) {
              if (!upstream.Send(line + "\r\n")) break;
            } else if (conn_->WaitPeerClosed(std::chrono::milliseconds(0))) {
              break;
            }
          }
          gone_.store(true);
        }) {}
  ~LinePump() {
    stop_.store(true);
    thread_.join();
  }
  bool gone() const { return gone_.load(); }

 private:
  std::shared_ptr<LoopbackConnection> conn_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

}  // namespace

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kRefused:
      return "connection refused";
    case Fault::kSilent:
      return "accept, never answer";
    case Fault::kResetBeforeAnswer:
      return "reset before answer";
    case Fault::kCloseBeforeAnswer:
      return "close before answer";
    case Fault::kResetMidHeader:
      return "reset mid-header";
    case Fault::kResetMidRecord:
      return "reset mid-record";
    case Fault::kCloseMidRecord:
      return "close mid-record";
    case Fault::kCloseBeforeEnd:
      return "close before end mark";
    case Fault::kStatus500:
      return "status 500";
    case Fault::kStatus302:
      return "status 302";
    case Fault::kStatus999:
      return "status 999";
    case Fault::kLengthShort:
      return "Content-Length short";
    case Fault::kLengthLong:
      return "Content-Length long";
    case Fault::kHugeHeader:
      return "10 MB header";
    case Fault::kGarbageBody:
      return "garbage zbin";
    case Fault::kTrickle:
      return "1 byte / 50 ms";
    case Fault::kStallTrickle:
      return "1 byte / 1.5 s";
  }
  return "?";
}

FaultProxy::FaultProxy(uint16_t upstreamPort, Fault fault, std::string onlyPath)
    : upstreamPort_(upstreamPort), fault_(fault), onlyPath_(std::move(onlyPath)) {
  plainPort_ = front_.plain_port();
  tlsPort_ = front_.tls_port();
  front_.HandleDefault([this](const LoopbackRequest& request, LoopbackConnection& conn) { Serve(request, conn); });
  // Refused: the ports were the OS's a moment ago and nothing listens now.
  if (fault_ == Fault::kRefused) front_.Stop();
}

FaultProxy::~FaultProxy() {
  stopping_.store(true);
  front_.Stop();
}

void FaultProxy::Serve(const LoopbackRequest& request, LoopbackConnection& conn) {
  exchanges_.fetch_add(1);
  const Fault fault = request.path.rfind(onlyPath_, 0) == 0 ? fault_ : Fault::kNone;
  if (fault == Fault::kSilent) return conn.KeepOpen();
  if (fault == Fault::kResetBeforeAnswer) return conn.Reset();
  if (fault == Fault::kCloseBeforeAnswer) return conn.Close();

  Upstream upstream(upstreamPort_);
  if (!upstream.ok() || !upstream.Send(request.raw)) return conn.Reset();
  LinePump pump(conn.shared_from_this(), upstream, stopping_);
  auto live = [&] { return !stopping_.load() && !pump.gone() && conn.is_open(); };

  // The header, whole.
  std::string bytes;
  Header h;
  for (auto deadline = Clock::now() + kUpstreamWait; live() && Clock::now() < deadline;) {
    if (!upstream.Receive(&bytes, 20) || (h = FindHeader(bytes)).end != std::string::npos) break;
  }
  if (h.end == std::string::npos) h = FindHeader(bytes);
  if (h.end == std::string::npos) {
    // No header came (the server closed, or is slow beyond reason): hand on what there is.
    conn.Write(bytes);
    return;
  }
  std::string header = bytes.substr(0, h.end);
  std::string body = bytes.substr(h.end);

  if (IsBodyFault(fault)) {
    // The header goes first: a stream's reader sends its commands only after it.
    if (!conn.Write(header)) return;
    // The first records: until the length is reached, the server ends, or it pauses.
    for (auto deadline = Clock::now() + kUpstreamWait; live() && Clock::now() < deadline;) {
      if (h.length >= 0 && body.size() >= static_cast<size_t>(h.length)) break;
      size_t before = body.size();
      if (!upstream.Receive(&body, body.empty() ? 20 : kQuietMs)) break;
      if (!body.empty() && body.size() == before) break;
    }
    // Before the end mark: without the last bytes, which hold the compressed
    // block's end mark and the token before it (the list's own end).
    size_t keep = fault == Fault::kCloseBeforeEnd ? body.size() - std::min(body.size(), kEndBytes) : body.size() / 2;
    conn.Write(std::string_view(body).substr(0, keep));
    if (fault == Fault::kResetMidRecord)
      conn.Reset();
    else
      conn.Close();
    return;
  }

  switch (fault) {
    case Fault::kResetMidHeader:
      conn.Write(header.substr(0, header.size() / 2));
      return conn.Reset();
    case Fault::kStatus500:
      header = WithStatus(header, "HTTP/1.0 500 Internal Server Error");
      break;
    case Fault::kStatus302:
      header = WithStatus(header, "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:1/");
      break;
    case Fault::kStatus999:
      header = WithStatus(header, "HTTP/1.0 999 Odd");
      break;
    case Fault::kLengthShort:
      header = WithLength(header, h, h.length > 0 ? h.length / 2 : 1);
      break;
    case Fault::kLengthLong:
      header = WithLength(header, h, (h.length > 0 ? h.length : 0) + 100000);
      break;
    case Fault::kHugeHeader:
      header.insert(header.size() - 2, "X-Padding: " + std::string(kHugeHeaderBytes, 'p') + "\r\n");
      break;
    case Fault::kGarbageBody: {
      size_t size = h.length > 0 ? static_cast<size_t>(h.length) : kGarbageBytes;
      conn.Write((h.length >= 0 ? WithLength(header, h, static_cast<long long>(size)) : header) +
                 testing_support::GarbageBytes(size));
      // A stream's reader may keep reading: leave it to end the exchange.
      if (h.length < 0) conn.WaitPeerClosed(std::chrono::seconds(5));
      return;
    }
    case Fault::kTrickle:
    case Fault::kStallTrickle: {
      std::string all = header + body;
      body.clear();
      size_t slow = std::min(all.size(), kTrickleBytes);
      const int gapMs = fault == Fault::kTrickle ? 50 : kStallGapMs;
      for (size_t i = 0; i < slow && live(); ++i) {
        conn.Write(std::string_view(all).substr(i, 1));
        for (int slept = 0; slept < gapMs && live(); slept += 50)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      header = all.substr(slow);
      break;
    }
    default:
      break;
  }

  // What stays of the exchange is relayed as it comes.
  if (!conn.Write(header + body)) return;
  std::string more;
  while (live()) {
    more.clear();
    if (!upstream.Receive(&more, 20)) break;
    if (!more.empty() && !conn.Write(more)) break;
  }
}

}  // namespace testing_faults
