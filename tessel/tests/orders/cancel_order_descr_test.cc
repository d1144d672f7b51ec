// The description of a refused order: the record's parser on its own
// (charsets, pieces, bounds), then the request against the loopback order
// service.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tessel/errors.h"
#include "tessel/order_records.h"
#include "tessel/tessel.h"
#include "tessel_cancel_order_request.h"
#include "tessel_instance.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/order_records.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"
#include "testing/support/parser_feed.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"
#include "testing/support/waiter.h"

using namespace tessel;
using testing_support::FeedAnswer;
using testing_support::OrderErrorRow;
using testing_support::OrderService;

namespace {

// Keeps every description and error, in order.
class DescrRecorder : public TesselCancelOrderDescrListener {
 public:
  // Formats as "descr <orderNo> <time> '<text>' cookie <cookie>". Described() builds the same
  // string for order 123 at kTime with cookie 9.
  void OnDescription(const JOrderErrorDescr& d, u64 cookie) override {
    Add("descr " + std::to_string(d.orderNo) + " " + std::to_string(static_cast<unsigned long long>(d.time)) + " '" +
        d.text + "' cookie " + std::to_string(cookie));
  }
  // Formats as "error <code> '<text>' cookie <cookie>". Tests compare these strings whole, so the
  // exact spacing and quotes matter.
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    Add("error " + std::to_string(code) + " '" + text + "' cookie " + std::to_string(cookie));
  }
  // Returns a copy taken under the lock, so a test can read it while a worker thread's callback
  // appends.
  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  // Waits up to ten seconds for at least n reports and returns false on timeout. Add notifies
  // every waiter, so the predicate is checked after each append.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_.size() >= n; });
  }

 private:
  void Add(std::string r) {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

// The description time every record here carries; Described prints it as an unsigned decimal.
const uint64_t kTime = testing_support::PackedDate(2017, 5, 12, 10, 30, 0);

// The whole answer: header with the Content-Type, then the compressed
// record (and a list end when asked), in blocks of blockSize bytes.
std::string DescrAnswer(const std::string& contentType, const std::string& text, bool endMark = false,
                        size_t blockSize = 0) {
  // The record always has order number 123 and kTime. Only the text varies between answers.
  testing_support::NibbleWriter w;
  testing_support::WriteOrderError(w, OrderErrorRow{123, kTime, text});
  if (endMark) w.EndList();
  const auto body = testing_support::ZbinEncoder::Compress(w.bytes(), blockSize);
  std::string out = "HTTP/1.0 200 OK\r\n";
  // An empty contentType omits the header entirely, which is how the "plain record" and length
  // cases give no charset at all.
  if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
  out += "\r\n";
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

// The report expected for order 123 at kTime. Cookie 9 matches every parser below and the first
// request in RequestAndAnswer.
std::string Described(const std::string& text) {
  return "descr 123 " + std::to_string(static_cast<unsigned long long>(kTime)) + " '" + text + "' cookie 9";
}

const std::string kBadPrice = "Bad price";
// "Ошибка" in UTF-8 and in CP1251.
const std::string kErrorUtf8 = "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0";
const std::string kError1251 = "\xCE\xF8\xE8\xE1\xEA\xE0";

}  // namespace

// Each answer is fed with steps 0, 1 and 100, and all three must give the same reports. The cases
// cover the charset cases (kept, converted to CP1251, passed through unchanged), the text bound
// (2047 bytes accepted, 2048 rejected) and a refused HTTP status.
TEST(CancelOrderDescrParser, Answers) {
  struct Case {
    const char* what;
    std::string answer;
    std::vector<std::string> reports;
  } cases[] = {
      {"plain record", DescrAnswer("", kBadPrice), {Described(kBadPrice)}},
      {"CP1251 named: untouched", DescrAnswer("text/html; charset=CP1251", kError1251), {Described(kError1251)}},
      {"UTF-8 converted", DescrAnswer("text/html; charset=UTF-8", kErrorUtf8), {Described(kError1251)}},
      {"windows-1251 converted as itself",
       DescrAnswer("text/html;charset=windows-1251;q=1", kError1251),
       {Described(kError1251)}},
      {"a character CP1251 lacks becomes '?'",
       DescrAnswer("text/html; charset=UTF-8",
                   "a\xE4\xB8\xAD"
                   "b"),
       {Described("a?b")}},
      {"unknown charset: as received", DescrAnswer("text/html; charset=x-none", kError1251), {Described(kError1251)}},
      {"a list end after the record ends the answer", DescrAnswer("", kBadPrice, true), {Described(kBadPrice)}},
      {"longest text", DescrAnswer("", std::string(2047, 'x')), {Described(std::string(2047, 'x'))}},
      {"text too long",
       DescrAnswer("", std::string(2048, 'x')),
       {"error -1001 'Parse error: tessel_cancel_order_request, line 49' cookie 9"}},
      {"refused status", "HTTP/1.0 404 Not Found\r\n\r\n", {"error -1001 'Not Found' cookie 9"}},
  };
  // A fresh parser and recorder per step, so no state carries over between ways of feeding the
  // same answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t step : {size_t{0}, size_t{1}, size_t{100}}) {
      SCOPED_TRACE(step);
      DescrRecorder listener;
      JGetCancelOrderDescrParser parser(&listener, 9);
      FeedAnswer(parser, c.answer, step);
      EXPECT_EQ(listener.reports(), c.reports);
    }
  }
}

