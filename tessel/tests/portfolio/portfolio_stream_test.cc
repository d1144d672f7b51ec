// The portfolio stream end to end, after a real logon, against the
// loopback trading server: the request line and keys, records of every
// kind with their values, one stream per key, the end of a stream and what
// it leaves behind, cancel and disconnect, the heartbeat, and many threads
// listening and cancelling at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "portfolio_sinks.h"
#include "tessel/errors.h"
#include "tessel/portfolio_records.h"
#include "tessel/tessel.h"
#include "tessel_instance.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/portfolio_records.h"
#include "testing/market/trading_server.h"
#include "testing/support/session_fixture.h"
#include "testing/support/waiter.h"

using namespace tessel;
using namespace testing_support;
using namespace portfolio_test;
using namespace std::chrono_literals;

namespace {

// The tests write these values into records and expect the same 64-bit numbers back, so only
// equality matters here, never their parts.
constexpr uint64_t kTime = 0x2024030514070900ull;   // 2024-03-05 14:07:09
constexpr uint64_t kTime2 = 0x2025010203040500ull;  // 2025-01-02 03:04:05

// Each test starts from a logged-on session and uses the loopback market's portfolio service to
// see the streams the client opens; sink is the main listener and other a second one whose silence
// several tests check.
class PortfolioStreamTest : public LoggedOnSession {
 protected:
  // The cast reaches SetHeartbeatPeriodMs, which the request-line test sets before its first
  // listen.
  JInstance* instance() { return static_cast<JInstance*>(session); }
  PortfolioService& portfolio() { return market.portfolio(); }
  // Index counts the streams the server has seen under one name, so after a cancel and a new
  // listen the fresh stream is index 1. A missing stream fails the test but still returns null, so
  // callers must assert on it before use.
  std::shared_ptr<FeedConnection> Stream(const std::string& name, size_t index = 0) {
    auto stream = portfolio().WaitForStream(name, index);
    EXPECT_TRUE(stream) << name << " #" << index;
    return stream;
  }
  // This text must match both the Host header of a request and the address that the stream-end
  // errors quote.
  std::string Address() { return "127.0.0.1:" + std::to_string(market.plain_port()); }
  // The encoded kind-8 record reaches OnRecordKind8 as "kind8 <portfolio>". It gives a test a
  // known call to wait for after bytes that may produce no call at all.
  static std::vector<uint8_t> Marker(const std::string& text) {
    RecordKind8Record r;
    r.text1 = text;
    NibbleWriter w;
    WriteRecordKind8(w, r);
    return w.bytes();
  }

  StreamSink sink, other;
};

// Every field has a distinct value, so a field read into the wrong place shows. The cookie, flag
// value, number text and description stay unset, so the record written alone ends after its
// validity.
OrderRecord FullOrder() {
  OrderRecord o;
  o.text1 = "EQ";
  o.symbol = "SBER";
  o.id = 9000000001;
  o.action = 1;
  o.type = 2;
  o.state = 6;
  // The price goes out from its text form, and the checks expect 101.25 back as a double.
  o.price = Number::Text("101.25");
  o.stop = 99.5;
  o.amount = 10;
  o.filled = 4;
  o.field11 = 11;
  o.field12 = "f12";
  o.field13 = 13.5;
  o.time = kTime;
  o.orderNo = 123456789012;
  o.validity = 3;
  return o;
}

// Both number texts are set here; one case resets tradeNoText to show that the values after the
// texts are then read as zero.
OwnTradeRecord FullTrade() {
  OwnTradeRecord t;
  t.text1 = "EQ";
  t.symbol = "GAZP";
  t.side = 2;
  t.price = 250.75;
  t.amount = 7;
  t.time = kTime;
  t.orderNo = 555;
  t.tradeNo = 777;
  t.orderNoText = "555";
  t.tradeNoText = "777";
  t.time2 = kTime2;
  t.field12 = -12;
  t.field13 = "f13";
  t.field14 = "Z";
  t.value = 1755.25;
  t.accruedint = 0.5;
  return t;
}

// Every subtype gets the same values, so each subtype case shows only which extras that subtype
// carries. Subtype 7 keeps extraInt1, extraInt2 and extraReal1. Subtype 8 keeps extraInt2,
// extraInt3, extraReal2 and extraReal3. Subtype 11 reads extraInt2 as field12's 12. Any other
// subtype keeps none, but the tail values always come through.
RecordKind6Record Kind6(int subtype) {
  RecordKind6Record r;
  r.text1 = "t1";
  r.text2 = "t2";
  r.number = 66;
  r.time = kTime;
  r.field5 = 5;
  r.subtype = subtype;
  r.field7 = 7;
  r.field8 = 8;
  r.field9 = 9.5;
  r.field10 = 10;
  r.field11 = 11;
  r.field12 = 12;
  r.field13 = 13.5;
  r.time2 = kTime2;
  r.extraInt1 = 101;
  r.extraInt2 = 102;
  r.extraInt3 = 103;
  r.extraInt4 = 104;
  // No case expects 999 anywhere in what the listener hears.
  r.dropped = 999;
  r.extraReal1 = 1.25;
  r.extraReal2 = 2.25;
  r.extraReal3 = 3.25;
  r.tailInt = 70;
  r.tailReal = 71.5;
  return r;
}

}  // namespace

