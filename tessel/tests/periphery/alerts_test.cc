// Price alerts: the queries, the alert list's records, and the three
// requests end to end against the loopback trading server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "instance_fixture.h"
#include "tessel/alert_records.h"
#include "tessel/errors.h"
#include "tessel_alerts.h"
#include "tessel_connection_manager.h"
#include "testing/market/alert_records.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"
#include "testing/support/comma_locale.h"
#include "testing/support/parser_feed.h"
#include "testing/support/waiter.h"
#include "transport_fixtures.h"

using namespace tessel;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Requests carry this cookie, and every listener call must return the one it was given. Case loops
// add an index to it so each report can be matched to its request.
constexpr u64 kCookie = 0xA1E27000ull;
const u64 kTime = PackedDate(2017, 5, 12, 10, 30, 0);

// One OnError call, as recorded by either listener.
struct Error {
  u64 cookie;
  std::string text;
  i32 code;
};

// Records alert lists and errors under mu. calls counts every callback of either kind, so a test
// waits for its n-th report with WaitFor whatever that report turned out to be.
struct AlertList : TesselAlertsListener {
  struct Delivery {
    u64 reserved;
    std::vector<JAlert> alerts;
    u64 cookie;
  };
  std::mutex mu;
  std::vector<Delivery> deliveries;
  std::vector<Error> errors;
  Latch calls;
  void OnAlerts(u64 reserved, std::vector<JAlert>& alerts, u64 cookie) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Delivery is built from the lvalue alerts, so it holds its own copy of the vector.
      deliveries.push_back({reserved, alerts, cookie});
    }
    // CountUp runs after the record is stored and the lock released, so a test woken by the count
    // finds the record once it locks mu.
    calls.CountUp();
  }
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      errors.push_back({cookie, text, code});
    }
    calls.CountUp();
  }
};

// Same scheme as AlertList, for the single result or error of an add or remove.
struct AlertActions : TesselPortfolioActionResultListener {
  struct Result {
    u64 reserved;
    std::string portfolio, exchange, security, message;
    u64 cookie;
  };
  std::mutex mu;
  std::vector<Result> results;
  std::vector<Error> errors;
  Latch calls;
  void OnActionResult(u64 reserved, const std::string& portfolio, const std::string& exchange,
                      const std::string& security, const std::string& message, u64 cookie) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      results.push_back({reserved, portfolio, exchange, security, message, cookie});
    }
    calls.CountUp();
  }
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      errors.push_back({cookie, text, code});
    }
    calls.CountUp();
  }
};

// Every field, so that a comparison shows which one differs.
std::string Describe(const JAlert& a) {
  // %.17g prints enough digits that two different doubles never print alike.
  char real[64];
  snprintf(real, sizeof real, "%.17g|%.17g", a.real1, a.real2);
  return std::string(a.text1) + "|" + a.text2 + "|" + std::to_string(a.number) + "|" + std::to_string(a.time1) + "|" +
         std::to_string(a.int1) + "|" + std::to_string(a.time2) + "|" + std::to_string(a.int2) + "|" +
         std::to_string(a.int3) + "|" + std::to_string(a.int4) + "|" + real + "|" + std::to_string(a.time3) + "|" +
         std::to_string(a.int5) + "|" + std::to_string(a.int6) + "|" + a.longText1 + "|" + a.longText2 + "|" +
         a.longText3 + "|" + a.text3;
}

std::string Describe(const AlertRow& r) {
  // Copies the row into a JAlert so rows and parsed alerts are described by the same code. Each
  // snprintf cuts its text at the size of the destination field.
  JAlert a{};
  snprintf(a.text1, sizeof a.text1, "%s", r.text1.c_str());
  snprintf(a.text2, sizeof a.text2, "%s", r.text2.c_str());
  a.number = r.number;
  a.time1 = r.time1;
  a.int1 = r.int1;
  a.time2 = r.time2;
  a.int2 = r.int2;
  a.int3 = r.int3;
  a.int4 = r.int4;
  a.real1 = r.real1;
  a.time3 = r.time3;
  a.real2 = r.real2;
  a.int5 = r.int5;
  a.int6 = r.int6;
  snprintf(a.longText1, sizeof a.longText1, "%s", r.longText1.c_str());
  snprintf(a.longText2, sizeof a.longText2, "%s", r.longText2.c_str());
  snprintf(a.longText3, sizeof a.longText3, "%s", r.longText3.c_str());
  snprintf(a.text3, sizeof a.text3, "%s", r.text3.c_str());
  return Describe(a);
}

