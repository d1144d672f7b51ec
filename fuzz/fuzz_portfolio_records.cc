// The portfolio family's record parsers on arbitrary decoded bytes: the
// portfolio stream's, the all-portfolios answer's and the snapshots'.
//
// Input: one byte choosing the parser (low 2 bits, with bit 2 choosing the
// alternate: stream mode 0 or 1, all-portfolios, orders or own trades
// snapshot, real or closed positions snapshot) and how the data arrives
// (bit 3: compressed behind a 200 header and fed through Feed, so the
// decoder runs under the parser, else handed to the record parser as the
// decoder would; the rest: pieces of 1 to 15 bytes, or 0: cuts derived from
// the data), then the data. Checked: the same data whole and in pieces
// gives the same records and the same end; a call never consumes more than
// it was given and waits only below the parser's largest legal record;
// every record delivered is well formed (texts terminated, sides and flags
// as the parser sets them, batches bounded); nothing reaches a listener
// after its failure, which ends the exchange with one report.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tessel_get_portfolio.h"
#include "tessel_get_portfolio_mass_request.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

// Records every field of what it gets.
struct Sink : TesselPortfolioListener,
              TesselPortfolioMassListener,
              TesselGetMyOrdersListener,
              TesselGetMyTradesListener,
              TesselGetMyClosePosListener,
              TesselGetRealPosListener {
  explicit Sink(Trace& t) : trace(t) {}
  Trace& trace;

  void Order(const JMyOrder& o) {
    trace.AddRecord(o, &JMyOrder::text1, &JMyOrder::symbol, &JMyOrder::field12, &JMyOrder::orderNoText,
                    &JMyOrder::description);
    Check(o.statusMask == 0, "status mask");
  }
  void Trade(const JMyTrade& t) {
    trace.AddRecord(t, &JMyTrade::text1, &JMyTrade::symbol, &JMyTrade::orderNoText, &JMyTrade::tradeNoText,
                    &JMyTrade::field13, &JMyTrade::field14);
  }
  void ClosePos(const JClosePos& c) {
    trace.AddRecord(c, &JClosePos::text1, &JClosePos::symbol, &JClosePos::orderOpenText, &JClosePos::orderCloseText);
    for (const char* text : {c.orderOpenText, c.orderCloseText})
      if (text[0] && strspn(text, "0123456789") != strlen(text))
        Check((text == c.orderOpenText ? c.order_open : c.order_close) == 0, "digit rule");
  }
  void Position(const JPosition& p) { trace.AddRecord(p, &JPosition::text1, &JPosition::symbol, &JPosition::field7); }

  // The stream.
  void OnPortfolio(const std::string& name, const JMoney& m) override {
    Stream(name, '0');
    trace.AddRecord(m);
  }
  void OnMyOrder(const std::string& name, const JMyOrder& o) override {
    Stream(name, '1');
    Order(o);
    Check(o.flag >= 0 && o.flag <= 2, "flag");
  }
  void OnRecordKind6(const std::string& name, const JRecordKind6& r) override {
    Stream(name, '6');
    trace.AddRecord(r, &JRecordKind6::text1, &JRecordKind6::text2);
  }
  void OnRecordKind8(const std::string& name, const JRecordKind8& r) override {
    Stream(name, '8');
    trace.AddRecord(r, &JRecordKind8::text1, &JRecordKind8::text2, &JRecordKind8::text3);
  }
  void OnReserved() override { Check(false, "reserved operation"); }
  void OnMyTrade(const std::string& name, const JMyTrade& t) override {
    Stream(name, '2');
    Trade(t);
  }
  void OnPosition(const std::string& name, const JPosition& p) override {
    Stream(name, '3');
    Position(p);
    Check(p.side == 1 || p.side == 2, "side");
    Check(!(p.amount < 0), "amount a magnitude");
  }
  void OnMyClosePos(const std::string& name, const JClosePos& c) override {
    Stream(name, '4');
    ClosePos(c);
  }
  void OnRecordKind9(const std::string& name, const JPosition& p) override {
    Stream(name, '9');
    Position(p);
    Check(p.side == 0 && p.field8 == 0, "kind 9");
  }
  void OnError(const std::string& portfolio, const std::string& text, i32 code) override {
    Check(portfolio == "P", "portfolio");
    Report(text, code);
  }
  void Stream(const std::string& name, char kind) {
    Check(name == "P", "portfolio");
    trace.Deliver(kind);
  }

  // The all-portfolios answer.
  void Section(char kind, const std::string& name, size_t rows, bool last) {
    Check(name.size() <= 34, "name");
    Check(rows <= JGetPortfolioMassRequestParser::kBatch, "batch");
    trace.Deliver(kind);
    trace.AddText(name);
    trace.Add(last);
  }
  void OnMyOrders(const std::string& name, std::vector<JMyOrder>& rows, bool last, void*) override {
    Section('o', name, rows.size(), last);
    Check(last || rows.size() == JGetPortfolioMassRequestParser::kBatch, "full batch");
    for (const auto& o : rows) {
      Order(o);
      Check(o.field12Int == 2 && (o.flag == 1 || o.flag == 2), "all-portfolios order");
    }
  }
  void OnMyTrades(const std::string& name, std::vector<JMyTrade>& rows, bool last, void*) override {
    Section('t', name, rows.size(), last);
    for (const auto& t : rows) Trade(t);
  }
  void OnMyClosePos(const std::string& name, std::vector<JClosePos>& rows, bool last, void*) override {
    Section('c', name, rows.size(), last);
    for (const auto& c : rows) ClosePos(c);
  }
  void OnError(const std::string& text, i32 code, void*) override { Report(text, code); }

  // The snapshots.
  void OnMyOrders(const std::string& name, std::vector<JMyOrder>& rows, u64 cookie) override {
    Snapshot('O', name, cookie);
    Check(rows.size() <= JMyOrdersParser::kBatch, "batch");
    for (const auto& o : rows) Order(o);
  }
  void OnMyTrades(const std::string& name, std::vector<JMyTrade>& rows, u64 cookie) override {
    Snapshot('T', name, cookie);
    for (const auto& t : rows) Trade(t);
  }
  void OnMyClosePos(const std::string& name, std::vector<JClosePos>& rows, u64 cookie) override {
    Snapshot('C', name, cookie);
    for (const auto& c : rows) ClosePos(c);
  }
  void OnRealPos(u64 cookie, const std::string& name, std::vector<JRealPos>& rows) override {
    Snapshot('R', name, cookie);
    for (const auto& r : rows) trace.AddRecord(r, &JRealPos::text1, &JRealPos::symbol);
  }
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    Check(cookie == 9, "cookie");
    Report(text, code);
  }
  void Snapshot(char kind, const std::string& name, u64 cookie) {
    Check(name == "P" && cookie == 9, "portfolio and cookie");
    trace.Deliver(kind);
  }

  void Report(const std::string& text, i32 code) {
    Check(code == -1001, "error code");
    trace.Fail(code, text);
  }
};

