// The portfolio stream and the portfolio snapshots.
//
// The stream. One HTTP/1.0 GET of "/kv2/portfolio-zbin?portfolio=<name>&
// <cookie>" (mode 1: "/kv2/portfolio-tm-zbin") kept open; the server
// appends compressed records for as long as the connection lives, and
// JPortfolioParser hands each to the stream's one listener with the
// stream's portfolio name. The stream is a JStreamChannel: the instance
// keeps it in a slot per key (name + "_" + mode, tessel_portfolio_streams.h)
// and the heartbeat pings it ("PING 1\n") while it is alive. A stream that
// ends (closed by the server, a socket, HTTP or parse error) tells its
// listener once, with the code (0 for a close, the text then "Connection
// closed by server (<address>:<port>)"), and stays in its slot, failed,
// until CancelPortfolio or Disconnect gives it back.
//
// Stream records: an E value with the kind, the values, and an F.
//   0 money (or a short form: number, date-time, which is dropped)
//   1 an order, full form        5 an order, short form
//   2 an own trade               3 a position (side from the amount's sign)
//   4 a closed position          6, 8 records of their own
//   7 three values, dropped      9 a dropped block, then a position (side 0)
// Values a newer server appends are skipped to the F. A listener hears a
// record only once the whole record, F included, has arrived; an
// incomplete record waits while fewer than 1024 bytes are pending (every
// legal record is shorter) and fails the stream (-1001) from there on.
//
// The snapshots. One GET each of "/kv2/get-portfolio-{mo,mt,cp}-zbin.php?
// portfolio=<name>" (orders, own trades, closed positions) and of
// "/kv2/get-portfolio-rp-zbin.php" (real positions, tessel_get_real_pos.cc).
// The answer is a list of items, each an E value with the item kind (3
// orders, 2 trades, 1 closed positions) and its values, ended by E value
// 14 and an F; the list reaches the listener at that end, orders also in
// batches of 10000 on the way. A list held whole is bounded
// (kMaxHeldBytes); past it the answer fails with "Portfolio list too large"
// and -1001. An answer the server cuts short by closing before the end of
// the list reaches the listener as an error with code 0 and the close text
// followed by " (<address>:<port>)"; a close after the end is silent.
//
// Portfolio names go into the query through UrlEncodeName.
#pragma once

#include <string>
#include <vector>

#include "tessel/listeners.h"
#include "tessel/portfolio_records.h"
#include "tessel_lz77_parser.h"
#include "tessel_request_framework.h"
#include "tessel_stream_channel.h"

namespace tessel {

class JPortfolioStream;
class JRecordReader;

// The stream's record parser.
class JPortfolioParser : public JLZ77Parser {
 public:
  JPortfolioParser(TesselPortfolioListener* listener, std::string portfolio, u32 mode);

  // The stream whose end a parse or HTTP error is (none: only the listener
  // hears of it, as a test's stand-alone parser does).
  void SetStream(JPortfolioStream* stream) { stream_ = stream; }
  i32 ParseBlock(const u8* data, u64 size) override;
  i32 OnError(i32 code, const char* text) override;
  const std::string& portfolio() const { return portfolio_; }
  u32 mode() const { return mode_; }

 private:
  i32 ParsePortfolio(JRecordReader& rd);
  i32 ParseOrder(JRecordReader& rd);
  i32 ParseTrade(JRecordReader& rd);
  i32 ParsePosition(JRecordReader& rd);
  i32 ParseRecordKind4(JRecordReader& rd);
  i32 ParseRecordKind5(JRecordReader& rd);
  i32 ParseRecordKind6(JRecordReader& rd);
  i32 ParseRecordKind7(JRecordReader& rd);
  i32 ParseRecordKind8(JRecordReader& rd);
  i32 ParseRecordKind9(JRecordReader& rd);
  // The listener, unless the stream was closed meanwhile.
  TesselPortfolioListener* Target() const { return listener_ && !stopRequested() ? listener_ : nullptr; }

