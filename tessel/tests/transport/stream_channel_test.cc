// Long-lived channels: the keyed slot map's liveness rule and the heartbeat
// that pings every registered slot, over real streams to the loopback
// server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessel_channel_slot_map.h"
#include "tessel_stream_channel.h"
#include "transport_fixtures.h"

namespace transport_test {
namespace {

using testing_support::HttpResponse;
using testing_support::LoopbackConnection;
using testing_support::LoopbackRequest;
using testing_support::LoopbackServer;

// What the streams of one test did: how many were made, which are gone,
// and the server's end of each, by the stream's name (its query).
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int created = 0;
  int reports = 0;
  std::set<const void*> deleted;
  std::map<std::string, std::shared_ptr<LoopbackConnection>> connections;

  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
  bool IsDeleted(const void* stream) {
    std::lock_guard<std::mutex> lock(mu);
    return deleted.count(stream) != 0;
  }
  std::shared_ptr<LoopbackConnection> Connection(const std::string& name) {
    std::shared_ptr<LoopbackConnection> conn;
    WaitUntil([&] { return (conn = connections[name]) != nullptr; });
    return conn;
  }
};

class TestStream : public JStreamChannel {
 public:
  TestStream(JConnectionManager* manager, const sockaddr_in& server, const std::string& name,
             std::shared_ptr<Tally> tally)
      : JStreamChannel(manager, new CollectingParser(std::make_shared<Journal>()), server, "/s", name, "stream_test",
                       1),
        tally_(std::move(tally)) {}
  ~TestStream() override {
    std::lock_guard<std::mutex> lock(tally_->mu);
    tally_->deleted.insert(this);
    tally_->cv.notify_all();
  }

  // Writes a command line as the class on top of a stream does.
  bool Command(const std::string& line) {
    SendStatus status;
    i32 code = 0;
    std::string text;
    {
      sys::JMutexLock send(sendLock_);
      status = WriteCommandLocked(line, &code, &text);
    }
    return FinishSend(status, code, text);
  }

 protected:
  void ReportToListeners(const std::string&, i32) override {
    std::lock_guard<std::mutex> lock(tally_->mu);
    ++tally_->reports;
    tally_->cv.notify_all();
  }

 private:
  std::shared_ptr<Tally> tally_;
};

class StreamChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Handle("/s", [tally = tally](const LoopbackRequest& req, LoopbackConnection& conn) {
      conn.Write(HttpResponse(200, "OK", "", {}, /*content_length=*/false));
      conn.KeepOpen();
      std::lock_guard<std::mutex> lock(tally->mu);
      tally->connections[req.query] = conn.shared_from_this();
      tally->cv.notify_all();
    });
  }

  // Makes the stream named name (counted), as a family's create step does.
  auto Maker(const std::string& name) {
    return [this, name](JConnectionManager* m) {
      {
        std::lock_guard<std::mutex> lock(tally->mu);
        ++tally->created;
      }
      return new TestStream(m, Loopback(server.plain_port()), name, tally);
    };
  }
  int created() {
    std::lock_guard<std::mutex> lock(tally->mu);
    return tally->created;
  }

  Library lib;
  LoopbackServer server;
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  Manager manager;
};