// A snapshot parser with its result latch; one report at most.
template <typename Parser>
i32 RunSnapshot(Sink& sink, const uint8_t* data, size_t size, Pieces pieces, bool compressed) {
  JResultLatch latch;
  Parser parser(&sink, "P", 9);
  parser.SetResultLatch(&latch);
  parser.SetMaxHeldBytes(u64{4} << 20);
  return RunRecords(parser, data, size, pieces, compressed);
}

i32 Run(unsigned kind, bool alternate, Trace& trace, const uint8_t* data, size_t size, Pieces pieces, bool compressed) {
  Sink sink(trace);
  switch (kind) {
    case 0: {
      auto* parser = new JPortfolioParser(&sink, "P", alternate ? 1 : 0);
      JPortfolioStream stream(nullptr, parser, Nowhere(), "P", alternate ? 1 : 0, "c", &sink);
      parser->SetStream(&stream);
      const i32 r = RunRecords(*parser, data, size, pieces, compressed);
      if (r < 0) {
        // A second failure of the ended stream tells nobody again.
        parser->OnError(-1001, "Parse error");
        Check(stream.failed(), "the stream ended");
      }
      return r;
    }
    case 1: {
      JGetPortfolioMassRequestParser parser(&sink, 5);
      return RunRecords(parser, data, size, pieces, compressed);
    }
    case 2:
      return alternate ? RunSnapshot<JMyTradesParser>(sink, data, size, pieces, compressed)
                       : RunSnapshot<JMyOrdersParser>(sink, data, size, pieces, compressed);
    default:
      return alternate ? RunSnapshot<JMyClosePosParser>(sink, data, size, pieces, compressed)
                       : RunSnapshot<JRealPosParser>(sink, data, size, pieces, compressed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned kind = data[0] & 3;
  const bool alternate = data[0] & 4;
  const bool compressed = data[0] & 8;
  const size_t step = data[0] >> 4;
  ++data;
  --size;
  CheckSplitInvariance(
      [&](Trace& trace, Pieces pieces) { return Run(kind, alternate, trace, data, size, pieces, compressed); },
      Pieces::StepOrData(step, data, size));
  return 0;
}
