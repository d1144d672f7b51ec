// The portfolio stream's record parser without a network: records split
// at every byte, the wait limit, and the records it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "portfolio_sinks.h"
#include "tessel/errors.h"
#include "tessel_get_portfolio.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/portfolio_records.h"
#include "testing/market/zbin_encoder.h"

using namespace tessel;
using namespace testing_support;
using namespace portfolio_test;

namespace {

// A compressed answer with its response header, fed to the parser in
// pieces of `step` bytes; the last result.
i32 Feed(TesselParser& parser, const std::vector<uint8_t>& decoded, size_t step) {
  std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
  ZbinEncoder encoder;
  encoder.Write(decoded);
  encoder.Flush();
  answer.append(reinterpret_cast<const char*>(encoder.bytes().data()), encoder.bytes().size());
  i32 r = 0;
  for (size_t at = 0; at < answer.size() && r >= 0;) {
    const size_t n = std::min<size_t>({step, answer.size() - at, parser.GetFreeSpace()});
    memcpy(parser.GetWritePointer(), answer.data() + at, n);
    r = parser.Feed(static_cast<i64>(n));
    at += n;
  }
  return r;
}

// One record of each delivered kind, and two that are dropped.
std::vector<uint8_t> MixedRecords() {
  NibbleWriter w;
  for (int n = 0; n < 3; ++n) {
    WriteMoney(w, SampleMoney(n));
    OrderRecord o = SampleOrder(n);
    o.description = "order " + std::to_string(n);
    WriteStreamOrder(w, o);
    WriteStreamOrderShort(w, SampleOrder(n + 10));
    WriteStreamTrade(w, SampleOwnTrade(n));
    WritePosition(w, SamplePosition(n));
    WriteStreamClosePos(w, SampleClosePos(n));
    RecordKind6Record k6;
    k6.subtype = 7 + n;
    k6.text1 = "six";
    WriteRecordKind6(w, k6);
    WriteRecordKind7(w, n, 1.5, 0);
    WriteRecordKind8(w, RecordKind8Record{"eight", "b", "c", n, 1, 2, 3, 4, 1.5, 2.5, 3.5, 0});
    WritePositionKind9(w, SamplePosition(n + 1));
    WriteMoneyShort(w, n, 0);
  }
  return w.bytes();
}

}  // namespace

// Whatever the pieces the answer arrives in, down to one byte, the
// listener hears the same records in the same order.
TEST(PortfolioParser, SplitAtAnyByteGivesTheSameRecords) {
  const std::vector<uint8_t> records = MixedRecords();
  StreamSink whole;
  JPortfolioParser wholeParser(&whole, "P", 0);
  ASSERT_GE(Feed(wholeParser, records, 1 << 20), 0);
  EXPECT_EQ(whole.Calls().size(), 27u);  // nine records delivered per round, three rounds
  for (size_t step : {1, 2, 3, 7, 64}) {
    SCOPED_TRACE(step);
    StreamSink split;
    JPortfolioParser parser(&split, "P", 0);
    ASSERT_GE(Feed(parser, records, step), 0);
    EXPECT_EQ(split.Calls(), whole.Calls());
    ASSERT_EQ(split.orders.size(), whole.orders.size());
    for (size_t i = 0; i < whole.orders.size(); ++i)
      EXPECT_EQ(memcmp(&split.orders[i], &whole.orders[i], sizeof(JMyOrder)), 0) << i;
    ASSERT_EQ(split.trades.size(), whole.trades.size());
    for (size_t i = 0; i < whole.trades.size(); ++i)
      EXPECT_EQ(memcmp(&split.trades[i], &whole.trades[i], sizeof(JMyTrade)), 0) << i;
    EXPECT_TRUE(split.Errors().empty());
  }
}

// A record never goes half-read: below 1024 pending bytes an incomplete
// record waits and is read whole once it has arrived; from 1024 on it
// fails with the parse error of the place it broke.
TEST(PortfolioParser, IncompleteRecordWaitsBelowTheLimitAndFailsFromIt) {
  auto position = [](size_t appended) {
    NibbleWriter w;
    w.Small(3);
    w.String("EQ");
    w.String("SBER");
    w.Double(5);
    w.Double(5);
    w.Double(10.5);
    w.Date(0x2024030514070900ull);
    w.String("f7");
    w.Double(1.5);
    w.String(std::string(appended, 'x'));  // a value a newer server appends
    w.EndRecord();
    return w.bytes();
  };
  {
    StreamSink sink;
    JPortfolioParser parser(&sink, "P", 0);
    const auto record = position(600);
    ASSERT_LT(record.size(), 1024u);
    EXPECT_EQ(parser.ParseBlock(record.data(), record.size() - 1), 0);
    EXPECT_TRUE(sink.Calls().empty());
    EXPECT_EQ(parser.ParseBlock(record.data(), record.size()), static_cast<i32>(record.size()));
    EXPECT_EQ(sink.Calls(), std::vector<std::string>{"position P"});
  }
  {
    StreamSink sink;
    JPortfolioParser parser(&sink, "P", 0);
    auto record = position(1100);
    record.pop_back();  // the end mark
    EXPECT_EQ(parser.ParseBlock(record.data(), record.size()), TesselError_BadResponse);
    // Through the decoder, the listener hears where the record broke.
    EXPECT_LT(Feed(parser, record, 1 << 20), 0);
    auto errors = sink.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text.rfind("Parse error: tessel_get_portfolio, line ", 0), 0u) << errors[0].text;
    EXPECT_EQ(errors[0].code, TesselError_BadResponse);
    EXPECT_TRUE(std::none_of(sink.calls.begin(), sink.calls.end(),
                             [](const std::string& c) { return c.rfind("position", 0) == 0; }));
  }
}

// Records the parser refuses, and a parser without a listener, which reads
// and drops.
TEST(PortfolioParser, RefusedRecordsAndNoListener) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  NibbleWriter kind10, notAKind, longText;
  kind10.Small(10);
  kind10.EndRecord();
  notAKind.Int(1);
  notAKind.EndRecord();
  longText.Small(2);
  longText.String(std::string(64, 't'));  // text1 holds 63
  longText.EndRecord();
  const Case cases[] = {{"kind 10", kind10.bytes()}, {"no kind", notAKind.bytes()}, {"text too long", longText.bytes()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSink sink;
    JPortfolioParser parser(&sink, "P", 0);
    EXPECT_EQ(parser.ParseBlock(c.bytes.data(), c.bytes.size()), TesselError_BadResponse);
    EXPECT_TRUE(sink.Calls().empty());
  }
  JPortfolioParser silent(nullptr, "P", 0);
  const auto records = MixedRecords();
  EXPECT_GE(Feed(silent, records, 1 << 20), 0);
}