TEST_F(StreamChannelTest, SlotMapKeepsTheLivenessRulePerKey) {
  JChannelSlotMap<std::string, TestStream> streams;
  auto use = [&](const std::string& key, const std::string& name) {
    TestStream* s = streams.HoldOrCreate(key, manager.m, Maker(name));
    if (s) s->ReleaseHold();
    return s;
  };

  // The first use of a key makes its stream; later uses share it, and
  // another key gets its own.
  EXPECT_EQ(streams.Hold("a"), nullptr);
  TestStream* a = use("a", "a1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(use("a", "unused"), a);
  TestStream* b = use("b", "b1");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(created(), 2);
  EXPECT_EQ(streams.size(), 2u);

  // Concurrent first uses of one key make one stream, which all share.
  {
    constexpr int kThreads = 8;
    std::vector<TestStream*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { seen[i] = use("c", "c" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(created(), 3);
    ASSERT_NE(seen[0], nullptr);
    for (TestStream* s : seen) EXPECT_EQ(s, seen[0]);
  }

  // A failed stream stays in its slot (Hold finds it) until the key's next
  // use, which replaces it; a hold keeps the old one alive until released,
  // and only then may the manager delete it. Other keys are untouched.
  TestStream* old = streams.Hold("a");
  ASSERT_EQ(old, a);
  a->OnParserError(TesselError_BadResponse, "bad record");
  EXPECT_TRUE(a->failed());
  EXPECT_TRUE(tally->WaitUntil([&] { return tally->reports == 1; }));
  TestStream* a2 = use("a", "a2");
  ASSERT_NE(a2, nullptr);
  EXPECT_NE(a2, a);
  EXPECT_EQ(created(), 4);
  EXPECT_EQ(use("b", "unused"), b);
  ASSERT_TRUE(tally->Connection("a2"));  // the manager has run since
  EXPECT_FALSE(tally->IsDeleted(old));
  EXPECT_TRUE(old->failed());
  old->ReleaseHold();
  EXPECT_TRUE(tally->WaitUntil([&] { return tally->deleted.count(old) == 1; }));

  // Release gives every key's stream back.
  streams.Release(manager.m);
  EXPECT_EQ(streams.Hold("b"), nullptr);
  EXPECT_TRUE(tally->WaitUntil([&] { return tally->deleted.size() == 4; }));
}

TEST_F(StreamChannelTest, HeartbeatPingsEveryRegisteredStream) {
  JStreamHeartbeat heartbeat;
  JChannelSlot<TestStream> single, unregistered;
  auto keyed = std::make_unique<JChannelSlotMap<int, TestStream>>();
  single.PingWithHeartbeat(heartbeat);
  keyed->PingWithHeartbeat(heartbeat);
  auto make = [&](JChannelSlot<TestStream>& slot, const std::string& name) {
    TestStream* s = slot.HoldOrCreate(manager.m, Maker(name));
    if (s) s->ReleaseHold();
    return s;
  };
  auto makeKeyed = [&](int key, const std::string& name) {
    TestStream* s = keyed->HoldOrCreate(key, manager.m, Maker(name));
    if (s) s->ReleaseHold();
    return s;
  };
  std::map<std::string, TestStream*> all = {
      {"single", make(single, "single")},  {"unregistered", make(unregistered, "unregistered")},
      {"k1", makeKeyed(1, "k1")},          {"k2", makeKeyed(2, "k2")},
      {"failed", makeKeyed(3, "failed")},
  };
  for (const auto& [name, stream] : all) ASSERT_NE(stream, nullptr) << name;
  all["failed"]->OnParserError(TesselError_BadResponse, "bad record");

  // One beat, then a marker on every stream: the first line each server
  // end reads tells whether the beat pinged it.
  heartbeat.PingAll();
  for (const auto& [name, stream] : all) EXPECT_TRUE(stream->Command("MARK\n")) << name;
  const std::map<std::string, std::string> first = {
      {"single", "PING 1"}, {"k1", "PING 1"}, {"k2", "PING 1"}, {"unregistered", "MARK"}, {"failed", "MARK"},
  };
  for (const auto& [name, line] : first) {
    SCOPED_TRACE(name);
    auto conn = tally->Connection(name);
    ASSERT_TRUE(conn);
    std::string got;
    ASSERT_TRUE(conn->ReadLine(&got));
    EXPECT_EQ(got, line);
  }

  // A registered map that goes leaves the heartbeat: the next beat pings
  // what remains.
  keyed->Release(manager.m);
  keyed.reset();
  heartbeat.PingAll();
  EXPECT_TRUE(all["single"]->Command("MARK\n"));
  auto conn = tally->Connection("single");
  std::string got;
  ASSERT_TRUE(conn->ReadLine(&got));
  EXPECT_EQ(got, "MARK");
  ASSERT_TRUE(conn->ReadLine(&got));
  EXPECT_EQ(got, "PING 1");
  ASSERT_TRUE(conn->ReadLine(&got));
  EXPECT_EQ(got, "MARK");

  single.Release(manager.m);
  unregistered.Release(manager.m);
}

}  // namespace
}  // namespace transport_test
