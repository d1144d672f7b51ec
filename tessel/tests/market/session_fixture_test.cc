// The logged-on session fixture, with the market's record writers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tessel/errors.h"
#include "tessel/tessel.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/session_fixture.h"

using namespace testing_support;

namespace {

// Extends the logged-on fixture with one recorder per feed family: quotes, order books and all
// trades. The test registers them as that family's listener, and as fixture members they live for
// the whole test body.
class SessionFixtureTest : public LoggedOnSession {
 protected:
  QuotesRecorder quotes;
  OrderBookRecorder books;
  TradesRecorder trades;
};

}  // namespace

// The body starts logged on: the feeds open on the data server the logon
// named, and records made by the writers reach each family's listener.
TEST_F(SessionFixtureTest, StartsLoggedOnAndItsFeedsHearTheWrittenRecords) {
  // The logon recorder heard exactly one data-server call and no errors, so the logon that opened
  // the session has finished before the feeds are asked for.
  EXPECT_EQ(logon.dataCalls(), 1);
  EXPECT_TRUE(logon.errors().empty());
  ASSERT_TRUE(session->ListenQuotes("EQ", "A", &quotes));
  ASSERT_TRUE(session->ListenOrders("EQ", "A", &books));
  ASSERT_TRUE(session->ListenAllTrades("EQ", "A", &trades));

  // Ties a feed path to a builder that writes one record for a given feed id, and to the recorder
  // that must hear it. The builders capture nothing, so each lambda converts to the plain function
  // pointer below.
  struct Family {
    const char* path;
    std::vector<uint8_t> (*records)(int id);
    ErrorRecorder& heard;
  } families[] = {
      {kQuotesFeedPath,
       [](int id) {
         ShortQuoteRecord q;
         q.id = id;
         q.bid = 101.5;
         q.ask = 102;
         q.datetime = PackedDate(2024, 5, 6, 10, 0, 0);
         NibbleWriter w;
         WriteQuote(w, q);
         return w.bytes();
       },
       quotes},
      {kOrdersFeedPath,
       [](int id) {
         // The second row gives its price as text rather than as a double, so the book writer is
         // driven through both forms of Number.
         const BookRow rows[] = {{1, 101.5, 3}, {2, Number::Text("102.00"), 4}};
         NibbleWriter w;
         WriteBook(w, id, rows);
         return w.bytes();
       },
       books},
      {kTradesFeedPath,
       [](int id) {
         // The rows are out of time order, newest first, and the second leaves its value and
         // action empty ({}), so the optional fields are written both present and absent.
         const TradeRow rows[] = {{PackedDate(2024, 5, 6, 10, 0, 2), 101.5, 2, 1002, 203.0, 1},
                                  {PackedDate(2024, 5, 6, 10, 0, 1), 101, 1, 1001, {}, {}}};
         NibbleWriter w;
         WriteTrades(w, id, rows);
         return w.bytes();
       },
       trades},
  };
  // For each family: wait for the connection the session opened on that path, take the id the feed
  // assigned to EQ/A, push a record built for that id, then wait for one data callback with no
  // errors. SCOPED_TRACE names the path in any failure.
  for (Family& f : families) {
    SCOPED_TRACE(f.path);
    std::shared_ptr<FeedConnection> feed = market.feeds().WaitForFeed(f.path);
    ASSERT_TRUE(feed);
    // The id has to be known before the record is built, because every builder writes it into the
    // record. A non-positive id means the feed never registered EQ/A.
    const int id = feed->WaitForId("EQ", "A");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(feed->Push(f.records(id)));
    ASSERT_TRUE(f.heard.WaitForData(1));
    EXPECT_TRUE(f.heard.errors().empty());
  }
}