// Each record kind, pushed on a live stream, reaches its operation with
// its values; a kind-8 marker after each case shows what the case alone
// produced.
TEST_F(PortfolioStreamTest, RecordsOfEveryKind) {
  // calls lists only the case's own calls; the marker's "kind8 P" is added by the loop. A null
  // check means the case is judged by its calls alone.
  struct Case {
    const char* name;
    std::function<void(NibbleWriter&)> write;
    std::vector<std::string> calls;  // before the marker
    std::function<void(StreamSink&)> check;
  };
  const std::vector<Case> cases = {
      {"money, every value",
       [](NibbleWriter& w) {
         MoneyRecord m;
         // The comma operator lets one statement set several fields; all sixteen values are
         // distinct so a shifted field shows.
         m.leverage = 1, m.cash = 2, m.comission = 3, m.saldo = 4, m.field5 = 5, m.initialMargin = 6;
         m.field7 = 7, m.field8 = 8, m.field9 = 9, m.totalAssets = 10, m.field11 = 11, m.field12 = 12;
         m.liquidationValue = 13, m.time = kTime, m.field15 = 15, m.field16 = 16.5;
         WriteMoney(w, m);
       },
       {"money P"},
       [](StreamSink& s) {
         const JMoney& m = s.money.back();
         EXPECT_EQ(m.leverage, 1);
         EXPECT_EQ(m.cash, 2);
         EXPECT_EQ(m.comission, 3);
         EXPECT_EQ(m.saldo, 4);
         EXPECT_EQ(m.field5, 5);
         EXPECT_EQ(m.initialMargin, 6);
         EXPECT_EQ(m.field7, 7);
         EXPECT_EQ(m.field8, 8);
         EXPECT_EQ(m.field9, 9);
         EXPECT_EQ(m.totalAssets, 10);
         EXPECT_EQ(m.field11, 11);
         EXPECT_EQ(m.field12, 12);
         EXPECT_EQ(m.liquidationValue, 13);
         EXPECT_EQ(m.time, kTime);
         EXPECT_EQ(m.field15, 15);
         EXPECT_EQ(m.field16, 16.5);
       }},
      {"money, four values",
       [](NibbleWriter& w) {
         MoneyRecord m;
         // Cash is written from text and must come back as 1000000.5.
         m.leverage = 2, m.cash = Number::Text("1000000.50"), m.comission = 3.5, m.saldo = -4;
         WriteMoney(w, m);
       },
       {"money P"},
       [](StreamSink& s) {
         // Comparing the whole struct bytewise shows that every field past the four written stays
         // zero.
         JMoney expect{};
         expect.leverage = 2, expect.cash = 1000000.5, expect.comission = 3.5, expect.saldo = -4;
         EXPECT_EQ(memcmp(&s.money.back(), &expect, sizeof expect), 0);
       }},
      {"money that stops after the initial margin",
       [](NibbleWriter& w) {
         // Writing stops after initialMargin, so every later field, the time included, must read
         // as zero.
         MoneyRecord m;
         m.leverage = 1, m.cash = 2, m.comission = 3, m.saldo = 4, m.field5 = 5, m.initialMargin = 6;
         WriteMoney(w, m);
       },
       {"money P"},
       [](StreamSink& s) {
         const JMoney& m = s.money.back();
         EXPECT_EQ(m.initialMargin, 6);
         for (f64 v : {m.field7, m.field8, m.field9, m.totalAssets, m.field11, m.liquidationValue, m.field16})
           EXPECT_EQ(v, 0);
         EXPECT_EQ(m.time, 0u);
       }},
      {"money's short form is dropped", [](NibbleWriter& w) { WriteMoneyShort(w, 5, kTime); }, {}, nullptr},
      {"order, full form",
       [](NibbleWriter& w) {
         OrderRecord o = FullOrder();
         // A nonzero flag value comes back as flag 2. With the tail absent or the flag value zero
         // the flag reads 1, and in the short form it reads 0.
         o.cookie = 77, o.flagValue = 5, o.orderNoText = "123456789012", o.description = "moved by the client";
         WriteStreamOrder(w, o);
       },
       {"order P"},
       [](StreamSink& s) {
         const JMyOrder& o = s.orders.back();
         EXPECT_STREQ(o.text1, "EQ");
         EXPECT_STREQ(o.symbol, "SBER");
         EXPECT_EQ(o.id, 9000000001);
         EXPECT_EQ(o.action, 1);
         EXPECT_EQ(o.type, 2);
         EXPECT_EQ(o.state, 6);
         EXPECT_EQ(o.price, 101.25);
         EXPECT_EQ(o.stop, 99.5);
         EXPECT_EQ(o.amount, 10);
         EXPECT_EQ(o.filled, 4);
         EXPECT_EQ(o.field11, 11);
         EXPECT_STREQ(o.field12, "f12");
         // The full form carries field12 as text, so the integer stays zero; the short form is the
         // reverse.
         EXPECT_EQ(o.field12Int, 0);
         EXPECT_EQ(o.field13, 13.5);
         EXPECT_EQ(o.time, kTime);
         EXPECT_EQ(o.orderNo, 123456789012);
         EXPECT_EQ(o.validity, 3);
         EXPECT_EQ(o.statusMask, 0u);
         EXPECT_EQ(o.flag, 2);
         EXPECT_EQ(o.cookie, 77);
         EXPECT_STREQ(o.orderNoText, "123456789012");
         EXPECT_STREQ(o.description, "moved by the client");
       }},
      {"order whose end follows its validity",
       [](NibbleWriter& w) { WriteStreamOrder(w, FullOrder()); },
       {"order P"},
       [](StreamSink& s) {
         const JMyOrder& o = s.orders.back();
         EXPECT_EQ(o.validity, 3);
         EXPECT_EQ(o.flag, 1);
         EXPECT_EQ(o.cookie, 0);
         EXPECT_STREQ(o.orderNoText, "");
         EXPECT_STREQ(o.description, "");
       }},
      {"order with a zero flag value and a description too long to keep",
       [](NibbleWriter& w) {
         OrderRecord o = FullOrder();
         // A 125-character description is dropped to an empty string, while the cookie and number
         // text beside it are still kept.
         o.cookie = 8, o.flagValue = 0, o.orderNoText = "1", o.description = std::string(125, 'd');
         WriteStreamOrder(w, o);
       },
       {"order P"},
       [](StreamSink& s) {
         const JMyOrder& o = s.orders.back();
         EXPECT_EQ(o.flag, 1);
         EXPECT_EQ(o.cookie, 8);
         EXPECT_STREQ(o.orderNoText, "1");
         EXPECT_STREQ(o.description, "");
       }},
      {"order, short form",
       [](NibbleWriter& w) {
         OrderRecord o = FullOrder();
         // The short form carries field12 as an integer instead of its text.
         o.field12Int = 42;
         WriteStreamOrderShort(w, o);
       },
       {"order P"},
       [](StreamSink& s) {
         const JMyOrder& o = s.orders.back();
         EXPECT_EQ(o.field12Int, 42);
         EXPECT_STREQ(o.field12, "");
         EXPECT_EQ(o.orderNo, 123456789012);
         EXPECT_EQ(o.flag, 0);
         EXPECT_EQ(o.cookie, 0);
       }},
      {"own trade, every value",
       [](NibbleWriter& w) { WriteStreamTrade(w, FullTrade()); },
       {"trade P"},
       [](StreamSink& s) {
         const JMyTrade& t = s.trades.back();
         EXPECT_STREQ(t.text1, "EQ");
         EXPECT_STREQ(t.symbol, "GAZP");
         EXPECT_EQ(t.side, 2);
         EXPECT_EQ(t.price, 250.75);
         EXPECT_EQ(t.amount, 7);
         EXPECT_EQ(t.time, kTime);
         EXPECT_EQ(t.orderNo, 555);
         EXPECT_EQ(t.tradeNo, 777);
         EXPECT_STREQ(t.orderNoText, "555");
         EXPECT_STREQ(t.tradeNoText, "777");
         EXPECT_EQ(t.time2, kTime2);
         EXPECT_EQ(t.field12, -12);
         EXPECT_STREQ(t.field13, "f13");
         EXPECT_STREQ(t.field14, "Z");
         EXPECT_EQ(t.value, 1755.25);
         EXPECT_EQ(t.accruedint, 0.5);
       }},
      {"own trade with its first optional value only",
       [](NibbleWriter& w) {
         OwnTradeRecord t = FullTrade();
         // With only the order number text left, time2 and value must read as zero.
         t.tradeNoText.reset();
         WriteStreamTrade(w, t);
       },
       {"trade P"},
       [](StreamSink& s) {
         const JMyTrade& t = s.trades.back();
         EXPECT_STREQ(t.orderNoText, "555");
         EXPECT_STREQ(t.tradeNoText, "");
         EXPECT_EQ(t.time2, 0u);
         EXPECT_EQ(t.value, 0);
       }},
      {"short position",
       [](NibbleWriter& w) {
         // A negative amount gives side 2 and flips the signs of both amount and planned, so -5
         // and -3 come back as 5 and 3.
         PositionRecord p{"EQ", "SBER", -5, -3, 101.5, kTime, "note", 2.5};
         WritePosition(w, p);
       },
       {"position P"},
       [](StreamSink& s) {
         const JPosition& p = s.positions.back();
         EXPECT_EQ(p.side, 2u);
         EXPECT_EQ(p.amount, 5);
         EXPECT_EQ(p.planned, 3);
         EXPECT_EQ(p.avprice, 101.5);
         EXPECT_EQ(p.time, kTime);
         EXPECT_STREQ(p.field7, "note");
         EXPECT_EQ(p.field8, 2.5);
       }},
      {"long position",
       [](NibbleWriter& w) { WritePosition(w, PositionRecord{"EQ", "SBER", 5, -1, 100, {}, {}, {}}); },
       {"position P"},
       [](StreamSink& s) {
         // A positive amount gives side 1 and keeps planned's sign: -1 stays -1.
         EXPECT_EQ(s.positions.back().side, 1u);
         EXPECT_EQ(s.positions.back().amount, 5);
         EXPECT_EQ(s.positions.back().planned, -1);
       }},
      {"flat position",
       [](NibbleWriter& w) { WritePosition(w, PositionRecord{"EQ", "SBER", 0, 0, 0, {}, {}, {}}); },
       {"position P"},
       [](StreamSink& s) { EXPECT_EQ(s.positions.back().side, 1u); }},
      {"closed position with number texts",
       [](NibbleWriter& w) {
         // The close text is empty here, yet order_close must still be 5678 from the number field,
         // while the open text "1234" gives order_open.
         WriteStreamClosePos(w, ClosePosRecord{"EQ", "LKOH", 3, 10.5, 11.5, kTime, 1234, 5678, "1234", ""});
       },
       {"closepos P"},
       [](StreamSink& s) {
         const JClosePos& c = s.closePositions.back();
         EXPECT_STREQ(c.symbol, "LKOH");
         EXPECT_EQ(c.amount, 3);
         EXPECT_EQ(c.price_buy, 10.5);
         EXPECT_EQ(c.price_sell, 11.5);
         EXPECT_EQ(c.postime, kTime);
         EXPECT_EQ(c.order_open, 1234);
         EXPECT_EQ(c.order_close, 5678);
         EXPECT_STREQ(c.orderOpenText, "1234");
       }},
      {"closed position whose text is not a number",
       [](NibbleWriter& w) {
         WriteStreamClosePos(w, ClosePosRecord{"EQ", "LKOH", 3, 10.5, 11.5, kTime, 1234, 5678, "12a4", "5678"});
       },
       {"closepos P"},
       [](StreamSink& s) {
         // Open text "12a4" is not a number, so order_open reads 0 even though 1234 was written.
         // The close text "5678" parses to 5678.
         EXPECT_EQ(s.closePositions.back().order_open, 0);
         EXPECT_EQ(s.closePositions.back().order_close, 5678);
       }},
      {"kind 6, subtype 7",
       [](NibbleWriter& w) { WriteRecordKind6(w, Kind6(7)); },
       {"kind6 P"},
       [](StreamSink& s) {
         const JRecordKind6& r = s.kind6.back();
         EXPECT_STREQ(r.text2, "t2");
         EXPECT_EQ(r.number, 66);
         EXPECT_EQ(r.field5, 5);
         EXPECT_EQ(r.subtype, 7);
         EXPECT_EQ(r.field8, 8);
         EXPECT_EQ(r.field9, 9.5);
         EXPECT_EQ(r.field13, 13.5);
         EXPECT_EQ(r.time2, kTime2);
         EXPECT_EQ(r.extraInt1, 101);
         EXPECT_EQ(r.extraInt2, 102);
         EXPECT_EQ(r.extraReal1, 1.25);
         EXPECT_EQ(r.extraInt3, 0);
         EXPECT_EQ(r.tailInt, 70);
         EXPECT_EQ(r.tailReal, 71.5);
       }},
      {"kind 6, subtype 8",
       [](NibbleWriter& w) { WriteRecordKind6(w, Kind6(8)); },
       {"kind6 P"},
       [](StreamSink& s) {
         const JRecordKind6& r = s.kind6.back();
         EXPECT_EQ(r.extraInt2, 102);
         EXPECT_EQ(r.extraReal1, 0);
         EXPECT_EQ(r.extraReal2, 2.25);
         EXPECT_EQ(r.extraReal3, 3.25);
         EXPECT_EQ(r.extraInt3, 103);
         EXPECT_EQ(r.tailInt, 70);
       }},
      {"kind 6, subtype 9",
       [](NibbleWriter& w) { WriteRecordKind6(w, Kind6(9)); },
       {"kind6 P"},
       [](StreamSink& s) {
         const JRecordKind6& r = s.kind6.back();
         EXPECT_EQ(r.extraInt1, 101);
         EXPECT_EQ(r.extraInt2, 0);
         EXPECT_EQ(r.extraReal1, 1.25);
         EXPECT_EQ(r.tailReal, 71.5);
       }},
      {"kind 6, subtype 11",
       [](NibbleWriter& w) { WriteRecordKind6(w, Kind6(11)); },
       {"kind6 P"},
       [](StreamSink& s) {
         const JRecordKind6& r = s.kind6.back();
         EXPECT_EQ(r.extraInt1, 101);
         EXPECT_EQ(r.extraInt2, 12);  // field12's value
         EXPECT_EQ(r.extraInt3, 103);
         EXPECT_EQ(r.extraInt4, 104);
         EXPECT_EQ(r.tailInt, 70);
       }},
      {"kind 6, another subtype",
       [](NibbleWriter& w) { WriteRecordKind6(w, Kind6(3)); },
       {"kind6 P"},
       [](StreamSink& s) {
         const JRecordKind6& r = s.kind6.back();
         EXPECT_EQ(r.extraInt1, 0);
         EXPECT_EQ(r.extraReal1, 0);
         EXPECT_EQ(r.tailInt, 70);
         EXPECT_EQ(r.tailReal, 71.5);
       }},
      {"kind 7 is dropped", [](NibbleWriter& w) { WriteRecordKind7(w, 1, 2.5, kTime); }, {}, nullptr},
      {"kind 8",
       [](NibbleWriter& w) {
         WriteRecordKind8(w, RecordKind8Record{"a", "b", "c", 88, 1, 2, 3, 4, 1.5, 2.5, 3.5, kTime});
       },
       {"kind8 P"},
       [](StreamSink& s) {
         // The kind-8 record is checked one before the end because the marker pushed after it is
         // also kind 8.
         const JRecordKind8& r = s.kind8[s.kind8.size() - 2];  // the last is the marker
         EXPECT_STREQ(r.text3, "c");
         EXPECT_EQ(r.number, 88);
         EXPECT_EQ(r.int4, 4);
         EXPECT_EQ(r.real3, 3.5);
         EXPECT_EQ(r.time, kTime);
       }},
      {"kind 9",
       [](NibbleWriter& w) {
         // Unlike a position, kind 9 keeps the amount signed, reports side 0 and leaves field8 at
         // zero though 7.5 was written.
         WritePositionKind9(w, PositionRecord{"EQ", "SBER", -5, -3, 100.5, kTime, "n9", 7.5});
       },
       {"kind9 P"},
       [](StreamSink& s) {
         const JPosition& p = s.kind9.back();
         EXPECT_EQ(p.side, 0u);
         EXPECT_EQ(p.amount, -5);
         EXPECT_EQ(p.planned, -3);
         EXPECT_EQ(p.avprice, 100.5);
         EXPECT_STREQ(p.field7, "n9");
         EXPECT_EQ(p.field8, 0);
       }},
      {"values a newer server appends are skipped",
       [](NibbleWriter& w) {
         // Written by hand: the position's values up to field8, then a string, an int and a small
         // value that must be skipped. The case passes only if the position call and the marker
         // follow, with field8 still 1.5.
         w.Small(3);
         w.String("EQ");
         w.String("SBER");
         w.Double(5);
         w.Double(5);
         w.Double(10.5);
         w.Date(kTime);
         w.String("f7");
         w.Double(1.5);
         w.String("newer");
         w.Int(3);
         w.Small(9);
         w.EndRecord();
       },
       {"position P"},
       [](StreamSink& s) { EXPECT_EQ(s.positions.back().field8, 1.5); }},
  };

  // Every case goes through this one stream, so calls pile up and each case looks only at its own
  // slice.
  ASSERT_TRUE(session->ListenPortfolio("P", &sink, 0));
  auto stream = Stream("P");
  ASSERT_TRUE(stream);
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count before the push marks where this case's calls begin in the full call list.
    const size_t before = sink.Calls().size();
    NibbleWriter w;
    c.write(w);
    std::vector<uint8_t> bytes = w.bytes();
    // The marker goes out in the same push as the case's bytes, so one more call is expected
    // beyond the case's own.
    const auto marker = Marker(c.name);
    bytes.insert(bytes.end(), marker.begin(), marker.end());
    ASSERT_TRUE(stream->Push(bytes));
    // The count is cumulative: a dropped-record case adds 1, for the marker only; a case with one
    // call adds 2.
    expected += static_cast<int>(c.calls.size()) + 1;
    ASSERT_TRUE(sink.heard.WaitFor(expected));
    std::vector<std::string> calls = sink.Calls();
    std::vector<std::string> heard(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    std::vector<std::string> want = c.calls;
    want.push_back("kind8 P");
    ASSERT_EQ(heard, want);
    if (c.check) {
      // The check reads the vectors directly, so it takes the sink's mutex to keep out the
      // listener thread.
      std::lock_guard<std::mutex> lock(sink.mu);
      c.check(sink);
    }
  }
  // Not one case, the dropped kinds and skipped values included, may turn into an error.
  EXPECT_TRUE(sink.Errors().empty());
}

