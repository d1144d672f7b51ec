// Writers of the order family's answers, as the order server sends them:
// the plain-text answer to an order action (one HTTP answer each, on a
// one-shot connection or one after another on a kept-alive one), and the
// record of a refused order's description. Tests, benchmarks, fuzz seeds
// and the demo market write them through these, so an answer has one
// layout here.
//
//   OrderAnswer a;
//   a.action = "place-order";
//   a.orderNo = 1001;
//   a.extOrderId = 7;
//   conn.Write(OrderAnswerText(a));
//   // HTTP/1.1 200 OK
//   // X-Order-NO: 1001
//   // X-Order-NO-EXT: 7
//   // Content-Type: text/html; charset=windows-1251
//   // Content-Length: 27
//   //
//   // <place-order></place-order>
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/market/nibble_writer.h"

namespace testing_support {

// The CP1251 texts the order server answers with.
namespace cp1251 {
// "Заявка будет снята": a cancel that succeeded.
inline const std::string kWillBeCancelled = "\xC7\xE0\xFF\xE2\xEA\xE0\x20\xE1\xF3\xE4\xE5\xF2\x20\xF1\xED\xFF\xF2\xE0";
// "Операция выполнена успешно": likewise.
inline const std::string kDoneSuccessfully =
    "\xCE\xEF\xE5\xF0\xE0\xF6\xE8\xFF\x20\xE2\xFB\xEF\xEE\xEB\xED\xE5\xED\xE0\x20\xF3\xF1\xEF\xE5\xF8\xED\xEE";
// "Недостаточно средств": a refusal.
inline const std::string kNoFunds = "\xCD\xE5\xE4\xEE\xF1\xF2\xE0\xF2\xEE\xF7\xED\xEE\x20\xF1\xF0\xE5\xE4\xF1\xF2\xE2";
// "Заявка не найдена": a move or cancel of an order the server does not know.
inline const std::string kOrderNotFound = "\xC7\xE0\xFF\xE2\xEA\xE0\x20\xED\xE5\x20\xED\xE0\xE9\xE4\xE5\xED\xE0";
}  // namespace cp1251

// One answer to an order action.
struct OrderAnswer {
  int status = 200;  // 500: a refusal, whose message is the reason
  std::string reason = "OK";
  std::string action;                                      // "place-order", "move-order", "cancel-order", ...
  std::string message;                                     // bytes as sent, in the charset below
  std::optional<int64_t> orderNo;                          // X-Order-NO
  std::optional<uint32_t> extOrderId;                      // X-Order-NO-EXT
  std::string charset = "windows-1251";                    // "": a Content-Type without charset
  bool contentLength = true;                               // false: the close ends the body
  std::vector<std::pair<std::string, std::string>> extra;  // more header fields, after the others
};

// "<action>message</action>".
std::string OrderAnswerBody(const std::string& action, const std::string& message);
// The whole HTTP answer (status line "HTTP/1.1 <status> <reason>").
std::string OrderAnswerText(const OrderAnswer& answer);

// A refused order's description: the order number, a date-time and the
// text (no zero byte in it), then the record's end. The answer to
// "/kv2/get-order-error.php" holds one such record, compressed.
struct OrderErrorRow {
  int64_t orderNo = 0;
  uint64_t time = 0;  // packed (PackedDate)
  std::string text;
};
void WriteOrderError(NibbleWriter& w, const OrderErrorRow& row);

}  // namespace testing_support
