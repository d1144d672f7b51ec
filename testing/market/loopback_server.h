// The loopback trading server: a small HTTP/1.x server for tests that listens
// on 127.0.0.1 only, in plain HTTP and in TLS, on ports the OS picks.
//
// Every request it receives is parsed, recorded, and routed by its path (the
// part of the target before '?') to a handler registered for that path; a
// path without a handler gets a 404 answer. A handler writes whatever bytes
// it likes through its connection, so misbehaviour is just another handler:
// answers cut into pieces down to one byte, stalls, closes in the middle of
// an answer, resets, bad status lines, oversized headers and garbage.
//
// After a handler returns the server closes the connection in order (TLS
// close_notify, then FIN), unless the handler chose otherwise:
//   conn.KeepAlive()  read and route the next request on the same connection;
//   conn.KeepOpen()   keep the connection open, untouched, until the server
//                     stops or someone calls Close/Reset on it (streaming
//                     feeds, stalls, pushes from the test thread);
//   conn.Close() / conn.CloseAbruptly() / conn.Reset()  end it right away.
//
// Example:
//
//   testing_support::LoopbackServer server;
//   server.Handle("/quote", [](const LoopbackRequest& req, LoopbackConnection& conn) {
//     conn.Write(testing_support::HttpResponse(200, "OK", "price=" + req.query));
//   });
//   auto feeds = std::make_shared<testing_support::ConnectionRegistry>();
//   server.Handle("/feed", testing_support::KeepOpenIn(feeds,
//       testing_support::HttpResponse(200, "OK", "", {}, /*content_length=*/false)));
//   server.SetChunking({1, std::chrono::milliseconds(1)});   // one byte per send
//
//   ... connect a client to 127.0.0.1:server.plain_port() or server.tls_port() ...
//
//   ASSERT_TRUE(server.WaitForRequests(2));
//   EXPECT_EQ(server.Requests()[0].path, "/quote");
//   ASSERT_TRUE(feeds->WaitFor(1));
//   std::string line;
//   ASSERT_TRUE(feeds->Get(0)->ReadLine(&line));        // "ADD 1 EQ SBER"
//   feeds->Get(0)->Write("pushed from the test\n");
//
// Threads: one accepts, one more serves each connection. The destructor stops
// accepting, wakes every wait (handlers' reads and writes fail from then on),
// closes every connection and joins every thread. A LoopbackConnection may
// outlive its server (a registry holding it); its writes then fail.
//
// TLS uses a key and a self-signed certificate made in memory once per
// process (EC P-256). The server accepts TLS 1.0 up to 1.3 at security level
// 0, so clients that force an old protocol still connect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct LoopbackRequest {
  std::string method;   // "GET"
  std::string target;   // "/path?a=1"
  std::string path;     // "/path"
  std::string query;    // "a=1" (without '?'; "" when there is none)
  std::string version;  // "HTTP/1.0"
  HeaderList headers;   // in order, names and values as sent (values trimmed)
  std::string body;     // by Content-Length
  bool tls = false;     // came in on the TLS listener
  int connection_id = 0;  // the same for requests on one kept-alive connection
  std::string raw;      // the exact bytes: request line, headers and body

  // The first header of that name (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// How writes are cut: piece_size 0 sends each write whole; otherwise every
// piece of piece_size bytes is its own send (its own TLS record), with an
// optional pause between pieces so the client sees split reads.
struct Chunking {
  size_t piece_size = 0;
  std::chrono::milliseconds pause{0};
};

namespace loopback_detail {
struct Shared;
}

}  // namespace testing_support

namespace platform {
class Waker;
}

namespace testing_support {

// One accepted connection. Shared: the server keeps it while its thread runs,
// and a handler may hand it to the test (shared_from_this) to push data or
// read lines later. All operations are thread-safe; once the connection is
// closed, reset, broken by the peer or its server stopped, reads and writes
// fail (return false) instead of touching the socket.
class LoopbackConnection : public std::enable_shared_from_this<LoopbackConnection> {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  int id() const { return id_; }
  bool tls() const { return tls_; }
  // True until the connection was closed, reset, failed, or the server stopped.
  bool is_open();

  // Writes all bytes, cut as the server's current chunking says (or as the
  // given chunking says). False when the connection is closed or broken.
  bool Write(std::string_view bytes);
  bool Write(std::string_view bytes, Chunking chunking);

  // Reads one line the client sent (up to '\n'; the "\n" or "\r\n" is
  // removed). False on timeout, end of stream, error or server stop. For
  // every wait below, a negative timeout waits without a time limit.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Reads, parses and records the next request on this connection. Does not
  // route it. False on timeout, end of stream, a malformed request or stop.
  bool ReadRequest(LoopbackRequest* request,
                   std::chrono::milliseconds timeout = kDefaultTimeout);
  // Waits until the client closed its side (FIN or reset) without consuming
  // what it sent. False on timeout or stop.
  bool WaitPeerClosed(std::chrono::milliseconds timeout = kDefaultTimeout);

  // After the handler returns: route the next request on this connection.
  void KeepAlive();
  // After the handler returns: keep the connection open until the server
  // stops or Close/CloseAbruptly/Reset is called (from any thread).
  void KeepOpen();

  // Orderly end: TLS close_notify, then FIN. What the client sends later is
  // drained so the close does not turn into a reset.
  void Close();
  // FIN without TLS close_notify (on plain connections the same as Close).
  void CloseAbruptly();
  // SO_LINGER 0 and close: the client sees a reset (ECONNRESET).
  void Reset();

 private:
  friend class LoopbackServer;
  enum class After { kClose, kKeepAlive, kKeepOpen };
  enum class Wait { kReady, kTimeout, kStopped };
  enum class Next { kRequest, kEnd, kBad };