  TesselPortfolioListener* listener_;
  std::string portfolio_;
  u32 mode_;
  JPortfolioStream* stream_ = nullptr;
};

// One portfolio stream.
class JPortfolioStream : public JStreamChannel {
 public:
  static constexpr const char* kPath = "/kv2/portfolio-zbin";
  static constexpr const char* kTmPath = "/kv2/portfolio-tm-zbin";  // mode 1
  static constexpr const char* kSourceFile = "tessel_get_portfolio";
  static constexpr u32 kSocketErrorLine = 62;  // the line a socket error's log names

  // The stream's query: "portfolio=<encoded name>&<cookie>".
  JPortfolioStream(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                   const std::string& portfolio, u32 mode, const std::string& cookie,
                   TesselPortfolioListener* listener);

  static const char* PathFor(u32 mode) { return mode == 1 ? kTmPath : kPath; }
  const std::string& portfolio() const { return portfolio_; }
  u32 mode() const { return mode_; }

 protected:
  void ReportToListeners(const std::string& text, i32 code) override;

 private:
  TesselPortfolioListener* listener_;
  std::string portfolio_;
  u32 mode_;
};

// Makes a stream with its parser, the parser knowing its stream.
class JGetPortfolioFactory : public JHttpRequestFactory {
 public:
  JGetPortfolioFactory(TesselPortfolioListener* listener, const sockaddr_in& server, std::string portfolio, u32 mode,
                       std::string cookie)
      : listener_(listener),
        server_(server),
        portfolio_(std::move(portfolio)),
        mode_(mode),
        cookie_(std::move(cookie)) {}
  JPortfolioStream* Create(JConnectionManager* manager) override;

 private:
  TesselPortfolioListener* listener_;
  sockaddr_in server_;
  std::string portfolio_;
  u32 mode_;
  std::string cookie_;
};

// ---- snapshots ----------------------------------------------------------

// What the snapshot parsers share: the listener's error operation with the
// cookie, the result latch, the bound on what they hold, and whether the
// list's end has come (an answer closed before it is cut short).
template <typename Listener>
class JSnapshotParser : public JLZ77Parser {
 public:
  // Whole lists beyond this many bytes of records fail the answer.
  static constexpr u64 kMaxHeldBytes = u64{256} << 20;

  JSnapshotParser(Listener* listener, std::string portfolio, u64 cookie)
      : listener_(listener), portfolio_(std::move(portfolio)), cookie_(cookie) {}

  i32 OnError(i32 code, const char* text) override {
    TesselParser::OnError(code, text);
    if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnError(cookie_, text, code);
    return code;
  }
  void SetResultLatch(JResultLatch* latch) { latch_ = latch; }
  void SetMaxHeldBytes(u64 bytes) { maxHeldBytes_ = bytes; }

 protected:
  // The listener for the list's final call: null when there is none, the
  // exchange was stopped, or the answer's result went already.
  Listener* Final() {
    if (stopRequested()) return nullptr;
    if (latch_ && !latch_->TrySet()) return nullptr;
    return listener_;
  }
  // One block of a list of `itemKind` items: the item's kind, then either
  // the list's end (E value 14 and an F), which hands `list` to the final
  // listener through `handOver` and empties it, or an item, whose values
  // `readItem` reads (what it returns is the block's result).
  template <typename Record, typename ReadItem, typename HandOver>
  i32 ParseListBlock(const u8* data, u64 size, u32 itemKind, std::vector<Record>& list, ReadItem readItem,
                     HandOver handOver);
  // Appends within the bound; false, with the error text set, past it.
  template <typename Record>
  bool Append(std::vector<Record>& list, const Record& record) {
    if ((list.size() + 1) * sizeof(Record) > maxHeldBytes_) {
      SetErrorText("Portfolio list too large: more than " + std::to_string(maxHeldBytes_) + " bytes of records");
      return false;
    }
    list.push_back(record);
    return true;
  }

  Listener* listener_;
  std::string portfolio_;
  u64 cookie_;
  JResultLatch* latch_ = nullptr;
  u64 maxHeldBytes_ = kMaxHeldBytes;
};

class JMyOrdersParser : public JSnapshotParser<TesselGetMyOrdersListener> {
 public:
  static constexpr size_t kBatch = 10000;  // orders delivered at once on the way
  using JSnapshotParser::JSnapshotParser;
  i32 ParseBlock(const u8* data, u64 size) override;