// A 1500-byte text compressed in blocks of 1, 5 and 1000 bytes and fed 3 bytes at a time. The
// record spans many blocks, yet exactly one description must come out.
TEST(CancelOrderDescrParser, RecordSplitOverBlocksIsDeliveredOnce) {
  for (size_t block : {size_t{1}, size_t{5}, size_t{1000}}) {
    SCOPED_TRACE(block);
    DescrRecorder listener;
    JGetCancelOrderDescrParser parser(&listener, 9);
    const std::string text(1500, 'y');
    FeedAnswer(parser, DescrAnswer("", text, false, block), 3);
    EXPECT_EQ(listener.reports(), std::vector<std::string>{Described(text)});
  }
}

TEST(CancelOrderDescrParser, ARecordPastTheLargestFailsWholeOrInPieces) {
  // Values appended after the text take the record past its largest legal
  // size: it fails however the answer arrives.
  testing_support::NibbleWriter w;
  w.Int(123);
  w.Date(kTime);
  w.String(std::string(2000, 'x'));
  w.String(std::string(200, 'z'));
  w.EndRecord();
  const std::string answer = testing_support::OkAnswer(testing_support::ZbinEncoder::Compress(w.bytes()));
  for (size_t step : {size_t{0}, size_t{1}, size_t{100}}) {
    SCOPED_TRACE(step);
    DescrRecorder listener;
    JGetCancelOrderDescrParser parser(&listener, 9);
    EXPECT_LT(FeedAnswer(parser, answer, step), 0);
    ASSERT_EQ(listener.reports().size(), 1u);
    // rfind with position 0 only matches at the start, so this checks that the single report is an
    // "error -1001" report.
    EXPECT_EQ(listener.reports()[0].rfind("error -1001", 0), 0u) << listener.reports()[0];
  }
}

// The first value of the record is a string instead of the order number. FeedAnswer returns a
// negative value, and the listener hears exactly one parse error, whose text is fixed exactly.
TEST(CancelOrderDescrParser, WrongValueAndNoListener) {
  // A text where the order number should be.
  testing_support::NibbleWriter w;
  w.String("x");
  w.EndRecord();
  const auto body = testing_support::ZbinEncoder::Compress(w.bytes());
  const std::string answer = testing_support::OkAnswer(body);
  DescrRecorder listener;
  JGetCancelOrderDescrParser parser(&listener, 9);
  EXPECT_LT(FeedAnswer(parser, answer), 0);
  EXPECT_EQ(listener.reports(),
            std::vector<std::string>{"error -1001 'Parse error: tessel_cancel_order_request, line 47' cookie 9"});
  // No listener: parsed, nobody called.
  JGetCancelOrderDescrParser silent(nullptr, 0);
  EXPECT_GT(FeedAnswer(silent, DescrAnswer("", kBadPrice)), 0);
}

namespace {

// Each test starts the library with the recording logger and creates an instance with three worker
// threads. TearDown releases the instance before Shutdown, the reverse of SetUp.
class CancelOrderDescrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tessel::Startup(&log, 2, "Test/1"));
    TesselConfig cfg{};
    cfg.maxWorkerThreads = 3;
    instance.reset(static_cast<JInstance*>(CreateInstance(&cfg)));
  }
  void TearDown() override {
    instance.reset();
    tessel::Shutdown();
  }
  // Logs on with a single "DDP" entry, so every description request goes to the URL given here.
  void LogOn(const std::string& dataServer) {
    testing_support::LogonScript script = testing_support::LogonScript::Accepted("c");
    script.servers = {{"DDP", dataServer}};
    market.AddAccount({"u", "p", script});
    ASSERT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &logon));
  }
  // Polls until the connection manager has neither registered nor pending-deletion connections. A
  // null manager counts as not settled, so it keeps polling.
  bool Settled() {
    return testing_support::Eventually([&] {
      JConnectionManager* m = instance->connectionManager();
      return m && m->RegisteredCount() == 0 && m->PendingDeletionCount() == 0;
    });
  }

  testing_support::RecordingLogger log;
  testing_support::TradingServer market;
  testing_support::LogonRecorder logon;
  std::unique_ptr<JInstance> instance;
  DescrRecorder results;
};

}  // namespace

