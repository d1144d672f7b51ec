// Shared pieces of the channel, TLS, manager and framework tests: a parser
// that collects the body, channels that record their socket-error reports,
// and the library started with a recording log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tessel/tessel.h"
#include "tessel_connection_manager.h"
#include "tessel_http_request.h"
#include "tessel_https_request.h"
#include "tessel_instance.h"
#include "testing/market/loopback_server.h"
#include "testing/support/closed_port.h"
#include "testing/support/recording_logger.h"
#include "testing/support/waiter.h"

namespace transport_test {

using namespace tessel;
using namespace std::chrono_literals;

// The library started for one test (TLS context included), with its log
// kept in memory.
struct Library {
  explicit Library(u32 level = 4) { EXPECT_TRUE(Startup(&log, level, "Test")); }
  ~Library() { Shutdown(); }
  testing_support::RecordingLogger log;
};

inline sockaddr_in Loopback(u16 port) {
  sockaddr_in a{};
  EXPECT_TRUE(platform::MakeAddress("127.0.0.1", port, &a));
  return a;
}

// A port nothing listens on: bound once by the OS, then released.
inline u16 ClosedPort() { return testing_support::ClosedLoopbackPort(); }

struct Report {
  i32 code;
  std::string text;
  bool registered;  // whether the manager still had the request at the call
};

// What one request saw: its parser's body and errors, its socket-error
// reports, whether it has been deleted. Outlives the request.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  std::vector<std::string> parserErrors;  // "code:text"
  std::vector<Report> reports;
  bool deleted = false;

  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  bool WaitReports(size_t n) {
    return WaitUntil([n](Journal& j) { return j.reports.size() >= n; });
  }
  bool WaitDeleted() {
    return WaitUntil([](Journal& j) { return j.deleted; });
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(mu);
    return reports;
  }
  std::string Body() {
    std::lock_guard<std::mutex> lock(mu);
    return body;
  }
  std::vector<std::string> ParserErrors() {
    std::lock_guard<std::mutex> lock(mu);
    return parserErrors;
  }
};

// Collects the body; optionally blocks inside ParseBody until released.
class CollectingParser : public TesselParser {
 public:
  explicit CollectingParser(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  i32 ParseBody(const char* data, u64 size) override {
    if (gate) {
      entered.set_value();
      gate->wait();
      gate = nullptr;
    }
    std::lock_guard<std::mutex> lock(journal_->mu);
    journal_->body.append(data, size);
    journal_->cv.notify_all();
    return static_cast<i32>(size);
  }
  i32 OnError(i32 code, const char* text) override {
    std::lock_guard<std::mutex> lock(journal_->mu);
    journal_->parserErrors.push_back(std::to_string(code) + ":" + text);
    journal_->cv.notify_all();
    return code;
  }

  // Set before the request starts: the first ParseBody signals `entered`
  // and waits for the gate.
  std::shared_future<void>* gate = nullptr;
  std::promise<void> entered;

 private:
  std::shared_ptr<Journal> journal_;
};

// A channel of either kind that records its reports and its deletion.
template <typename Base>
class RecordingChannel : public Base {
 public:
  // parser defaults to a CollectingParser on the journal.
  RecordingChannel(JConnectionManager* m, std::shared_ptr<Journal> journal, const sockaddr_in& server,
                   std::string text = "", TesselParser* parser = nullptr)
      : Base(m, parser ? parser : new CollectingParser(journal), server), journal_(std::move(journal)),
        text_(std::move(text)) {}
  ~RecordingChannel() override {
    std::lock_guard<std::mutex> lock(journal_->mu);
    journal_->deleted = true;
    journal_->cv.notify_all();
  }

  bool BuildRequest() override { return text_.empty() || this->Format("%s", text_.c_str()); }
  void OnSocketError(i32 code, const std::string& text) override {
    bool registered = this->manager() && this->manager()->IsRegistered(this);
    std::lock_guard<std::mutex> lock(journal_->mu);
    journal_->reports.push_back(Report{code, text, registered});
    journal_->cv.notify_all();
  }
  bool IsAutoRelease() override { return autoRelease; }
  CollectingParser* collector() { return static_cast<CollectingParser*>(this->parser()); }

  bool autoRelease = true;

 private:
  std::shared_ptr<Journal> journal_;
  std::string text_;
};

using PlainChannel = RecordingChannel<JHttpRequest>;
using TlsChannel = RecordingChannel<JHttpsRequest>;

inline std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.0\r\n\r\n"; }

// An instance whose tick can be watched and steered, and whose cookie a
// test sets.
class TickingInstance : public JInstance {
 public:
  TickingInstance() : JInstance(TesselConfig{}) {}
  ~TickingInstance() override { Disconnect(); }
  void Heartbeat() override {
    int n = ticks.fetch_add(1) + 1;
    if (onTick) onTick(this, n);
  }
  // Always due: the manager ticks as often as it may (every few ms), so a
  // test can count passes by ticks.
  double NextHeartbeatMs() override { return 0; }
  void SetCookie(const std::string& cookie) {
    platform::MutexLock guard(m_sessionLock);
    m_cookie = cookie;
  }
  std::atomic<int> ticks{0};
  // Set before the manager starts.
  std::function<void(TickingInstance*, int)> onTick;
};

// A running manager without an instance.
struct Manager {
  explicit Manager(u32 workers = 4) {
    TesselConfig config;
    config.maxWorkerThreads = workers;
    m = new JConnectionManager(nullptr, &config);
    EXPECT_TRUE(m->Start());
  }
  ~Manager() { JConnectionManager::Destroy(m); }
  JConnectionManager* operator->() { return m; }
  JConnectionManager* m;
};

// Starts a recording channel of kind Channel to the server's port of that
// kind; returns its journal.
template <typename Channel>
std::shared_ptr<Journal> StartChannel(Manager& manager, u16 port, const std::string& text, bool async = true,
                                      bool expectStarted = true) {
  auto journal = std::make_shared<Journal>();
  auto* channel = new Channel(manager.m, journal, Loopback(port), text);
  EXPECT_EQ(manager->StartRequest(channel, async), expectStarted);
  return journal;
}

}  // namespace transport_test
