#include <gtest/gtest.h>

#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptor_hold.h"
#include "tessel/errors.h"
#include "transport_fixtures.h"

using namespace transport_test;
using namespace testing_support;

namespace {

// Keeps the lowest descriptors busy so that later sockets get numbers
// above 1024 (beyond what a select() set can hold).
using DescriptorFiller = platform::DescriptorHold;

// A parser that disconnects its instance in the middle of the answer, the
// way a host's listener may.
class DisconnectingParser : public CollectingParser {
 public:
  DisconnectingParser(std::shared_ptr<Journal> journal, JInstance* instance)
      : CollectingParser(std::move(journal)), instance_(instance) {}
  i32 ParseBody(const char* data, u64 size) override {
    if (!done_) {
      done_ = true;
      instance_->Disconnect();
      returned.set_value();
    }
    return CollectingParser::ParseBody(data, size);
  }
  std::promise<void> returned;

 private:
  JInstance* instance_;
  bool done_ = false;
};

// What the listener below saw of the other thread.
struct OtherThread {
  std::thread thread;
  std::atomic<int> finishedInTime{-1};
};

// A channel whose first report does what a host's listener may do: wait
// for another thread that uses the manager (to open a feed, say).
class WaitingChannel : public TlsChannel {
 public:
  WaitingChannel(JConnectionManager* m, std::shared_ptr<Journal> journal, const sockaddr_in& server,
                 std::shared_ptr<OtherThread> other)
      : TlsChannel(m, std::move(journal), server, Get("/")), other_(std::move(other)) {}
  void OnSocketError(i32 code, const std::string& text) override {
    if (!waited_) {
      waited_ = true;
      JConnectionManager* m = manager();
      auto finished = std::make_shared<std::promise<void>>();
      auto future = finished->get_future();
      other_->thread = std::thread([m, finished] {
        m->RegisteredCount();
        finished->set_value();
      });
      other_->finishedInTime.store(future.wait_for(5s) == std::future_status::ready ? 1 : 0);
    }
    TlsChannel::OnSocketError(code, text);
  }

 private:
  std::shared_ptr<OtherThread> other_;
  bool waited_ = false;
};

// Throws from the first ParseBody, as a parser out of memory would.
class ThrowingParser : public CollectingParser {
 public:
  using CollectingParser::CollectingParser;
  i32 ParseBody(const char*, u64) override { throw std::bad_alloc(); }
};

// Throws from its first report.
class ThrowingReportChannel : public TlsChannel {
 public:
  using TlsChannel::TlsChannel;
  void OnSocketError(i32 code, const std::string& text) override {
    TlsChannel::OnSocketError(code, text);
    if (!thrown_) {
      thrown_ = true;
      throw std::runtime_error("listener failed");
    }
  }

 private:
  bool thrown_ = false;
};

// A request whose first ParseBody blocks until released.
struct GatedRequest {
  GatedRequest(JConnectionManager* m, u16 port, const std::string& path)
      : channel(new PlainChannel(m, journal, Loopback(port), Get(path))) {
    channel->collector()->gate = &gate;
    entered = channel->collector()->entered.get_future();
  }
  // Starts it and waits until its step is inside the parser.
  bool StartAndWaitInside() {
    return channel->manager()->StartRequest(channel, true) && entered.wait_for(10s) == std::future_status::ready;
  }
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  PlainChannel* channel;
  std::future<void> entered;
};

}  // namespace

// Failures the network thread reports (here a failed TLS handshake) reach
// the listener without the manager's lock held: a listener that waits for
// a thread using the manager does not deadlock.
TEST(ConnectionManager, ReportsFromTheNetworkThreadHoldNoLock) {
  Library lib;
  LoopbackServer server;
  server.Handle("/", Reply(HttpResponse(200, "OK", "plain")));
  Manager manager;
  auto journal = std::make_shared<Journal>();
  auto other = std::make_shared<OtherThread>();
  ASSERT_TRUE(manager->StartRequest(new WaitingChannel(manager.m, journal, Loopback(server.plain_port()), other), true));
  ASSERT_TRUE(journal->WaitDeleted());
  other->thread.join();
  EXPECT_EQ(other->finishedInTime.load(), 1);
  ASSERT_FALSE(journal->Reports().empty());
  EXPECT_EQ(journal->Reports()[0].code, TesselError_SslFailure);
}