 private:
  std::vector<JMyOrder> records_;
};

class JMyTradesParser : public JSnapshotParser<TesselGetMyTradesListener> {
 public:
  using JSnapshotParser::JSnapshotParser;
  i32 ParseBlock(const u8* data, u64 size) override;

 private:
  std::vector<JMyTrade> records_;
};

class JMyClosePosParser : public JSnapshotParser<TesselGetMyClosePosListener> {
 public:
  using JSnapshotParser::JSnapshotParser;
  i32 ParseBlock(const u8* data, u64 size) override;

 private:
  std::vector<JClosePos> records_;
};

// Items (text1, symbol, amount) may come before any E value; E value 14
// and an F end the list.
class JRealPosParser : public JSnapshotParser<TesselGetRealPosListener> {
 public:
  using JSnapshotParser::JSnapshotParser;
  i32 ParseBlock(const u8* data, u64 size) override;

 private:
  std::vector<JRealPos> records_;
  i32 section_ = -1;
};

// A one-shot portfolio request: the path with the encoded name, the
// listener's error operation, and the close before the answer's end
// reported with the server's address.
template <typename Listener>
class JPortfolioSnapshotRequest : public JOneShotRequest<Http> {
 public:
  JPortfolioSnapshotRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                            const char* path, const std::string& portfolio, Listener* listener, u64 cookie,
                            const char* sourceFile, u32 errorLine)
      : JOneShotRequest<Http>(manager, parser, server, sourceFile, errorLine), listener_(listener), cookie_(cookie) {
    url_ = std::string(path) + "?portfolio=" + UrlEncodeName(portfolio);
  }

  void OnSocketError(i32 code, const std::string& text) override;

 protected:
  void ReportError(const std::string& text, i32 code) override {
    if (listener_) listener_->OnError(cookie_, text, code);
  }

 private:
  Listener* listener_;
  u64 cookie_;
};

using JGetMyOrdersRequest = JPortfolioSnapshotRequest<TesselGetMyOrdersListener>;
using JGetMyTradesRequest = JPortfolioSnapshotRequest<TesselGetMyTradesListener>;
using JGetMyClosePosRequest = JPortfolioSnapshotRequest<TesselGetMyClosePosListener>;
using JGetRealPosRequest = JPortfolioSnapshotRequest<TesselGetRealPosListener>;

// The text of a close (code 0) that cut a one-shot answer short, as the
// listener hears it: "<text> (<address>:<port>)".
std::string CutShortText(JHttpRequest& request, const std::string& text);

template <typename Listener>
void JPortfolioSnapshotRequest<Listener>::OnSocketError(i32 code, const std::string& text) {
  JOneShotRequest<Http>::OnSocketError(code, code == 0 ? CutShortText(*this, text) : text);
}

// Makes a snapshot request with its parser.
template <typename Listener, typename Parser>
class JGetMyPortfolioTradingDataFactory : public JHttpRequestFactory {
 public:
  JGetMyPortfolioTradingDataFactory(Listener* listener, const sockaddr_in& server, u64 cookie, std::string portfolio,
                                    const char* path, const char* sourceFile, u32 errorLine)
      : listener_(listener),
        server_(server),
        cookie_(cookie),
        portfolio_(std::move(portfolio)),
        path_(path),
        sourceFile_(sourceFile),
        errorLine_(errorLine) {}
  JHttpRequest* Create(JConnectionManager* manager) override {
    auto* parser = new (std::nothrow) Parser(listener_, portfolio_, cookie_);
    auto* request = NewRequest<JPortfolioSnapshotRequest<Listener>>(manager, parser, server_, path_, portfolio_,
                                                                    listener_, cookie_, sourceFile_, errorLine_);
    if (request) parser->SetResultLatch(request->resultLatch());
    return request;
  }

 private:
  Listener* listener_;
  sockaddr_in server_;
  u64 cookie_;
  std::string portfolio_;
  const char* path_;
  const char* sourceFile_;
  u32 errorLine_;
};

}  // namespace tessel