  LoopbackConnection(std::shared_ptr<loopback_detail::Shared> shared, int fd, bool tls,
                     int id);

  bool Handshake();
  Next NextRequest(LoopbackRequest* request, std::chrono::steady_clock::time_point deadline);
  // Reads more bytes into in_; false on end of stream, error or stop.
  bool FillInput(std::chrono::steady_clock::time_point deadline);
  bool SendAll(std::string_view bytes);
  bool Pause(std::chrono::milliseconds pause);
  Wait WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline);
  void Shut(bool notify);
  // Ends the connection for good: drains what the client still sends for a
  // short while after an orderly close, then releases the socket.
  void Finish();
  void Wake();
  After after();

  std::shared_ptr<loopback_detail::Shared> shared_;
  const bool tls_;
  const int id_;
  // Signalled once the connection is closed, and never drained.
  std::unique_ptr<platform::Waker> wake_;

  std::mutex ioMu_;  // guards everything below
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool writable_ = true;  // false after Close/Reset/failure
  bool shut_ = false;     // the orderly close has been sent
  std::string in_;        // received but not yet consumed
  After after_ = After::kClose;
};

using LoopbackHandler = std::function<void(const LoopbackRequest&, LoopbackConnection&)>;

// Connections kept open by handlers, for the test thread to reach.
class ConnectionRegistry {
 public:
  void Add(std::shared_ptr<LoopbackConnection> conn);
  // Waits until at least n connections were added.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The i-th added connection, null when there is none.
  std::shared_ptr<LoopbackConnection> Get(size_t i);
  size_t size();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<LoopbackConnection>> conns_;
};

class LoopbackServer {
 public:
  LoopbackServer();
  // Listens on these ports of 127.0.0.1 (0: one the OS picks); throws
  // std::runtime_error when a port is taken.
  LoopbackServer(uint16_t plain_port, uint16_t tls_port);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  // Stops accepting, ends every connection and joins their threads; no
  // handler runs afterwards. Idempotent; the destructor calls it. An owner
  // whose handlers use its own members calls it first in its destructor.
  void Stop();
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t plain_port() const { return plainPort_; }
  uint16_t tls_port() const { return tlsPort_; }
  uint16_t port(bool tls) const { return tls ? tlsPort_ : plainPort_; }

  // Routes requests whose path is exactly `path`; replaces an earlier handler.
  void Handle(const std::string& path, LoopbackHandler handler);
  // For paths without a handler; by default a 404 answer.
  void HandleDefault(LoopbackHandler handler);
  // Applies to every write from now on, on every connection.
  void SetChunking(Chunking chunking);

  // Requests received so far, in order of arrival.
  std::vector<LoopbackRequest> Requests();
  size_t RequestCount();
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Connections accepted so far (a TLS one counts before its handshake).
  size_t AcceptedCount();
  bool WaitForAccepted(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // TLS connections accepted from now on complete the handshake and then
  // neither read nor write, until the server stops.
  void SetSilentAfterHandshake(bool on) { silentAfterHandshake_.store(on); }
  // TLS connections accepted from now on never start the handshake: the
  // server accepts the TCP connection and says nothing, until it stops.
  void SetSilentBeforeHandshake(bool on) { silentBeforeHandshake_.store(on); }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void AcceptLoop();
  void Serve(std::shared_ptr<LoopbackConnection> conn);
  LoopbackHandler Route(const std::string& path);

  std::shared_ptr<loopback_detail::Shared> shared_;
  int plainFd_ = -1;
  int tlsFd_ = -1;
  uint16_t plainPort_ = 0;
  uint16_t tlsPort_ = 0;
  std::thread acceptThread_;
  std::vector<Worker> workers_;  // touched by the accept thread, then the destructor

  std::mutex routesMu_;
  std::map<std::string, LoopbackHandler> routes_;
  LoopbackHandler defaultHandler_;
  std::atomic<bool> silentAfterHandshake_{false};
  std::atomic<bool> silentBeforeHandshake_{false};
};

// ---- answers ----

// "HTTP/1.0 <status> <reason>\r\nContent-Length: <n>\r\n<extra>\r\n<body>".
// Without Content-Length the body ends where the server closes.
std::string HttpResponse(int status, std::string_view reason, std::string_view body,
                         const HeaderList& extra = {}, bool content_length = true);
// A status line no HTTP client accepts, then a blank line.
std::string BadStatusLine();
// A 200 answer whose header block is at least header_bytes long.
std::string OversizedHeaderResponse(size_t header_bytes);
// n bytes that are not HTTP (never starting with "HTTP"), the same every call.
std::string GarbageBytes(size_t n);

// ---- ready-made handlers ----

// Writes these bytes (cut by the server's chunking), then closes in order.
LoopbackHandler Reply(std::string bytes);
// Accepts the request and never answers, until the server stops.
LoopbackHandler Stall();
// Writes the first `keep` bytes of the answer, then closes in order (with
// TLS, close_notify is left out when abrupt is true).
LoopbackHandler CloseMidAnswer(std::string answer, size_t keep, bool abrupt = false);
// Writes these bytes (maybe none), then resets the connection.
LoopbackHandler ResetAfter(std::string bytes);
// Writes these bytes (maybe none), keeps the connection open and adds it to
// the registry.
LoopbackHandler KeepOpenIn(std::shared_ptr<ConnectionRegistry> registry, std::string bytes = "");
// Writes these bytes (an answer's header, say), then says nothing more and
// keeps the connection open until the server stops.
LoopbackHandler StallAfter(std::string bytes);

}  // namespace testing_support
