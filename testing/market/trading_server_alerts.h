// The price alerts of the trading server, from a table of its own. A member
// of TradingServer, reached through its alerts().
//
//   "/kv2/get-alerts-zbin.php?alertno=N"   the alert N (none when there is
//                                          no such alert), compressed;
//   "/kv2/get-alerts-zbin.php?"            every alert, by number;
//   "/kv2/add-alert.php?portfolio=...&exchange=...&security=...&alertno=...
//    &field=...&cond=...&cond_value=...&days=...&flags=...&flagsmart=
//    &workspace=...&sound=...&email=...&sms=..."
//                                          adds alert N, or the next free
//                                          number for alertno 0 (a known
//                                          number is replaced);
//   "/kv2/remove-alert.php?portfolio=...&alertno=..."
//                                          removes an alert of that
//                                          portfolio.
// The last "&" item of every query is the session cookie; it is not read.
//
// An add or remove is answered in plain text: "<add-alert></add-alert>"
// (or remove-alert) when it was done, status 500 with the refusal between
// the tags when not ("Invalid field", "Invalid condition", "Bad value",
// "No such alert"). A query whose items are missing, out of order or not
// readable (a number in the wrong form, a condition value that is not a
// decimal with six places) gets 400 "Bad Request".
//
// An added alert is kept as the list row: text1 exchange, text2 security,
// number, time1 and time2 the time it was added (UTC), int1 the field's
// code (1 LAST ... 4 VOLUME), int2 the condition's (1 FALL, 2 RAISE), int3
// days, int4 flags, real1 the condition value, longText1 workspace,
// longText2 sound, longText3 email, text3 portfolio; the rest 0 or empty
// (sms is not kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/market/alert_records.h"
#include "testing/market/loopback_server.h"

namespace testing_support {

class AlertService {
 public:
  // What every answer of the three endpoints does wrong on demand, until
  // set back to kNone.
  enum class Fault {
    kNone,
    kCloseBeforeAnswer,  // a close with nothing written
    kCloseMidAnswer,     // the header and part of the body, then a close:
                         // an action text without its closing tag, a list
                         // without its end
    kErrorStatus,        // "HTTP/1.0 404 Not Found" and no body
    kGarbage,            // bytes that are not HTTP and an empty line, then a
                         // close
    kOneByteAtATime,     // the right answer, one byte per send
    kStallMidAnswer,     // as kCloseMidAnswer, but the connection stays
                         // open, silent, until the client gives up
  };

  explicit AlertService(LoopbackServer& server);
  AlertService(const AlertService&) = delete;
  AlertService& operator=(const AlertService&) = delete;

  // Replaces the table (rows keyed by their number).
  void SetAlerts(const std::vector<AlertRow>& rows);
  // The table, by number.
  std::vector<AlertRow> Alerts();
  void SetFault(Fault fault);
  // Chunk size of the compressed list's blocks (0: one block).
  void SetListBlockSize(size_t bytes);

  // The uncompressed record stream of the list for a query (without the
  // session cookie's item), and whether the query was well formed.
  bool ListPayload(const std::string& query, std::vector<uint8_t>* payload);

 private:
  void HandleList(const LoopbackRequest& request, LoopbackConnection& conn);
  void HandleAdd(const LoopbackRequest& request, LoopbackConnection& conn);
  void HandleRemove(const LoopbackRequest& request, LoopbackConnection& conn);
  // Writes the answer as the fault says.
  void Answer(LoopbackConnection& conn, const std::string& answer, size_t cut);
  Fault fault();

  std::mutex mu_;
  std::map<int64_t, AlertRow> alerts_;
  size_t blockSize_ = 0;
  Fault fault_ = Fault::kNone;
};

}  // namespace testing_support