// The request line of a stream, keys by portfolio and mode, names as the
// query carries them, and the heartbeat's pings.
TEST_F(PortfolioStreamTest, RequestLinesKeysAndPings) {
  // A 20 ms period lets the ping check below finish quickly.
  instance()->SetHeartbeatPeriodMs(20);
  ASSERT_TRUE(session->ListenPortfolio("ABC", &sink, 0));
  auto plain = Stream("ABC");
  ASSERT_TRUE(plain);
  // The whole request is compared, so any change to the query, the header order or the line ends
  // fails here.
  EXPECT_EQ(plain->request().raw, "GET /kv2/portfolio-zbin?portfolio=ABC&cookie-1 HTTP/1.0\r\nUser-Agent: " +
                                      UserAgent() + "\r\nHost: " + Address() + "\r\n\r\n");

  // Mode 1 takes the other path under a key of its own; any other mode the
  // usual path, also under its own key.
  ASSERT_TRUE(session->ListenPortfolio("ABC", &sink, 1));
  ASSERT_TRUE(session->ListenPortfolio("ABC", &sink, 2));
  // Indexes 1 and 2 are the second and third streams seen under "ABC". Arrival order is not fixed,
  // so the paths are sorted before comparing.
  auto tm = Stream("ABC", 1), two = Stream("ABC", 2);
  ASSERT_TRUE(tm && two);
  std::vector<std::string> paths = {tm->request().path, two->request().path};
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/kv2/portfolio-tm-zbin", "/kv2/portfolio-zbin"}));
  // The mode-1 key already holds a stream, so listening on it again is refused.
  EXPECT_FALSE(session->ListenPortfolio("ABC", &sink, 1));

  // Bytes that would break the request are escaped, 8-bit letters go raw,
  // and a server that decodes its query sees the name as given.
  struct Name {
    std::string name;
    std::string query;
  } names[] = {
      {"A B&C%+#", "portfolio=A%20B%26C%25%2B%23&cookie-1"},
      {"\xCF\xEE\xF0\xF2\xF4\xE5\xEB\xFC", "portfolio=\xCF\xEE\xF0\xF2\xF4\xE5\xEB\xFC&cookie-1"},
      {std::string(34, 'N'), "portfolio=" + std::string(34, 'N') + "&cookie-1"},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.query);
    ASSERT_TRUE(session->ListenPortfolio(n.name, &sink, 0));
    auto stream = Stream(n.name);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->request().query, n.query);
  }

  // Every live stream hears "PING 1" each period.
  auto pings = [](const std::shared_ptr<FeedConnection>& s) {
    auto lines = s->Lines();
    return std::count(lines.begin(), lines.end(), "PING 1\n");
  };
  // At least two pings per stream shows the heartbeat repeats rather than firing once.
  EXPECT_TRUE(Eventually([&] { return pings(plain) >= 2 && pings(tm) >= 2 && pings(two) >= 2; }));
  EXPECT_TRUE(sink.Errors().empty());
}