// Describes each alert in order, so two lists compare element by element and a failure shows which
// alert and field differ.
std::vector<std::string> Describe(const std::vector<JAlert>& alerts) {
  std::vector<std::string> out;
  for (const JAlert& a : alerts) out.push_back(Describe(a));
  return out;
}

std::vector<std::string> Describe(const std::vector<AlertRow>& rows) {
  std::vector<std::string> out;
  for (const AlertRow& r : rows) out.push_back(Describe(r));
  return out;
}

// Feeds the payload, compressed in blocks of `block` bytes, to the parser
// as an answer in pieces of `step` bytes, until it ends or fails; returns
// the last Feed result.
i32 Parse(JAlertsParser& parser, const std::vector<uint8_t>& payload, size_t step, size_t block = 0) {
  // OkAnswer wraps the compressed payload as an answer, and FeedAnswer hands it to the parser step
  // bytes at a time.
  return FeedAnswer(parser, OkAnswer(ZbinEncoder::Compress(payload, block)), step);
}

// A row with every field set, its texts as long as their fields allow.
AlertRow FullRow(int64_t number) {
  AlertRow r;
  r.text1 = std::string(63, 'a');
  r.text2 = "SEC" + std::to_string(number);
  r.number = number;
  r.time1 = kTime;
  // Extremes are chosen so that sign and width errors show: int2 is the largest i32 and int3 the
  // smallest. The smallest is written as -2147483647 - 1 because 2147483648 is not an int literal.
  r.int1 = -7;
  r.time2 = PackedDate(2024, 12, 31, 23, 59, 59);
  r.int2 = 2147483647;
  r.int3 = -2147483647 - 1;
  r.int4 = 4;
  r.real1 = 101.25;
  // A zero time3 checks that a zero date survives writing and parsing.
  r.time3 = 0;
  r.real2 = -0.0625;
  r.int5 = 5;
  r.int6 = 6;
  r.longText1 = std::string(255, 'L');
  r.longText2 = "sound.wav";
  r.longText3 = "me@example.org";
  r.text3 = std::string(63, 'z');
  return r;
}

// Base query: field 1 names LAST and condition 1 names FALL in the expected URLs. Cases change one
// thing from here.
JAddAlertParams Params() {
  JAddAlertParams a;
  a.portfolio = "P1";
  a.exchange = "EQ";
  a.security = "SBER";
  a.alertNo = 0;
  a.field = 1;
  a.condition = 1;
  a.conditionValue = 1.5;
  a.days = 3;
  a.flags = 0;
  return a;
}

struct UrlCase {
  const char* what;
  std::string url;
  std::string expected;
};

