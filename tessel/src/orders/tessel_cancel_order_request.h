// The server's description of a refused or cancelled order: one GET of
// "/kv2/get-order-error.php?orderno=<n>" to the data server, answered with
// one compressed record, an order number, a date-time and a text of at most
// 2047 bytes, then the record's end.
//
// The text is converted to CP1251 from the charset that the answer's
// Content-Type names (unless it names CP1251 or none); characters CP1251
// lacks become '?', and with a charset that cannot be converted the text
// goes as received. A list end where a record would start ends the answer
// without a report. A record that is not complete once 2112 decoded bytes
// are pending fails the answer (-1001).
//
// One report per request reaches the listener: the description, or an
// error (a status other than 200, a bad record, a socket failure, a close
// before the record).
#pragma once

#include <string>

#include "platform/socket.h"
#include "tessel/listeners.h"
#include "tessel/order_records.h"
#include "tessel_lz77_parser.h"
#include "tessel_request_framework.h"

namespace tessel {

std::string GetCancelOrderDescrUrl(i64 orderNo);

class JGetCancelOrderDescrParser : public JLZ77Parser {
 public:
  // Decoded bytes from which an incomplete record fails instead of waiting.
  static constexpr u64 kRecordWaitLimit = 2112;

  JGetCancelOrderDescrParser(TesselCancelOrderDescrListener* listener, u64 cookie);

  i32 OnHeader(const char* name, const char* value) override;
  i32 OnError(i32 code, const char* text) override;
  i32 ParseBlock(const u8* data, u64 size) override;

  void SetResultLatch(JResultLatch* latch) { latch_ = latch; }
  const std::string& charset() const { return charset_; }

 private:
  TesselCancelOrderDescrListener* listener_;
  std::string charset_;
  u64 cookie_;
  JResultLatch* latch_ = nullptr;
};

class JGetCancelOrderDescr : public JOneShotRequest<Http> {
 public:
  JGetCancelOrderDescr(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server, i64 orderNo,
                       TesselCancelOrderDescrListener* listener, u64 cookie);

 protected:
  void ReportError(const std::string& text, i32 code) override;

 private:
  TesselCancelOrderDescrListener* listener_;
  u64 cookie_;
};

class JGetCancelOrderDescrFactory : public JHttpRequestFactory {
 public:
  JGetCancelOrderDescrFactory(const sockaddr_in& server, i64 orderNo, TesselCancelOrderDescrListener* listener,
                              u64 cookie)
      : server_(server), orderNo_(orderNo), listener_(listener), cookie_(cookie) {}
  JHttpRequest* Create(JConnectionManager* manager) override;

 private:
  sockaddr_in server_;
  i64 orderNo_;
  TesselCancelOrderDescrListener* listener_;
  u64 cookie_;
};

}  // namespace tessel
