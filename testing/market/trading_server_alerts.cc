/*
 * Serves the alert endpoints of a LoopbackServer from an in-memory table keyed by alert number and
 * guarded by mu_. Each handler splits the query into ordered name/value items, requires an exact
 * list of names, reads the values, then reads or changes the table under the lock. The list is
 * written as a record stream by WriteAlerts and compressed with ZbinEncoder, while add and remove
 * answer with a short tagged text. Every answer except the 400 for a malformed query goes through
 * Answer, which applies the fault the test has set.
 */
#include "testing/market/trading_server_alerts.h"

#include <array>
#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>

#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"

namespace testing_support {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// The query's items in order, names as sent and values decoded, without
// the last one (the session cookie).
Items QueryItems(std::string_view query) {
  // Each pass takes the text before the next '&', so the text after the last '&' is never an item
  // and a query with no '&' gives no items. Example: "&K" gives one item with an empty name and
  // value, which is the whole-list query, and "alertno=5&K" gives ("alertno", "5").
  Items items;
  for (;;) {
    const size_t amp = query.find('&');
    if (amp == std::string_view::npos) break;  // the cookie
    const std::string_view item = query.substr(0, amp);
    const size_t eq = item.find('=');
    // An item without '=' keeps its whole text as the name and gets an empty value.
    if (eq == std::string_view::npos)
      items.emplace_back(std::string(item), "");
    else
      items.emplace_back(std::string(item.substr(0, eq)), FormDecode(item.substr(eq + 1)));
    query.remove_prefix(amp + 1);
  }
  return items;
}

// The items have exactly these names, in this order.
bool HasNames(const Items& items, std::initializer_list<std::string_view> names) {
  // Order matters as well as the set: the same names in another order fail at the first position
  // that differs.
  if (items.size() != names.size()) return false;
  size_t i = 0;
  for (std::string_view name : names)
    if (items[i++].first != name) return false;
  return true;
}

template <typename Int>
bool ParseInt(const std::string& text, Int* out) {
  const char* end = text.data() + text.size();
  // from_chars takes no leading '+' or spaces and reports result_out_of_range when the value does
  // not fit Int, so "+5", " 5" and a too-large number are refused; the ptr check refuses trailing
  // text such as "5x".
  const auto r = std::from_chars(text.data(), end, *out);
  return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

// An optional '-', digits, '.' and exactly six digits: what a client that
// writes its numbers the same in every locale sends.
bool ParseSixDecimals(const std::string& text, double* out) {
  const size_t point = text.find('.');
  // Exactly six characters must follow the point: "12.500000" passes this check, "12.5" does not.
  if (point == std::string::npos || text.size() - point - 1 != 6) return false;
  const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
  // At least one digit must come before the point, so ".500000" and "-.500000" are refused.
  if (point == first) return false;
  for (size_t i = first; i < text.size(); ++i)
    if (i != point && (text[i] < '0' || text[i] > '9')) return false;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

// The index of a name in a table, 0 when it is not there.
template <size_t N>
int32_t Code(const std::array<std::string_view, N>& names, const std::string& name) {
  // Starts at 1 because index 0 holds the placeholder, so a sent "INVALID" also gets 0, which
  // HandleAdd refuses.
  for (size_t i = 1; i < N; ++i)
    if (names[i] == name) return static_cast<int32_t>(i);
  return 0;
}

constexpr std::array<std::string_view, 5> kFields = {"INVALID", "LAST", "BID", "ASK", "VOLUME"};
constexpr std::array<std::string_view, 3> kConditions = {"INVALID", "FALL", "RAISE"};

uint64_t NowPacked() {
  using namespace std::chrono;
  // The current UTC time, cut to whole seconds and split into calendar date and time of day with
  // the C++20 chrono calendar types.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd(day);
  const hh_mm_ss time(now - day);
  return PackedDate(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                    static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(time.hours().count()),
                    static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
}

std::string ActionAnswer(int status, const char* reason, const std::string& action, const std::string& message) {
  // Example: action "add-alert" and message "Bad value" give the body "<add-alert>Bad
  // value</add-alert>".
  return HttpResponse(status, reason, "<" + action + ">" + message + "</" + action + ">",
                      {{"Content-Type", "text/plain"}});
}

std::string BadRequest() { return HttpResponse(400, "Bad Request", ""); }

std::string ZbinAnswer(const std::vector<uint8_t>& payload, size_t blockSize) {
  const std::vector<uint8_t> body = ZbinEncoder::Compress(payload, blockSize);
  return HttpResponse(200, "OK", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                      {{"Content-Type", "application/octet-stream"}}, false);
}

}  // namespace

AlertService::AlertService(LoopbackServer& server) {
  // The handlers capture this, so the service has to outlive any request the server can still
  // dispatch to them.
  server.Handle("/kv2/get-alerts-zbin.php",
                [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleList(request, conn); });
  server.Handle("/kv2/add-alert.php",
                [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleAdd(request, conn); });
  server.Handle("/kv2/remove-alert.php",
                [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleRemove(request, conn); });
}

void AlertService::SetAlerts(const std::vector<AlertRow>& rows) {
  std::lock_guard<std::mutex> lock(mu_);
  alerts_.clear();
  // Rows are keyed by number, so when two rows share a number the later one is kept.
  for (const AlertRow& row : rows) alerts_[row.number] = row;
}

std::vector<AlertRow> AlertService::Alerts() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AlertRow> rows;
  // The map keeps ascending number order, so the rows come out sorted by number.
  for (const auto& [number, row] : alerts_) rows.push_back(row);
  return rows;
}

void AlertService::SetFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = fault;
}

void AlertService::SetListBlockSize(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  blockSize_ = bytes;
}

AlertService::Fault AlertService::fault() {
  std::lock_guard<std::mutex> lock(mu_);
  return fault_;
}

bool AlertService::ListPayload(const std::string& query, std::vector<uint8_t>* payload) {
  const Items items = QueryItems(query);
  std::vector<AlertRow> rows;
  // A single item with an empty name is the whole-list query, and a single alertno item selects
  // one alert.
  if (HasNames(items, {""})) {
    // Alerts() takes mu_ itself, so it is called here without holding the lock; the mutex is not
    // recursive.
    rows = Alerts();
  } else if (HasNames(items, {"alertno"})) {
    int64_t number = 0;
    if (!ParseInt(items[0].second, &number)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = alerts_.find(number);
    // An unknown number still counts as well formed and yields an empty list.
    if (it != alerts_.end()) rows.push_back(it->second);
  } else {
    return false;
  }
  NibbleWriter w;
  WriteAlerts(w, rows);
  *payload = w.bytes();
  return true;
}

void AlertService::Answer(LoopbackConnection& conn, const std::string& answer, size_t cut) {
  // The fault is read once under the lock; cut is where the mid-answer faults stop writing.
  switch (fault()) {
    case Fault::kNone:
      conn.Write(answer);
      return;
    case Fault::kCloseBeforeAnswer:
      return;
    case Fault::kCloseMidAnswer:
      conn.Write(std::string_view(answer).substr(0, cut));
      return;
    case Fault::kErrorStatus:
      conn.Write(HttpResponse(404, "Not Found", ""));
      return;
    case Fault::kGarbage:
      // 64 bytes from GarbageBytes and then an empty line stand where the status line and headers
      // should be.
      conn.Write(GarbageBytes(64) + "\r\n\r\n");
      return;
    case Fault::kOneByteAtATime:
      conn.Write(answer, Chunking{1, std::chrono::milliseconds(0)});
      return;
    case Fault::kStallMidAnswer:
      conn.Write(std::string_view(answer).substr(0, cut));
      // KeepOpen leaves the connection open after the partial write, so the client sees a stall
      // rather than an end.
      conn.KeepOpen();
      return;
  }
}

void AlertService::HandleList(const LoopbackRequest& request, LoopbackConnection& conn) {
  std::vector<uint8_t> payload;
  if (!ListPayload(request.query, &payload)) {
    conn.Write(BadRequest());
    return;
  }
  size_t blockSize;
  {
    std::lock_guard<std::mutex> lock(mu_);
    blockSize = blockSize_;
  }
  const std::string whole = ZbinAnswer(payload, blockSize);
  // Cut: the same records without the list's end (its last byte).
  payload.pop_back();
  // The shortened stream is compressed on its own, so its HTTP header and blocks stay consistent
  // and only the decoded records lack their end; it is then sent whole, with cut equal to its
  // size.
  const std::string cut = ZbinAnswer(payload, blockSize);
  const Fault f = fault();
  const std::string answer = f == Fault::kCloseMidAnswer || f == Fault::kStallMidAnswer ? cut : whole;
  Answer(conn, answer, answer.size());
}

void AlertService::HandleAdd(const LoopbackRequest& request, LoopbackConnection& conn) {
  const Items items = QueryItems(request.query);
  AlertRow row;
  int32_t days = 0, flags = 0;
  // Values are read by position in this name list: 3 alertno, 6 cond_value, 7 days, 8 flags.
  // flagsmart (9) and sms (13) are checked by name only.
  if (!HasNames(items, {"portfolio", "exchange", "security", "alertno", "field", "cond", "cond_value", "days", "flags",
                        "flagsmart", "workspace", "sound", "email", "sms"}) ||
      !ParseInt(items[3].second, &row.number) || !ParseSixDecimals(items[6].second, &row.real1) ||
      !ParseInt(items[7].second, &days) || !ParseInt(items[8].second, &flags)) {
    conn.Write(BadRequest());
    return;
  }
  row.text3 = items[0].second;
  row.text1 = items[1].second;
  row.text2 = items[2].second;
  row.int1 = Code(kFields, items[4].second);
  row.int2 = Code(kConditions, items[5].second);
  row.int3 = days;
  row.int4 = flags;
  row.longText1 = items[10].second;
  row.longText2 = items[11].second;
  row.longText3 = items[12].second;
  // Both times are set to the moment of adding, also when an existing number is replaced.
  row.time1 = row.time2 = NowPacked();
  std::string refusal;
  // Only the first refusal is reported: an unknown field hides a bad condition or an over-long
  // text.
  if (row.int1 == 0)
    refusal = "Invalid field";
  else if (row.int2 == 0)
    refusal = "Invalid condition";
  else if (row.text1.size() > 63 || row.text2.size() > 63 || row.text3.size() > 63 || row.longText1.size() > 255 ||
           row.longText2.size() > 255 || row.longText3.size() > 255)
    refusal = "Bad value";
  if (refusal.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    // Number 0 takes one more than the largest number in the table: with 3 and 8 present the new
    // alert gets 9, and with an empty table it gets 1. Any other number overwrites the row already
    // stored under it.
    if (row.number == 0) row.number = alerts_.empty() ? 1 : alerts_.rbegin()->first + 1;
    alerts_[row.number] = row;
  }
  const std::string answer = refusal.empty() ? ActionAnswer(200, "OK", "add-alert", "")
                                             : ActionAnswer(500, "Internal Server Error", "add-alert", refusal);
  // The cut falls at the closing tag, so a mid-answer fault sends the message without
  // "</add-alert>".
  Answer(conn, answer, answer.rfind("</"));
}

void AlertService::HandleRemove(const LoopbackRequest& request, LoopbackConnection& conn) {
  const Items items = QueryItems(request.query);
  int64_t number = 0;
  if (!HasNames(items, {"portfolio", "alertno"}) || !ParseInt(items[1].second, &number)) {
    conn.Write(BadRequest());
    return;
  }
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = alerts_.find(number);
    // The alert must belong to the given portfolio; a wrong portfolio gets the same refusal as an
    // unknown number.
    if (it != alerts_.end() && it->second.text3 == items[0].second) {
      alerts_.erase(it);
      removed = true;
    }
  }
  const std::string answer = removed ? ActionAnswer(200, "OK", "remove-alert", "")
                                     : ActionAnswer(500, "Internal Server Error", "remove-alert", "No such alert");
  Answer(conn, answer, answer.rfind("</"));
}

}  // namespace testing_support