// An exception in a receive step or in a report on the network thread
// fails that request only; the manager goes on serving the others.
TEST(ConnectionManager, ExceptionsFailTheRequestNotTheThreads) {
  Library lib;
  LoopbackServer server;
  server.Handle("/a", Reply(HttpResponse(200, "OK", "answer")));
  Manager manager(1);
  auto thrower = std::make_shared<Journal>();
  ASSERT_TRUE(manager->StartRequest(new PlainChannel(manager.m, thrower, Loopback(server.plain_port()), Get("/a"),
                                                     new ThrowingParser(thrower)),
                                    true));
  ASSERT_TRUE(thrower->WaitDeleted());
  ASSERT_EQ(thrower->Reports().size(), 1u);
  EXPECT_EQ(thrower->Reports()[0].code, TesselError_BadResponse);
  EXPECT_EQ(thrower->Reports()[0].text, JHttpRequest::kInternalError);
  EXPECT_TRUE(lib.log.Contains("std::bad_alloc"));

  auto reporter = std::make_shared<Journal>();
  ASSERT_TRUE(manager->StartRequest(new ThrowingReportChannel(manager.m, reporter, Loopback(server.plain_port()),
                                                              Get("/a")),
                                    true));
  ASSERT_TRUE(reporter->WaitDeleted());
  EXPECT_TRUE(lib.log.Contains("listener failed"));

  // Both threads still serve.
  auto after = StartChannel<PlainChannel>(manager, server.plain_port(), Get("/a"));
  ASSERT_TRUE(after->WaitDeleted());
  EXPECT_EQ(after->Body(), "answer");
}

// More sockets than one select() could serve, all registered at once and
// numbered above 1024, plain and TLS: every one is served.
TEST(ConnectionManager, ManyChannelsAtOnceWithHighDescriptors) {
  Library lib(2);
  DescriptorFiller filler(1100);
  ASSERT_EQ(filler.size(), 1100u);
  LoopbackServer server;
  constexpr size_t kPlain = 100, kTls = 20;
  server.Handle("/many", [&server](const LoopbackRequest&, LoopbackConnection& conn) {
    // Nobody is answered before every channel has connected and sent.
    server.WaitForRequests(kPlain + kTls, 30s);
    conn.Write(HttpResponse(200, "OK", "answer"));
  });
  Manager manager(4);
  std::vector<std::shared_ptr<Journal>> journals;
  for (size_t i = 0; i < kPlain; ++i)
    journals.push_back(StartChannel<PlainChannel>(manager, server.plain_port(), Get("/many")));
  for (size_t i = 0; i < kTls; ++i)
    journals.push_back(StartChannel<TlsChannel>(manager, server.tls_port(), Get("/many")));
  for (auto& j : journals) {
    ASSERT_TRUE(j->WaitDeleted());
    EXPECT_EQ(j->Body(), "answer");
    ASSERT_EQ(j->Reports().size(), 1u);
    EXPECT_EQ(j->Reports()[0].code, 0);
  }
  EXPECT_EQ(manager->RegisteredCount(), 0u);
}

// Unregistered while a worker is inside its step: the socket closes at
// once, the request lives on until the step has returned.
TEST(ConnectionManager, ClosedWhileAWorkerRunsItIsDeletedOnlyAfterTheStep) {
  Library lib;
  LoopbackServer server;
  auto held = std::make_shared<ConnectionRegistry>();
  server.Handle("/slow", KeepOpenIn(held, HttpResponse(200, "OK", "body", {}, false)));
  TickingInstance instance;
  ASSERT_TRUE(instance.StartConnectionManager());
  JConnectionManager* manager = instance.connectionManager();
  GatedRequest slow(manager, server.plain_port(), "/slow");
  PlainChannel* channel = slow.channel;
  auto& journal = slow.journal;
  ASSERT_TRUE(slow.StartAndWaitInside());
  // The server goes away too while the worker is busy.
  ASSERT_TRUE(held->WaitFor(1));
  held->Get(0)->Close();
  manager->Unregister(channel);
  EXPECT_EQ(channel->socket(), -1);
  EXPECT_FALSE(manager->IsRegistered(channel));
  // Several passes, each collecting garbage, go by.
  const int ticks = instance.ticks.load();
  ASSERT_TRUE(Eventually([&] { return instance.ticks.load() >= ticks + 3; }));
  EXPECT_FALSE(journal->deleted);
  slow.release.set_value();
  ASSERT_TRUE(journal->WaitDeleted());
  EXPECT_EQ(journal->Body(), "body");
  EXPECT_TRUE(journal->Reports().empty());
}

// A step whose listener blocks, on whichever thread the loop runs it,
// holds up neither the loop nor the other requests: with two workers or
// more, later exchanges are served meanwhile, and the blocked request
// finishes once let go.
TEST(ConnectionManager, ABlockedListenerHoldsUpNoOtherRequest) {
  Library lib;
  LoopbackServer server;
  server.Handle("/blocked", Reply(HttpResponse(200, "OK", "late")));
  server.Handle("/a", Reply(HttpResponse(200, "OK", "answer")));
  for (u32 workers : {2u, 4u}) {
    SCOPED_TRACE(workers);
    Manager manager(workers);
    GatedRequest gated(manager.m, server.plain_port(), "/blocked");
    auto& blocked = gated.journal;
    ASSERT_TRUE(gated.StartAndWaitInside());
    for (int i = 0; i < 3; ++i) {
      auto other = StartChannel<PlainChannel>(manager, server.plain_port(), Get("/a"));
      ASSERT_TRUE(other->WaitDeleted());
      EXPECT_EQ(other->Body(), "answer");
    }
    EXPECT_FALSE(blocked->deleted);
    gated.release.set_value();
    ASSERT_TRUE(blocked->WaitDeleted());
    EXPECT_EQ(blocked->Body(), "late");
  }
}