// A key holds one stream: a second listen is refused and its listener
// hears nothing of the first one's records.
TEST_F(PortfolioStreamTest, SecondListenOfALiveKeyIsRefused) {
  ASSERT_TRUE(session->ListenPortfolio("P", &sink, 0));
  // The refusal comes at once, before any stream exists for "P".
  EXPECT_FALSE(session->ListenPortfolio("P", &other, 0));
  auto stream = Stream("P");
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Push(Marker("one")));
  ASSERT_TRUE(sink.heard.WaitFor(1));
  // A single stream on the server confirms that the refused listen opened none.
  EXPECT_EQ(portfolio().StreamCount("P"), 1u);
  EXPECT_TRUE(other.Calls().empty());
}

// However a stream ends, its listener hears it once; the key then stays
// taken until it is cancelled, and a new stream works as the first did.
TEST_F(PortfolioStreamTest, EndedStreamReportsOnceAndHoldsItsKeyUntilCancelled) {
  struct Case {
    const char* name;
    std::function<void(FeedConnection&)> end;
    std::function<void(const StreamError&)> check;
  };
  const std::string address = Address();
  // Each case ends the stream its own way and checks the one error it must produce; the first two
  // quote the server's address.
  const std::vector<Case> cases = {
      {"closed by the server", [](FeedConnection& s) { s.Close(); },
       [&](const StreamError& e) {
         EXPECT_EQ(e.text, "Connection closed by server (" + address + ")");
         EXPECT_EQ(e.code, 0);
       }},
      {"reset by the server", [](FeedConnection& s) { s.Break(); },
       [&](const StreamError& e) {
         EXPECT_NE(e.code, 0);
         EXPECT_NE(e.text.find(" (" + address + ")"), std::string::npos) << e.text;
       }},
      {"a record no parser accepts", [](FeedConnection& s) { s.Push(PortfolioGarbage()); },
       [](const StreamError& e) {
         EXPECT_EQ(e.text.rfind("Parse error: tessel_get_portfolio, line ", 0), 0u) << e.text;
         EXPECT_EQ(e.code, TesselError_BadResponse);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name per case keeps the keys and stream indexes of the cases apart.
    const std::string name = "E" + std::to_string(n++);
    StreamSink ended;
    ASSERT_TRUE(session->ListenPortfolio(name, &ended, 0));
    auto first = Stream(name);
    ASSERT_TRUE(first);
    c.end(*first);
    // The failures latch counts only errors, so this waits for the end itself, not for some other
    // call.
    ASSERT_TRUE(ended.failures.WaitFor(1));
    auto errors = ended.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].portfolio, name);
    c.check(errors[0]);

    // The ended stream still holds its key: a listen is refused, and only the first cancel returns
    // true.
    EXPECT_FALSE(session->ListenPortfolio(name, &ended, 0));
    EXPECT_TRUE(session->CancelPortfolio(name, 0));
    EXPECT_FALSE(session->CancelPortfolio(name, 0));
    ASSERT_TRUE(session->ListenPortfolio(name, &ended, 0));
    auto second = Stream(name, 1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->Push(Marker("again")));
    // Two calls so far: the error from the first stream and the marker from the second.
    ASSERT_TRUE(ended.heard.WaitFor(2));
    EXPECT_EQ(ended.Calls().back(), "kind8 " + name);
    // The cancel of the ended stream and the new stream added no second error.
    EXPECT_EQ(ended.Errors().size(), 1u);
    EXPECT_TRUE(session->CancelPortfolio(name, 0));
    // Waiting for the server to see the end keeps this case's stream from overlapping the next.
    EXPECT_TRUE(second->WaitEnded());
  }
}