// Built on every call, so the comma-locale test builds its URLs while the locale is active.
std::vector<UrlCase> UrlCases() {
  // Shared end of every case that leaves days, flags and the four texts alone.
  const std::string tail = "&days=3&flags=0&flagsmart=&workspace=&sound=&email=&sms=";
  // Takes a copy of Params, applies one change and returns its URL.
  auto with = [](auto change) {
    JAddAlertParams a = Params();
    change(a);
    return AddAlertUrl(a);
  };
  return {
      {"plain add", AddAlertUrl(Params()),
       "/kv2/add-alert.php?portfolio=P1&exchange=EQ&security=SBER&alertno=0&field=LAST&cond=FALL&cond_value=1.500000" +
           tail},
      {"the last names of both tables, a negative alert number", with([](JAddAlertParams& a) {
         // Field 4 names VOLUME and condition 2 names RAISE. Unlike the order builders, codes past
         // the tables below still build a URL, with INVALID in their place.
         a.field = 4;
         a.condition = 2;
         a.alertNo = -9223372036854775807 - 1;
       }),
       "/kv2/add-alert.php?portfolio=P1&exchange=EQ&security=SBER&alertno=-9223372036854775808&field=VOLUME"
       "&cond=RAISE&cond_value=1.500000" +
           tail},
      {"codes past the tables send their INVALID", with([](JAddAlertParams& a) {
         a.field = 5;
         a.condition = 0xFFFFFFFF;
       }),
       "/kv2/add-alert.php?portfolio=P1&exchange=EQ&security=SBER&alertno=0&field=INVALID&cond=INVALID"
       "&cond_value=1.500000" +
           tail},
      {"values with six decimals, rounded; days and flags as signed decimals", with([](JAddAlertParams& a) {
         // Six decimals round the tiny fraction up to 000001. 4294967295 and 2147483648 print as
         // the signed 32-bit values -1 and -2147483648.
         a.conditionValue = -1234567.0000006;
         a.days = 4294967295u;
         a.flags = 2147483648u;
       }),
       "/kv2/add-alert.php?portfolio=P1&exchange=EQ&security=SBER&alertno=0&field=LAST&cond=FALL"
       "&cond_value=-1234567.000001&days=-1&flags=-2147483648&flagsmart=&workspace=&sound=&email=&sms="},
      {"a huge value is written whole", with([](JAddAlertParams& a) { a.conditionValue = 1e22; }),
       "/kv2/add-alert.php?portfolio=P1&exchange=EQ&security=SBER&alertno=0&field=LAST&cond=FALL"
       "&cond_value=10000000000000000000000.000000" +
           tail},
      {"names through the name encoder, texts through the query encoder", with([](JAddAlertParams& a) {
         // Names escape ' ', '&', '#', '+', '%', CR and LF. The texts' encoder escapes ' ', '&',
         // '+', ';', 0xC0 and 0x7F but keeps '=' and '@'.
         a.portfolio = "P 1&x";
         a.exchange = "E#1+";
         a.security = "S%\r\n";
         a.workspace = "a b&c";
         a.sound = "x+y=z;";
         a.email = "me@example.org";
         a.sms = "\xC0\x7F";
       }),
       "/kv2/add-alert.php?portfolio=P%201%26x&exchange=E%231%2B&security=S%25%0D%0A&alertno=0&field=LAST&cond=FALL"
       "&cond_value=1.500000&days=3&flags=0&flagsmart=&workspace=a%20b%26c&sound=x%2By=z%3B&email=me@example.org"
       "&sms=%C0%7F"},
      {"a long query is never cut", with([](JAddAlertParams& a) { a.workspace = std::string(3000, 'w'); }),
       "/kv2/add-alert.php?portfolio=P1&exchange=EQ&security=SBER&alertno=0&field=LAST&cond=FALL"
       "&cond_value=1.500000&days=3&flags=0&flagsmart=&workspace=" +
           std::string(3000, 'w') + "&sound=&email=&sms="},
      {"remove", RemoveAlertUrl("P 1&x", 42), "/kv2/remove-alert.php?portfolio=P%201%26x&alertno=42"},
      {"remove, negative number", RemoveAlertUrl("P1", -3), "/kv2/remove-alert.php?portfolio=P1&alertno=-3"},
      {"the whole list", GetAlertsUrl(0), "/kv2/get-alerts-zbin.php?"},
      {"one alert", GetAlertsUrl(42), "/kv2/get-alerts-zbin.php?alertno=42"},
  };
}

}  // namespace

TEST(AlertUrls, Queries) {
  for (const UrlCase& c : UrlCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.url, c.expected);
  }
  // Field 3 names ASK, while condition 3 is already past the condition table.
  EXPECT_STREQ(AlertFieldName(3), "ASK");
  EXPECT_STREQ(AlertConditionName(3), "INVALID");
}

// The host's numeric locale changes nothing.
TEST(AlertUrls, QueriesUnderCommaDecimalLocale) {
  testing_support::CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be built here";
  // Same expectations as Queries, built under the comma locale.
  for (const UrlCase& c : UrlCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.url, c.expected);
  }
}

// The record of the wire's own example: (T1, T2, 5, 2017-05-12 10:30:00,
// 1, the same time, 2, 1, 0, 12.5, zero date, -1.25, 0, 0, "", "", "", T3)
// and the list's end.
TEST(AlertsParser, WireExample) {
  // Byte for byte, the writer must produce this list and the parser must read it back.
  const std::vector<uint8_t> wire = {0xC0, 0x54, 0x31, 0x00, 0xC0, 0x54, 0x32, 0x00, 0xA5, 0xA2, 0x01, 0x70,
                                     0x51, 0x21, 0x03, 0x00, 0x0A, 0x1A, 0x20, 0x17, 0x05, 0x12, 0x10, 0x30,
                                     0x00, 0xA2, 0xA1, 0xA0, 0xA1, 0x2D, 0x5A, 0x0B, 0x1D, 0x25, 0xA0, 0xA0,
                                     0xC0, 0x00, 0xC0, 0x00, 0xC0, 0x00, 0xC0, 0x54, 0x33, 0x00, 0xF0, 0xF0};
  // Fields not set keep their defaults, as the record's zero values require.
  AlertRow row;
  row.text1 = "T1";
  row.text2 = "T2";
  row.number = 5;
  row.time1 = row.time2 = kTime;
  row.int1 = 1;
  row.int2 = 2;
  row.int3 = 1;
  row.real1 = 12.5;
  row.real2 = -1.25;
  row.text3 = "T3";
  NibbleWriter w;
  WriteAlerts(w, {&row, 1});
  EXPECT_EQ(w.bytes(), wire);

  AlertList list;
  JAlertsParser parser(&list, kCookie);
  // A step of 8191 is larger than this payload, so the answer arrives in one piece.
  EXPECT_GE(Parse(parser, wire, 8191), 0);
  EXPECT_TRUE(list.errors.empty());
  ASSERT_EQ(list.deliveries.size(), 1u);
  EXPECT_EQ(list.deliveries[0].reserved, 0u);
  EXPECT_EQ(list.deliveries[0].cookie, kCookie);
  EXPECT_EQ(Describe(list.deliveries[0].alerts), Describe(std::vector<AlertRow>{row}));
}