// A listener on a worker disconnects the instance: Disconnect returns,
// and the manager, its threads and its requests all go away afterwards.
TEST(ConnectionManager, DisconnectFromAListenerOnAWorker) {
  Library lib;
  LoopbackServer server;
  auto held = std::make_shared<ConnectionRegistry>();
  server.Handle("/stall", KeepOpenIn(held));
  server.Handle("/a", Reply(HttpResponse(200, "OK", "x")));
  {
    TickingInstance instance;
    ASSERT_TRUE(instance.StartConnectionManager());
    JConnectionManager* manager = instance.connectionManager();
    auto stalled = std::make_shared<Journal>();
    ASSERT_TRUE(manager->StartRequest(new PlainChannel(manager, stalled, Loopback(server.plain_port()), Get("/stall")), true));
    ASSERT_TRUE(held->WaitFor(1));
    auto journal = std::make_shared<Journal>();
    auto* parser = new DisconnectingParser(journal, &instance);
    auto returned = parser->returned.get_future();
    ASSERT_TRUE(manager->StartRequest(
        new PlainChannel(manager, journal, Loopback(server.plain_port()), Get("/a"), parser), true));
    ASSERT_EQ(returned.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(instance.IsConnected());
    EXPECT_EQ(instance.connectionManager(), nullptr);
    ASSERT_TRUE(journal->WaitDeleted());
    ASSERT_TRUE(stalled->WaitDeleted());
    EXPECT_TRUE(held->Get(0)->WaitPeerClosed());
  }
  ASSERT_TRUE(Eventually([] { return JConnectionManager::LiveCount() == 0; }));
}

// The network thread's tick disconnects the instance.
TEST(ConnectionManager, DisconnectFromTheTickOnTheNetworkThread) {
  Library lib;
  LoopbackServer server;
  auto held = std::make_shared<ConnectionRegistry>();
  server.Handle("/stall", KeepOpenIn(held));
  auto stalled = std::make_shared<Journal>();
  {
    TickingInstance instance;
    std::promise<void> disconnected;
    instance.onTick = [&](TickingInstance* self, int n) {
      if (n == 5) {
        self->Disconnect();
        disconnected.set_value();
      }
    };
    ASSERT_TRUE(instance.StartConnectionManager());
    JConnectionManager* manager = instance.connectionManager();
    ASSERT_TRUE(manager->StartRequest(new PlainChannel(manager, stalled, Loopback(server.plain_port()), Get("/stall")), true));
    ASSERT_EQ(disconnected.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(stalled->WaitDeleted());
    ASSERT_TRUE(Eventually([] { return JConnectionManager::LiveCount() == 0; }));
    EXPECT_EQ(instance.ticks.load(), 5);
  }
}

// Stop closes every registered request; auto-release ones are deleted,
// the others are left to their owner. A second unregister is only a
// warning and never a second delete.
TEST(ConnectionManager, StopClosesEverythingAndDeletesWhatItOwns) {
  Library lib(3);
  LoopbackServer server;
  auto held = std::make_shared<ConnectionRegistry>();
  server.Handle("/stall", KeepOpenIn(held));
  Manager manager;
  auto owned = std::make_shared<Journal>(), twice = std::make_shared<Journal>(), kept = std::make_shared<Journal>();
  auto* ownedChannel = new PlainChannel(manager.m, owned, Loopback(server.plain_port()), Get("/stall"));
  auto* twiceChannel = new PlainChannel(manager.m, twice, Loopback(server.plain_port()), Get("/stall"));
  auto* keptChannel = new PlainChannel(manager.m, kept, Loopback(server.plain_port()), Get("/stall"));
  keptChannel->autoRelease = false;
  ASSERT_TRUE(manager->StartRequest(ownedChannel, false));
  ASSERT_TRUE(manager->StartRequest(keptChannel, false));
  ASSERT_TRUE(manager->StartRequest(twiceChannel, false));
  twiceChannel->AcquireHold();
  manager->Unregister(twiceChannel);
  manager->Unregister(twiceChannel);
  twiceChannel->ReleaseHold();
  EXPECT_TRUE(lib.log.Contains("already in garbage collector"));
  ASSERT_TRUE(twice->WaitDeleted());
  ASSERT_TRUE(held->WaitFor(3));
  JConnectionManager::Destroy(manager.m);
  manager.m = nullptr;
  EXPECT_TRUE(owned->deleted);
  EXPECT_FALSE(kept->deleted);
  EXPECT_EQ(keptChannel->socket(), -1);
  EXPECT_TRUE(owned->Reports().empty());
  delete keptChannel;
}
