/*
 * Builds the order server's HTTP answer text and the record of a refused order. OrderAnswerText
 * wraps the message in OrderAnswerBody's tags and sizes Content-Length from that body, so the
 * header always matches the bytes sent.
 */
#include "testing/market/order_records.h"

namespace testing_support {

std::string OrderAnswerBody(const std::string& action, const std::string& message) {
  return "<" + action + ">" + message + "</" + action + ">";
}

std::string OrderAnswerText(const OrderAnswer& a) {
  const std::string body = OrderAnswerBody(a.action, a.message);
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
  if (a.orderNo) out += "X-Order-NO: " + std::to_string(*a.orderNo) + "\r\n";
  if (a.extOrderId) out += "X-Order-NO-EXT: " + std::to_string(*a.extOrderId) + "\r\n";
  out += "Content-Type: text/html";
  if (!a.charset.empty()) out += "; charset=" + a.charset;
  out += "\r\n";
  // When this header is left out, the client finds the body's end only at the close.
  if (a.contentLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : a.extra) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

void WriteOrderError(NibbleWriter& w, const OrderErrorRow& row) {
  w.Int(row.orderNo);
  w.Date(row.time);
  w.String(row.text);
  w.EndRecord();
}

}  // namespace testing_support
