/*
 * Checks the query text that the order URL builders produce. It covers ordinary inputs, and an
 * empty string whenever a code falls outside its name table or a required price, step or amount is
 * zero or NaN. It also covers escaping of names, long URLs kept whole, and a full stop as the
 * decimal point under a comma locale. Each case pairs an already built URL with its expected text
 * and goes through Check. Place fixes every argument except the four codes, so only those codes
 * vary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "tessel_order_urls.h"
#include "testing/support/comma_locale.h"

using namespace tessel;

namespace {

// Quiet NaN stands for an absent price or amount. The cases show it becomes 0.000000 for a stop or
// limit price, but makes the builder return an empty string where the value is required.
const f64 kNaN = std::numeric_limits<f64>::quiet_NaN();

// One expectation: a label for the failure trace, a URL built when the array is initialised, and
// the text it must equal. An empty expected string means the builder refused the input.
struct Case {
  const char* what;
  std::string url;
  std::string expected;
};

// SCOPED_TRACE attaches the label to any failure raised inside, so a mismatch in a loop names its
// case.
void Check(const Case& c) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(c.url, c.expected);
}

// Condition defaults to 0, which the Builders cases show adds no cond parameters. Prices 1, 2 and
// 3 and ext id 5 are fixed, so a refusal here can only come from a code.
std::string Place(u32 action, u32 type, u32 validity, u32 condition = 0) {
  return MakePlaceOrderUrl("P", "E", "S", action, type, validity, condition, 1.0, 2.0, 3.0, "CE", "CS", 4.0, 1, 0, 5);
}

}  // namespace

TEST(OrderUrls, Builders) {
  // Worked values: amount 10.6 is written as 11, and fill 2 gives fok=1 while fills 1 and 0 give
  // fok=0. Mm byte 7 gives mmorder=1, and forced 4294967295 prints as -1. Cancel type 0 is BASIC,
  // 4 is EXPIRE, and 5 switches to the iceberg endpoint with only portfolio and orderno.
  const Case cases[] = {
      {"market order, NaN stop, amount rounded, fill 2, mm byte 7, largest ext id",
       MakePlaceOrderUrl("P1", "EX", "SEC", 1, 1, 1, 0, 0.0, kNaN, 10.6, "", "", 0.0, 2, 7, 4294967295u),
       "/kv2/place-order.php?portfolio=P1&exchange=EX&security=SEC&action=BUY&type=MARKET&validity=DAY"
       "&price=0.000000&stop_price=0.000000&amount=11&fok=1&mmorder=1&ext_order_id=4294967295"},
      {"with a condition", MakePlaceOrderUrl("P1", "EX", "SEC", 1, 1, 1, 2, 0.0, kNaN, 10.6, "CE", "CS", 1.5, 1, 0, 5),
       "/kv2/place-order.php?portfolio=P1&exchange=EX&security=SEC&action=BUY&type=MARKET&validity=DAY"
       "&price=0.000000&stop_price=0.000000&amount=11&cond=RAISE&cond_exchange=CE&cond_security=CS"
       "&cond_price=1.500000&fok=0&mmorder=0&ext_order_id=5"},
      {"limit sell, good till cancelled, fill 0",
       MakePlaceOrderUrl("P", "E", "S", 2, 2, 2, 0, 101.25, 99.5, 7, "", "", 0, 0, 0, 0),
       "/kv2/place-order.php?portfolio=P&exchange=E&security=S&action=SELL&type=LIMIT&validity=GTC"
       "&price=101.250000&stop_price=99.500000&amount=7&fok=0&mmorder=0&ext_order_id=0"},
      {"take-stop: query order stop, take, limit; NaN limit is 0",
       MakePlaceTakestopOrderUrl("P", "E", "S", 2, 2, 110, kNaN, 95, 3, 0, 9),
       "/kv2/place-takestop-order.php?portfolio=P&exchange=E&security=S&action=SELL&validity=GTC"
       "&stop_price=95.000000&price_take=110.000000&price_limit=0.000000&amount=3&mmorder=0&mark_order_id=9"},
      {"take-stop without take price", MakePlaceTakestopOrderUrl("P", "E", "S", 2, 2, 0, 1, 95, 3, 0, 9), ""},
      {"take-stop with NaN take price", MakePlaceTakestopOrderUrl("P", "E", "S", 2, 2, kNaN, 1, 95, 3, 0, 9), ""},
      {"take-stop without stop price", MakePlaceTakestopOrderUrl("P", "E", "S", 2, 2, 110, 1, 0, 3, 0, 9), ""},
      {"iceberg", MakePlaceIcebergOrderUrl("P", "E", "S", 1, 1, 10.5, 100, 10, 0),
       "/kv2/place-iceberg.php?portfolio=P&exchange=E&security=S&action=BUY&validity=DAY&price=10.500000"
       "&amount=100&amount_step=10&mmorder=0"},
      {"iceberg without step", MakePlaceIcebergOrderUrl("P", "E", "S", 1, 1, 10.5, 100, 0, 0), ""},
      {"iceberg without amount", MakePlaceIcebergOrderUrl("P", "E", "S", 1, 1, 10.5, kNaN, 10, 0), ""},
      {"iceberg without price", MakePlaceIcebergOrderUrl("P", "E", "S", 1, 1, 0, 100, 10, 0), ""},
      {"expiry", MakePlaceExpiryOrderUrl("P", "E", "S", 4, 1),
       "/kv2/place-expiry-order.php?portfolio=P&exchange=E&security=S&amount=4&mmorder=1"},
      {"expiry without amount", MakePlaceExpiryOrderUrl("P", "E", "S", kNaN, 1), ""},
      {"move", MakeMoveOrderUrl("P", -1, 12.25, 1, 0),
       "/kv2/move-order.php?portfolio=P&orderno=-1&price=12.250000&forced=1&mmorder=0"},
      {"move, forced flag read as signed", MakeMoveOrderUrl("P", 9223372036854775807, 1, 4294967295u, 2),
       "/kv2/move-order.php?portfolio=P&orderno=9223372036854775807&price=1.000000&forced=-1&mmorder=1"},
      {"cancel basic", MakeCancelOrderUrl("P", "E", "S", 0, 123),
       "/kv2/cancel-order.php?portfolio=P&exchange=E&security=S&orderno=123&ordertype=BASIC"},
      {"cancel expire", MakeCancelOrderUrl("P", "E", "S", 4, -5),
       "/kv2/cancel-order.php?portfolio=P&exchange=E&security=S&orderno=-5&ordertype=EXPIRE"},
      {"cancel iceberg", MakeCancelOrderUrl("P", "E", "S", 5, 123), "/kv2/cancel-iceberg.php?portfolio=P&orderno=123"},
  };
  // Each case was already built when the array was initialised, so the loop only compares.
  for (const Case& c : cases) Check(c);
}

TEST(OrderUrls, CodesOutsideTheirTablesBuildNothing) {
  // Negative codes wrap to large u32 values, so -1 is rejected as being past the end of its table.
  // Action 6, type 11, validity 3, condition 3 and cancel type 6 each lie one past the last valid
  // code.
  const Case cases[] = {
      {"action -1", Place(static_cast<u32>(-1), 1, 1), ""},
      {"action 6", Place(6, 1, 1), ""},
      {"type 11", Place(1, 11, 1), ""},
      {"type 0x80000000", Place(1, 0x80000000u, 1), ""},
      {"validity 3", Place(1, 1, 3), ""},
      {"condition 3", Place(1, 1, 1, 3), ""},
      {"take-stop action 6", MakePlaceTakestopOrderUrl("P", "E", "S", 6, 1, 1, 1, 1, 1, 0, 0), ""},
      {"take-stop validity -1", MakePlaceTakestopOrderUrl("P", "E", "S", 1, -1, 1, 1, 1, 1, 0, 0), ""},
      {"iceberg validity 3", MakePlaceIcebergOrderUrl("P", "E", "S", 1, 3, 1, 1, 1, 0), ""},
      {"cancel type 6", MakeCancelOrderUrl("P", "E", "S", 6, 1), ""},
      {"cancel type -1", MakeCancelOrderUrl("P", "E", "S", -1, 1), ""},
  };
  for (const Case& c : cases) Check(c);
  // The last entry of each table is still inside it.
  EXPECT_NE(Place(5, 10, 2, 2).find("action=CLOSEALL&type=TAKESTOP&validity=GTC"), std::string::npos);
  // Condition 2 is the last entry of the condition table and names RAISE.
  EXPECT_NE(Place(5, 10, 2, 2).find("&cond=RAISE&"), std::string::npos);
}

TEST(OrderUrls, NamesAreEncodedAndNeverCut) {
  // Bytes that would break the request are escaped; 8-bit letters go raw.
  const std::string cyrillic = "\xD1\xE1\xE5\xF0";
  // Space, '&' and '#' are escaped as %20, %26 and %23, while the 8-bit security bytes pass
  // through unchanged.
  EXPECT_EQ(
      MakeCancelOrderUrl("A&B C", "E#1", cyrillic, 0, 1),
      "/kv2/cancel-order.php?portfolio=A%26B%20C&exchange=E%231&security=" + cyrillic + "&orderno=1&ordertype=BASIC");
  // CR and LF become %0D%0A, so a name cannot end the request line; ':' stays raw.
  EXPECT_EQ(MakeMoveOrderUrl("x\r\nHost: y", 1, 1, 0, 0),
            "/kv2/move-order.php?portfolio=x%0D%0AHost:%20y&orderno=1&price=1.000000&forced=0&mmorder=0");
  // Condition names go through the same escaping: '+' becomes %2B and '%' becomes %25.
  EXPECT_NE(MakePlaceOrderUrl("P", "E", "S", 1, 1, 1, 1, 1, 1, 1, "a+b", "100%", 1, 0, 0, 0)
                .find("&cond_exchange=a%2Bb&cond_security=100%25&"),
            std::string::npos);

  // Three numbers of 300 digits and more: the whole text, the last
  // parameter included.
  const std::string big = MakePlaceOrderUrl("P", "E", "S", 1, 1, 1, 0, 1e308, 1e308, 1e308, "", "", 0, 0, 0, 77);
  // More than 1023 characters shows the URL is not capped at a 1024-byte buffer.
  EXPECT_GT(big.size(), 1023u);
  // The last 15 characters must be the final parameter, so nothing was cut off the end.
  EXPECT_EQ(big.substr(big.size() - 15), "ext_order_id=77");
  char price[400], amount[400];
  snprintf(price, sizeof price, "%f", 1e308);  // this process runs in the C locale
  snprintf(amount, sizeof amount, "%.0f", 1e308);
  // 1e308 printed with %f has 309 integer digits, a point and six decimals: 309 + 1 + 6 = 316.
  EXPECT_EQ(strlen(price), 316u);
  EXPECT_NE(big.find("&price=" + std::string(price) + "&stop_price=" + price + "&amount=" + amount + "&fok=0&"),
            std::string::npos);
  const std::string longName(2000, 'N');
  const std::string cancel = MakeCancelOrderUrl(longName, "E", "S", 0, 1);
  // A 2000-character portfolio of plain letters needs no escaping, so the URL is exactly 2000
  // characters longer than with an empty portfolio.
  EXPECT_EQ(
      cancel.size(),
      std::string("/kv2/cancel-order.php?portfolio=&exchange=E&security=S&orderno=1&ordertype=BASIC").size() + 2000);
}

TEST(OrderUrls, DecimalPointIsAFullStopInAnyLocale) {
  testing_support::CommaDecimalLocale comma;
  // The test is skipped, not failed, when comma.active() reports false.
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be built here";
  EXPECT_EQ(MakeMoveOrderUrl("P", 1, 12.25, 0, 0),
            "/kv2/move-order.php?portfolio=P&orderno=1&price=12.250000&forced=0&mmorder=0");
  // Amount 1234567.6 rounds to 1234568, type 2 names LIMIT and condition 1 names FALL, all with
  // full stops as decimal points.
  EXPECT_EQ(MakePlaceOrderUrl("P", "E", "S", 1, 2, 1, 1, 1.5, 0.25, 1234567.6, "CE", "CS", 2.75, 0, 0, 1),
            "/kv2/place-order.php?portfolio=P&exchange=E&security=S&action=BUY&type=LIMIT&validity=DAY"
            "&price=1.500000&stop_price=0.250000&amount=1234568&cond=FALL&cond_exchange=CE&cond_security=CS"
            "&cond_price=2.750000&fok=0&mmorder=0&ext_order_id=1");
}