// Cancel closes the stream and tells nobody; keys that hold no stream give
// false. A disconnect closes every stream and frees every key.
TEST_F(PortfolioStreamTest, CancelAndDisconnect) {
  // Keys include the mode, so cancelling "P" under mode 1 finds nothing while mode 0 holds a
  // stream.
  EXPECT_FALSE(session->CancelPortfolio("none", 0));
  ASSERT_TRUE(session->ListenPortfolio("P", &sink, 0));
  EXPECT_FALSE(session->CancelPortfolio("P", 1));
  auto p = Stream("P");
  ASSERT_TRUE(p);
  EXPECT_TRUE(session->CancelPortfolio("P", 0));
  EXPECT_TRUE(p->WaitEnded());

  std::vector<std::shared_ptr<FeedConnection>> open;
  for (const char* name : {"A", "B", "C"}) {
    ASSERT_TRUE(session->ListenPortfolio(name, &other, 0));
    open.push_back(Stream(name));
    ASSERT_TRUE(open.back());
  }
  ASSERT_TRUE(session->Disconnect());
  for (auto& s : open) EXPECT_TRUE(s->WaitEnded());
  EXPECT_FALSE(session->CancelPortfolio("A", 0));
  // After a disconnect a listen fails, and its listener hears a not-authorized error.
  EXPECT_FALSE(session->ListenPortfolio("A", &other, 0));
  auto errors = other.Errors();
  // Exactly one error, so the three streams closed by the disconnect reported nothing to their
  // listener.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "Not authorized..");
  EXPECT_EQ(errors[0].code, TesselError_NotAuthorized);

  // The session reconnects over TLS; the earlier "A" stream is gone, so its key is free again and
  // the new stream is index 1.
  ASSERT_TRUE(session->Connect("127.0.0.1", market.tls_port(), kLogin, kPassword, 10000, true, &logon));
  ASSERT_TRUE(session->ListenPortfolio("A", &other, 0));
  auto again = Stream("A", 1);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Push(Marker("after")));
  // Two calls: the earlier not-authorized error and this marker.
  ASSERT_TRUE(other.heard.WaitFor(2));
  EXPECT_EQ(other.Calls().back(), "kind8 A");
  // sink's only stream was cancelled before the disconnect, and a cancel tells nobody.
  EXPECT_TRUE(sink.Calls().empty());
}