// Before logon the call returns false and reports -1002 at once. That report is the first entry,
// so the description after logon is the second.
TEST_F(CancelOrderDescrTest, RequestAndAnswer) {
  EXPECT_FALSE(instance->GetCancelOrderDescr(123, &results, 9));
  EXPECT_EQ(results.reports(), std::vector<std::string>{"error -1002 'Not authorized..' cookie 9"});

  LogOn(market.PlainUrl());
  market.orders().SetOrderError({123, kTime, kErrorUtf8});
  market.orders().SetDescriptionOptions({"utf-8", true, 3, {}});
  market.server().SetChunking({1, std::chrono::milliseconds(0)});
  // The order service answers in UTF-8, one byte per write. The reported text is the CP1251 form
  // of the stored UTF-8 text.
  ASSERT_TRUE(instance->GetCancelOrderDescr(123, &results, 9));
  ASSERT_TRUE(results.WaitFor(2));
  EXPECT_EQ(results.reports()[1], Described(kError1251));
  // The target carries the order number and a trailing "&c". It went over plain HTTP because the
  // data server URL is the plain one.
  EXPECT_EQ(market.server().Requests().back().target, "/kv2/get-order-error.php?orderno=123&c");
  EXPECT_FALSE(market.server().Requests().back().tls);

  // An order without a description; the order number as a signed decimal.
  ASSERT_TRUE(instance->GetCancelOrderDescr(-5, &results, 10));
  ASSERT_TRUE(results.WaitFor(3));
  EXPECT_EQ(results.reports()[2], "error -1001 'Not Found' cookie 10");
  EXPECT_EQ(market.server().Requests().back().target, "/kv2/get-order-error.php?orderno=-5&c");
  // After everything settles the count is checked again, so no late duplicate report went
  // unnoticed.
  ASSERT_TRUE(Settled());
  EXPECT_EQ(results.reports().size(), 3u);
}

// Three transport failures, each with its own cookie, and each reported exactly once.
TEST_F(CancelOrderDescrTest, TransportFailuresAreReportedOnce) {
  uint16_t closed;
  {
    testing_support::LoopbackServer gone;
    closed = gone.plain_port();
  }
  LogOn("http://127.0.0.1:" + std::to_string(closed) + "/");
  ASSERT_TRUE(instance->GetCancelOrderDescr(1, &results, 1));
  ASSERT_TRUE(results.WaitFor(1));
  // A refused connection reports the socket's error text followed by the host and port in
  // parentheses.
  EXPECT_EQ(results.reports()[0], "error 10061 '" + platform::SocketErrorText(platform::kSockConnRefused) +
                                      " (127.0.0.1:" + std::to_string(closed) + ")' cookie 1");
  // Disconnects so the next LogOn can connect the same instance to the working server.
  instance->Disconnect();

  LogOn(market.PlainUrl());
  market.orders().SetOrderError({1, kTime, kBadPrice});
  OrderService::DescriptionOptions close;
  close.fault.kind = OrderService::Fault::Kind::kCloseBeforeAnswer;
  market.orders().SetDescriptionOptions(close);
  ASSERT_TRUE(instance->GetCancelOrderDescr(1, &results, 2));
  ASSERT_TRUE(results.WaitFor(2));
  // A close before any answer reports code 0 and 'Connection closed by server', with no host and
  // port appended.
  EXPECT_EQ(results.reports()[1], "error 0 'Connection closed by server' cookie 2");
  OrderService::DescriptionOptions status;
  status.fault.kind = OrderService::Fault::Kind::kStatus;
  status.fault.status = 500;
  status.fault.reason = "Internal Server Error";
  market.orders().SetDescriptionOptions(status);
  ASSERT_TRUE(instance->GetCancelOrderDescr(1, &results, 3));
  ASSERT_TRUE(results.WaitFor(3));
  // A 500 status reports -1001 with the status reason as the text.
  EXPECT_EQ(results.reports()[2], "error -1001 'Internal Server Error' cookie 3");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(results.reports().size(), 3u);
}
