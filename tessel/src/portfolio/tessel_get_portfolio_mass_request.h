// The all-portfolios request: one GET of "/kv2/get-portfolio-all-zbin.php?
// o_mode=<mode>&portfolio[]=<A>&portfolio[]=<B>" (names through
// UrlEncodeName) for the orders, own trades, closed and real positions of
// several portfolios at once.
//
// The answer is a run of sections, each the portfolio's name (a text of at
// most 34 characters), an E value with the section kind, items that each
// end with an F, and a closing F:
//   1 orders -> OnMyOrders      2 own trades -> OnMyTrades
//   3 closed positions -> OnMyClosePos
//   4 real positions: read and dropped; any other kind: skipped item by item
// Each section reaches its operation in slices of 10001 records with
// last = false, then once with last = true holding the rest. A section's
// name and kind are taken together, so a header split across reads is read
// again whole; the closing F of a section of any kind ends it.
//
// The answer has no end mark of its own: the server's close ends it. A
// close inside a section (or with bytes of one left over) cuts the answer
// short and reaches the listener as an error with code 0 and the close text
// followed by " (<address>:<port>)"; a close between sections is silent.
#pragma once

#include <string>
#include <vector>

#include "tessel/listeners.h"
#include "tessel/portfolio_records.h"
#include "tessel_lz77_parser.h"
#include "tessel_request_framework.h"

namespace tessel {

class JRecordReader;

// The query of a request, without the session cookie.
std::string PortfolioMassUrl(const std::vector<std::string>& portfolios, u32 mode);

class JGetPortfolioMassRequestParser : public JLZ77Parser {
 public:
  // Slices of this many records go out before a section ends.
  static constexpr size_t kBatch = 10001;

  JGetPortfolioMassRequestParser(TesselPortfolioMassListener* listener, u64 state);

  i32 ParseBlock(const u8* data, u64 size) override;
  i32 OnError(i32 code, const char* text) override;

  void SetResultLatch(JResultLatch* latch) { latch_ = latch; }
  // The header is not whole yet, a section is open, or bytes of one wait:
  // a close now cuts the answer short.
  bool cutShort() const { return !headerParsed() || open_ || pendingBytes() != 0; }

 private:
  i32 ParseOrders(JRecordReader& rd);
  i32 ParseTrades(JRecordReader& rd);
  i32 ParseClosePositions(JRecordReader& rd);
  i32 ParseRealPositions(JRecordReader& rd);
  i32 SkipItem(JRecordReader& rd);
  // One block of a section of `Record` items: the section's closing F,
  // which hands the rest of `list` over with last = true (through the
  // listener's operation `handOver`, none for a kind nobody hears) and
  // closes the section, or an item, whose values `readItem` reads
  // (returning 1, or what ParseBlock returns for a failed read); it joins
  // `list`, and a full slice goes out with last = false.
  template <typename Record>
  using HandOver = void (TesselPortfolioMassListener::*)(const std::string&, std::vector<Record>&, bool, void*);
  template <typename Record, typename ReadItem>
  i32 ParseSectionItem(JRecordReader& rd, std::vector<Record>& list, HandOver<Record> handOver, ReadItem readItem);
  // 1 when the section's closing F is at the reader (read), 0 or -1 as the
  // reader says when not.
  i32 ReadClose(JRecordReader& rd);
  void CloseSection();
  void* state() const;
  TesselPortfolioMassListener* Target() const { return listener_ && !stopRequested() ? listener_ : nullptr; }

  TesselPortfolioMassListener* listener_;
  u64 state_;
  i32 kind_ = -1;
  bool open_ = false;  // a section's header was read and its closing F not yet
  std::string name_;
  std::vector<JMyOrder> orders_;
  std::vector<JMyTrade> trades_;
  std::vector<JClosePos> closePositions_;
  std::vector<JRealPos> realPositions_;
  JResultLatch* latch_ = nullptr;
};

class JGetPortfolioMassRequest : public JOneShotRequest<Http> {
 public:
  static constexpr u32 kSocketErrorLine = 34;  // the line a socket error's log names

  JGetPortfolioMassRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                           const std::vector<std::string>& portfolios, u32 mode, u64 state,
                           TesselPortfolioMassListener* listener);

  void OnSocketError(i32 code, const std::string& text) override;

 protected:
  void ReportError(const std::string& text, i32 code) override;

 private:
  TesselPortfolioMassListener* listener_;
  u64 state_;
  JGetPortfolioMassRequestParser* parser_;
};

class JPortfolioMassRequestFactory : public JHttpRequestFactory {
 public:
  JPortfolioMassRequestFactory(TesselPortfolioMassListener* listener, const sockaddr_in& server,
                               std::vector<std::string> portfolios, u32 mode, u64 state)
      : listener_(listener), server_(server), portfolios_(std::move(portfolios)), mode_(mode), state_(state) {}
  JHttpRequest* Create(JConnectionManager* manager) override;

 private:
  TesselPortfolioMassListener* listener_;
  sockaddr_in server_;
  std::vector<std::string> portfolios_;
  u32 mode_;
  u64 state_;
};

}  // namespace tessel