// Threads listening and cancelling the same few keys at once: each call
// gets a clear answer, and afterwards every key works.
TEST_F(PortfolioStreamTest, ManyThreadsListenAndCancel) {
  constexpr int kThreads = 8, kRounds = 60, kKeys = 4;
  std::atomic<int> listened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = "K" + std::to_string((t + i) % kKeys);
        // Two rounds in three listen and the third cancels; for thread 0 that is listen K0, listen
        // K1, cancel K2, and so on.
        if ((t + i) % 3 != 2)
          listened += session->ListenPortfolio(key, &sink, 0);
        else
          session->CancelPortfolio(key, 0);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(listened.load(), 0);
  // Each key may or may not hold a stream after the race, so the cancel's result is ignored; the
  // listen that follows must then succeed and a second be refused.
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "K" + std::to_string(k);
    session->CancelPortfolio(key, 0);
    ASSERT_TRUE(session->ListenPortfolio(key, &other, 0)) << key;
    EXPECT_FALSE(session->ListenPortfolio(key, &other, 0)) << key;
  }
  // The streams of the last listens may still be on their way to the
  // server: push to every open stream until each key's listener heard.
  const auto marker = Marker("m");
  // Markers go to every stream the server has seen, ended ones included, until other has heard a
  // distinct "kind8 K<n>" for each of the four keys.
  EXPECT_TRUE(Eventually([&] {
    for (auto& s : portfolio().Streams()) s->Push(marker);
    auto calls = other.Calls();
    std::sort(calls.begin(), calls.end());
    calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
    return calls.size() == static_cast<size_t>(kKeys);
  }));
  // None of the final streams may have ended with an error for other.
  EXPECT_TRUE(other.Errors().empty());
}