TEST(AlertsParser, ListsInAnySplit) {
  // Its texts fill their fields, so skipping the extra values cannot eat into known ones.
  AlertRow appended = FullRow(3);
  struct Case {
    const char* name;
    std::vector<AlertRow> rows;
    std::function<void(NibbleWriter&)> write;  // instead of the rows' list, when set
  } cases[] = {
      {"empty list", {}, nullptr},
      {"full fields", {FullRow(1), FullRow(-2), AlertRow{}}, nullptr},
      {"values a newer server appends are skipped",
       {appended},
       [&](NibbleWriter& w) {
         // An Int and a String follow the known values inside the record. The parser must skip
         // them and still deliver only the row.
         WriteAlertValues(w, appended);
         w.Int(77);
         w.String("later");
         w.EndRecord();
         w.EndList();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NibbleWriter w;
    if (c.write)
      c.write(w);
    else
      WriteAlerts(w, c.rows);
    struct Split {
      size_t step, block;
    } splits[] = {{8191, 0}, {1, 0}, {8191, 3}, {5, 7}};
    for (const Split& s : splits) {
      SCOPED_TRACE(testing::Message() << "step " << s.step << " block " << s.block);
      AlertList list;
      JAlertsParser parser(&list, kCookie);
      EXPECT_GE(Parse(parser, w.bytes(), s.step, s.block), 0);
      EXPECT_TRUE(list.errors.empty());
      ASSERT_EQ(list.deliveries.size(), 1u);
      EXPECT_EQ(list.deliveries[0].cookie, kCookie);
      EXPECT_EQ(Describe(list.deliveries[0].alerts), Describe(c.rows));
    }
  }
}

TEST(AlertsParser, BadListsFailOnce) {
  // Each list must end in exactly one OnError with TesselError_BadResponse and no delivery.
  struct Case {
    const char* name;
    std::function<void(NibbleWriter&)> write;
    std::string error;
  } cases[] = {
      {"text1 one character past its field",
       [](NibbleWriter& w) {
         AlertRow r = FullRow(1);
         // FullRow fills text1 with 63 characters, which still parses; 64 is one too many, as 256
         // is for a long text.
         r.text1 = std::string(64, 'a');
         WriteAlerts(w, {&r, 1});
       },
       "Parse error: tessel_alerts, line "},
      {"a long text past its field",
       [](NibbleWriter& w) {
         AlertRow r = FullRow(1);
         r.longText3 = std::string(256, 'l');
         WriteAlerts(w, {&r, 1});
       },
       "Parse error: tessel_alerts, line "},
      {"a number where text2 should be",
       [](NibbleWriter& w) {
         w.String("a");
         w.Int(1);
         w.EndRecord();
         w.EndList();
       },
       "Parse error: tessel_alerts, line "},
      {"the record ends after int6",
       [](NibbleWriter& w) {
         // The record stops after int6, before the four trailing texts.
         AlertRow r = FullRow(1);
         w.String(r.text1);
         w.String(r.text2);
         w.Int(1);
         w.Date(kTime);
         w.Int(1);
         w.Date(kTime);
         for (int i = 0; i < 3; ++i) w.Int(i);
         w.Double(1.5);
         w.Date(kTime);
         w.Double(2.5);
         w.Int(5);
         w.Int(6);
         w.EndRecord();
         w.EndList();
       },
       "Parse error: tessel_alerts, line "},
      {"one alert past the bound",
       [](NibbleWriter& w) {
         const AlertRow r;
         // Writes kMaxAlerts + 1 default records; the expected message names 65536.
         for (size_t i = 0; i <= JAlertsParser::kMaxAlerts; ++i) WriteAlert(w, r);
         w.EndList();
       },
       "Alert list too long: more than 65536 alerts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NibbleWriter w;
    c.write(w);
    AlertList list;
    JAlertsParser parser(&list, kCookie);
    EXPECT_LT(Parse(parser, w.bytes(), 8191, 4096), 0);
    EXPECT_TRUE(list.deliveries.empty());
    ASSERT_EQ(list.errors.size(), 1u);
    EXPECT_EQ(list.errors[0].cookie, kCookie);
    // Only the prefix is compared, since parse errors continue after "line ".
    EXPECT_EQ(list.errors[0].text.rfind(c.error, 0), 0u) << list.errors[0].text;
    EXPECT_EQ(list.errors[0].code, TesselError_BadResponse);
  }
}

TEST(AlertsParser, ARecordPastTheLargestFailsWholeOrInPieces) {
  // Values appended to an alert take it past the largest legal record: the
  // list fails however it arrives.
  NibbleWriter w;
  WriteAlertValues(w, FullRow(1));
  // 66 texts of 250 characters add more than 16,000 characters to a single record.
  for (int i = 0; i < 66; ++i) w.String(std::string(250, 'z'));
  w.EndRecord();
  w.EndList();
  // Three feeding steps, one byte among them; each must give one error and no delivery.
  for (size_t step : {size_t{0}, size_t{1}, size_t{4096}}) {
    SCOPED_TRACE(step);
    AlertList list;
    JAlertsParser parser(&list, kCookie);
    EXPECT_LT(Parse(parser, w.bytes(), step), 0);
    EXPECT_EQ(list.errors.size(), 1u);
    EXPECT_TRUE(list.deliveries.empty());
  }
}

// Without a listener the list is read and dropped.
TEST(AlertsParser, NoListener) {
  NibbleWriter w;
  const AlertRow rows[] = {FullRow(1)};
  WriteAlerts(w, rows);
  JAlertsParser parser(nullptr, kCookie);
  EXPECT_GE(Parse(parser, w.bytes(), 8191), 0);
  NibbleWriter bad;
  // An Int where text1 should be fails the parse even when no listener exists to hear it.
  bad.Int(1);
  bad.EndList();
  JAlertsParser failing(nullptr, kCookie);
  EXPECT_LT(Parse(failing, bad.bytes(), 8191), 0);
}

namespace {
// list and actions are the listeners the tests pass to every request.
class AlertsTest : public tessel_test::DataServerInstanceTest {
 protected:
  // Every request has ended and been deleted: nothing can report any more.
  bool AllRequestsGone() {
    JConnectionManager* manager = instance->connectionManager();
    // Polls for up to 60 seconds until no request is registered or awaiting deletion. Counts
    // checked after this can no longer grow.
    return Eventually([manager] { return manager->RegisteredCount() == 0 && manager->PendingDeletionCount() == 0; },
                      60s);
  }

  // The alert added with the given field and condition codes.
  bool Add(u32 field, u32 condition, u64 cookie, const std::string& workspace = "a b&c") {
    // Portfolio "P 1", security "SBER&B" and sms "+1 555" need escaping. Days 3, flags 1 and value
    // 1.5 let the stored row be checked against the query.
    return instance->AddAlert("P 1", &actions, cookie, "EQ", "SBER&B", 0, field, condition, 1.5, 3, 1, workspace,
                              "ding", "me@example.org", "+1 555");
  }

  AlertList list;
  AlertActions actions;
};
}  // namespace

TEST_F(AlertsTest, NotAuthorizedBeforeLogon) {
  // The error is checked without waiting, so it is reported before GetAlerts returns false.
  EXPECT_FALSE(instance->GetAlerts(0, &list, kCookie));
  ASSERT_EQ(list.errors.size(), 1u);
  EXPECT_EQ(list.errors[0].cookie, kCookie);
  EXPECT_EQ(list.errors[0].text, "Not authorized..");
  EXPECT_EQ(list.errors[0].code, TesselError_NotAuthorized);
  EXPECT_FALSE(instance->AddAlert("P1", &actions, kCookie + 1, "EQ", "SBER", 0, 1, 1, 1.5, 1, 0, "", "", "", ""));
  EXPECT_FALSE(instance->RemoveAlert(1, "P1", &actions, kCookie + 2));
  EXPECT_TRUE(actions.results.empty());
  ASSERT_EQ(actions.errors.size(), 2u);
  for (u64 i = 0; i < 2; ++i) {
    EXPECT_EQ(actions.errors[i].cookie, kCookie + 1 + i);
    EXPECT_EQ(actions.errors[i].text, "Not authorized..");
    EXPECT_EQ(actions.errors[i].code, TesselError_NotAuthorized);
  }
  // None of the three calls reached the server.
  EXPECT_TRUE(market.server().Requests().empty());
}

// The whole list or one alert, on the data server with the session
// cookie; the list whole, in one-byte sends and in small blocks.
TEST_F(AlertsTest, ListRequestsAndAnswers) {
  std::vector<AlertRow> rows;
  // Forty full rows make the one-byte and 5-byte-block cases cross many boundaries.
  for (int64_t i = 1; i <= 40; ++i) rows.push_back(FullRow(i));
  market.alerts().SetAlerts(rows);
  LogOn();
  struct Case {
    const char* name;
    i64 alertNo;
    AlertService::Fault fault;
    size_t block;
    std::string target;
    std::vector<AlertRow> rows;
  } cases[] = {
      {"all", 0, AlertService::Fault::kNone, 0, "/kv2/get-alerts-zbin.php?&c", rows},
      {"all, one byte at a time", 0, AlertService::Fault::kOneByteAtATime, 0, "/kv2/get-alerts-zbin.php?&c", rows},
      {"all, blocks of 5 bytes", 0, AlertService::Fault::kNone, 5, "/kv2/get-alerts-zbin.php?&c", rows},
      {"one", 7, AlertService::Fault::kNone, 0, "/kv2/get-alerts-zbin.php?alertno=7&c", {rows[6]}},
      {"one that is not there", 99, AlertService::Fault::kNone, 0, "/kv2/get-alerts-zbin.php?alertno=99&c", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    market.alerts().SetFault(c.fault);
    market.alerts().SetListBlockSize(c.block);
    // Deliveries accumulate across cases, so each case uses a fresh cookie and waits for the n-th
    // call.
    const u64 cookie = kCookie + static_cast<u64>(n);
    ASSERT_TRUE(instance->GetAlerts(c.alertNo, &list, cookie));
    ASSERT_TRUE(list.calls.WaitFor(++n, 60s));
    std::lock_guard<std::mutex> lock(list.mu);
    // The streamed text is evaluated only on failure, when errors is non-empty.
    ASSERT_TRUE(list.errors.empty()) << list.errors[0].text;
    ASSERT_EQ(list.deliveries.size(), static_cast<size_t>(n));
    EXPECT_EQ(list.deliveries.back().cookie, cookie);
    EXPECT_EQ(Describe(list.deliveries.back().alerts), Describe(c.rows));
    const auto requests = market.server().Requests();
    EXPECT_EQ(requests.back().target, c.target);
    // The request goes over plain TCP, not TLS.
    EXPECT_FALSE(requests.back().tls);
  }
}

// Failures reach the listener once each, with the request's cookie.
TEST_F(AlertsTest, ListFailures) {
  market.alerts().SetAlerts({FullRow(1), FullRow(2)});
  LogOn();
  struct Case {
    const char* name;
    AlertService::Fault fault;
    i32 code;
  } cases[] = {
      {"error status", AlertService::Fault::kErrorStatus, TesselError_BadResponse},
      {"close before the answer", AlertService::Fault::kCloseBeforeAnswer, TesselError_ClosedByServer},
      {"close before the list's end", AlertService::Fault::kCloseMidAnswer, TesselError_ClosedByServer},
      {"garbage", AlertService::Fault::kGarbage, TesselError_BadResponse},
  };
  // Cases share the listener; after case n it holds n errors.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    market.alerts().SetFault(c.fault);
    const u64 cookie = kCookie + static_cast<u64>(n);
    ASSERT_TRUE(instance->GetAlerts(0, &list, cookie));
    ASSERT_TRUE(list.calls.WaitFor(++n, 60s));
    std::lock_guard<std::mutex> lock(list.mu);
    EXPECT_TRUE(list.deliveries.empty());
    ASSERT_EQ(list.errors.size(), static_cast<size_t>(n));
    EXPECT_EQ(list.errors.back().cookie, cookie);
    EXPECT_EQ(list.errors.back().code, c.code) << list.errors.back().text;
  }
  // One report each, and the session goes on.
  ASSERT_TRUE(AllRequestsGone());
  EXPECT_EQ(list.calls.count(), n);
  EXPECT_TRUE(instance->IsConnected());
}

// An alert added, listed and removed; the server's refusals arrive as
// results carrying their message. One report per request, with its cookie.
TEST_F(AlertsTest, AddListRemove) {
  LogOn();
  // Field 4 and condition 2 are sent as VOLUME and RAISE.
  ASSERT_TRUE(Add(4, 2, kCookie));
  ASSERT_TRUE(actions.calls.WaitFor(1, 60s));
  {
    std::lock_guard<std::mutex> lock(actions.mu);
    ASSERT_TRUE(actions.errors.empty()) << actions.errors[0].text;
    ASSERT_EQ(actions.results.size(), 1u);
    const auto& r = actions.results[0];
    EXPECT_EQ(r.reserved, 0u);
    // An empty message is success; exchange and security are echoed from the request.
    EXPECT_EQ(r.portfolio + "|" + r.exchange + "|" + r.security + "|" + r.message, "P 1|EQ|SBER&B|");
    EXPECT_EQ(r.cookie, kCookie);
  }
  EXPECT_EQ(market.server().Requests().back().target,
            "/kv2/add-alert.php?portfolio=P%201&exchange=EQ&security=SBER%26B&alertno=0&field=VOLUME&cond=RAISE"
            "&cond_value=1.500000&days=3&flags=1&flagsmart=&workspace=a%20b%26c&sound=ding&email=me@example.org"
            "&sms=%2B1%20555&c");
  // The stored row shows where the query lands: text3 is the portfolio, text1 the exchange, text2
  // the security, the long texts the workspace, sound and email, int1 the field, int2 the
  // condition and real1 the value.
  const std::vector<AlertRow> stored = market.alerts().Alerts();
  ASSERT_EQ(stored.size(), 1u);
  const AlertRow& row = stored[0];
  EXPECT_EQ(
      row.text3 + "|" + row.text1 + "|" + row.text2 + "|" + row.longText1 + "|" + row.longText2 + "|" + row.longText3,
      "P 1|EQ|SBER&B|a b&c|ding|me@example.org");
  EXPECT_EQ(row.int1, 4);
  EXPECT_EQ(row.int2, 2);
  EXPECT_EQ(row.real1, 1.5);

  ASSERT_TRUE(instance->GetAlerts(0, &list, kCookie + 1));
  ASSERT_TRUE(list.calls.WaitFor(1, 60s));
  {
    std::lock_guard<std::mutex> lock(list.mu);
    ASSERT_EQ(list.deliveries.size(), 1u);
    // The listed alert equals the stored row, field by field.
    EXPECT_EQ(Describe(list.deliveries[0].alerts), Describe(stored));
  }

  struct Case {
    const char* name;
    std::function<bool(u64)> call;
    std::string result;  // portfolio|exchange|security|message
  } cases[] = {
      {"remove", [&](u64 c) { return instance->RemoveAlert(row.number, "P 1", &actions, c); }, "P 1|||"},
      {"remove again", [&](u64 c) { return instance->RemoveAlert(row.number, "P 1", &actions, c); },
       "P 1|||No such alert"},
      {"a field past the table", [&](u64 c) { return Add(7, 1, c); }, "P 1|EQ|SBER&B|Invalid field"},
      {"a condition past the table", [&](u64 c) { return Add(1, 3, c); }, "P 1|EQ|SBER&B|Invalid condition"},
      // The server reads the whole query (sms comes after the workspace)
      // and refuses the text as too long for its table.
      {"a query of more than 2047 characters", [&](u64 c) { return Add(1, 1, c, std::string(3000, 'w')); },
       "P 1|EQ|SBER&B|Bad value"},
  };
  // Starts at 1 because the first add has already been reported.
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding 10 keeps these cookies apart from kCookie + 1, which GetAlerts used.
    const u64 cookie = kCookie + 10 + static_cast<u64>(n);
    ASSERT_TRUE(c.call(cookie));
    ASSERT_TRUE(actions.calls.WaitFor(++n, 60s));
    std::lock_guard<std::mutex> lock(actions.mu);
    ASSERT_TRUE(actions.errors.empty()) << actions.errors[0].text;
    const auto& r = actions.results.back();
    EXPECT_EQ(r.portfolio + "|" + r.exchange + "|" + r.security + "|" + r.message, c.result);
    EXPECT_EQ(r.cookie, cookie);
  }
  // The removal emptied the store, and the refused adds stored nothing.
  EXPECT_TRUE(market.alerts().Alerts().empty());
  ASSERT_TRUE(AllRequestsGone());
  EXPECT_EQ(actions.calls.count(), n);
}

// Whatever goes wrong, each add or remove reports exactly once: a result
// or an error, never both, never two.
TEST_F(AlertsTest, ActionFailuresReportOnce) {
  LogOn();
  struct Case {
    const char* name;
    AlertService::Fault fault;
    // The remaining cases must each give one error whose code and text prefix are checked; an
    // empty text matches any text.
    i32 code;          // the error's code; 1: a result instead
    std::string text;  // the start of the error's text
  } cases[] = {
      {"error status", AlertService::Fault::kErrorStatus, TesselError_BadResponse, "Not Found"},
      {"close before the answer", AlertService::Fault::kCloseBeforeAnswer, TesselError_ClosedByServer,
       "Connection closed by server"},
      {"close before the message ends", AlertService::Fault::kCloseMidAnswer, TesselError_ClosedByServer,
       "Connection closed by server"},
      {"garbage", AlertService::Fault::kGarbage, TesselError_BadResponse, ""},
      {"one byte at a time", AlertService::Fault::kOneByteAtATime, 1, ""},
      {"an answer that never completes", AlertService::Fault::kStallMidAnswer, 10060, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool add : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (add ? ", add" : ", remove"));
      AlertRow one;
      one.number = 1;
      one.text3 = "P 1";
      // Reseeded each run, so a remove always finds alert 1 of portfolio "P 1".
      market.alerts().SetAlerts({one});
      market.alerts().SetFault(c.fault);
      // An answer that never completes fails after a second of silence;
      // the other cases keep a long limit, so a slow machine does not turn
      // them into time-outs.
      instance->SetAnswerTimeoutMs(c.fault == AlertService::Fault::kStallMidAnswer ? 1000 : 30000);
      const u64 cookie = kCookie + static_cast<u64>(n);
      ASSERT_TRUE(add ? Add(1, 1, cookie) : instance->RemoveAlert(1, "P 1", &actions, cookie));
      ASSERT_TRUE(actions.calls.WaitFor(++n, 60s));
      std::lock_guard<std::mutex> lock(actions.mu);
      // Feeding one byte at a time still succeeds; only an add echoes the exchange.
      if (c.code == 1) {
        ASSERT_FALSE(actions.results.empty());
        EXPECT_EQ(actions.results.back().cookie, cookie);
        EXPECT_EQ(actions.results.back().message, "");
        EXPECT_EQ(actions.results.back().exchange, add ? "EQ" : "");
        continue;
      }
      ASSERT_FALSE(actions.errors.empty());
      const Error& e = actions.errors.back();
      EXPECT_EQ(e.cookie, cookie);
      EXPECT_EQ(e.code, c.code) << e.text;
      EXPECT_EQ(e.text.rfind(c.text, 0), 0u) << e.text;
    }
  }
  ASSERT_TRUE(AllRequestsGone());
  EXPECT_EQ(actions.calls.count(), n);
  std::lock_guard<std::mutex> lock(actions.mu);
  // Six cases times add and remove give twelve reports: the two one-byte results and ten errors.
  EXPECT_EQ(actions.results.size(), 2u);
  EXPECT_EQ(actions.errors.size(), static_cast<size_t>(n) - 2);
  EXPECT_TRUE(instance->IsConnected());
}

// A data server that refuses the connection: one error each, naming it.
TEST_F(AlertsTest, RefusedConnectionReportsOnce) {
  const u16 closed = transport_test::ClosedPort();
  LogonScript script = LogonScript::Accepted("c");
  // The logon script points its only data server at a port that refuses connections.
  script.servers = {{"DDP", "http://127.0.0.1:" + std::to_string(closed) + "/"}};
  market.AddAccount({"v", "p", script});
  ASSERT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "v", "p", 10000, true, &logon));
  // Return values are not checked; only the reports that follow are.
  Add(1, 1, kCookie);
  instance->RemoveAlert(1, "P 1", &actions, kCookie + 1);
  instance->GetAlerts(0, &list, kCookie + 2);
  ASSERT_TRUE(actions.calls.WaitFor(2, 60s));
  ASSERT_TRUE(list.calls.WaitFor(1, 60s));
  ASSERT_TRUE(AllRequestsGone());
  const std::string where = " (127.0.0.1:" + std::to_string(closed) + ")";
  std::lock_guard<std::mutex> lock(actions.mu);
  EXPECT_TRUE(actions.results.empty());
  ASSERT_EQ(actions.errors.size(), 2u);
  std::vector<Error> errors = actions.errors;
  errors.push_back(list.errors.at(0));
  EXPECT_EQ(list.errors.size(), 1u);
  EXPECT_TRUE(list.deliveries.empty());
  // The three reports reach two listeners in no fixed order, so they are sorted by cookie.
  std::sort(errors.begin(), errors.end(), [](const Error& a, const Error& b) { return a.cookie < b.cookie; });
  for (u64 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i].cookie, kCookie + i);
    EXPECT_EQ(errors[i].code, 10061);
    // Each error's text names the refused address and port.
    EXPECT_NE(errors[i].text.find(where), std::string::npos) << errors[i].text;
  }
}
