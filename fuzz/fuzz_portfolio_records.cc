// The portfolio family's record parsers on arbitrary decoded bytes: the
// portfolio stream's, the all-portfolios answer's and two of the
// snapshots'.
//
// Input: one byte choosing the parser (low 2 bits: stream, all-portfolios,
// orders snapshot, real positions snapshot) and how the data arrives (the
// rest: pieces of 1 to 63 bytes, or 0: all at once), then the data. The
// parser runs as the decoder drives it: each call sees exactly the bytes
// pending (in a buffer of that size, so any read past them is caught), and
// more arrive only when it waits. Checked: a call never consumes more than
// it was given, waits only below the parser's largest legal record, every
// record it delivers is well formed (texts terminated, sides and flags as
// the parser sets them, batches bounded), and a failure ends the stream
// with one report to its listener.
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

// Reads every field of what it gets, so that anything uninitialised or out
// of bounds shows.
struct Sink : TesselPortfolioListener,
              TesselPortfolioMassListener,
              TesselGetMyOrdersListener,
              TesselGetRealPosListener,
              FieldReader {
  int errors = 0;
  void Order(const JMyOrder& o) {
    Touch(o);
    CheckTexts(o.text1, o.symbol, o.field12, o.orderNoText, o.description);
    Check(o.statusMask == 0, "status mask");
  }
  void Trade(const JMyTrade& t) {
    Touch(t);
    CheckTexts(t.text1, t.symbol, t.orderNoText, t.tradeNoText, t.field13, t.field14);
  }
  void ClosePos(const JClosePos& c) {
    Touch(c);
    CheckTexts(c.text1, c.symbol, c.orderOpenText, c.orderCloseText);
    for (const char* text : {c.orderOpenText, c.orderCloseText})
      if (text[0] && strspn(text, "0123456789") != strlen(text))
        Check((text == c.orderOpenText ? c.order_open : c.order_close) == 0, "digit rule");
  }

  void OnPortfolio(const std::string&, const JMoney& m) override { Touch(m); }
  void OnMyOrder(const std::string&, const JMyOrder& o) override {
    Order(o);
    Check(o.flag >= 0 && o.flag <= 2, "flag");
  }
  void OnRecordKind6(const std::string&, const JRecordKind6& r) override {
    Touch(r);
    CheckTexts(r.text1, r.text2);
  }
  void OnRecordKind8(const std::string&, const JRecordKind8& r) override {
    Touch(r);
    CheckTexts(r.text1, r.text2, r.text3);
  }
  void OnReserved() override { Check(false, "reserved operation"); }
  void OnMyTrade(const std::string&, const JMyTrade& t) override { Trade(t); }
  void OnPosition(const std::string&, const JPosition& p) override {
    Touch(p);
    CheckTexts(p.text1, p.symbol, p.field7);
    Check(p.side == 1 || p.side == 2, "side");
    Check(!(p.amount < 0), "amount a magnitude");
  }
  void OnMyClosePos(const std::string&, const JClosePos& c) override { ClosePos(c); }
  void OnRecordKind9(const std::string&, const JPosition& p) override {
    Touch(p);
    Check(p.side == 0 && p.field8 == 0, "kind 9");
  }
  void OnError(const std::string& portfolio, const std::string& text, i32 code) override {
    Check(portfolio == "P", "portfolio");
    Report(text, code);
  }

  void OnMyOrders(const std::string& name, std::vector<JMyOrder>& rows, bool last, void*) override {
    Check(name.size() <= 34, "name");
    Check(rows.size() <= JGetPortfolioMassRequestParser::kBatch &&
              (last || rows.size() == JGetPortfolioMassRequestParser::kBatch),
          "batch");
    for (const auto& o : rows) {
      Order(o);
      Check(o.field12Int == 2 && (o.flag == 1 || o.flag == 2), "all-portfolios order");
    }
  }
  void OnMyTrades(const std::string& name, std::vector<JMyTrade>& rows, bool, void*) override {
    Check(name.size() <= 34, "name");
    Check(rows.size() <= JGetPortfolioMassRequestParser::kBatch, "batch");
    for (const auto& t : rows) Trade(t);
  }
  void OnMyClosePos(const std::string& name, std::vector<JClosePos>& rows, bool, void*) override {
    Check(name.size() <= 34, "name");
    Check(rows.size() <= JGetPortfolioMassRequestParser::kBatch, "batch");
    for (const auto& c : rows) ClosePos(c);
  }
  void OnError(const std::string& text, i32 code, void*) override { Report(text, code); }

  void OnMyOrders(const std::string&, std::vector<JMyOrder>& rows, u64) override {
    Check(rows.size() <= JMyOrdersParser::kBatch, "batch");
    for (const auto& o : rows) Order(o);
  }
  void OnRealPos(u64, const std::string&, std::vector<JRealPos>& rows) override {
    for (const auto& r : rows) {
      Touch(r);
      CheckTexts(r.text1, r.symbol);
    }
  }
  void OnError(u64, const std::string& text, i32 code) override { Report(text, code); }

  void Report(const std::string& text, i32 code) {
    Check(code == -1001, "error code");
    Check(!text.empty(), "error text");
    ++errors;
  }
};

// Feeds the parser as the decoder does; true when it failed (and has
// reported it through its OnError, as the channel makes it).
bool Drive(JLZ77Parser& parser, const uint8_t* data, size_t size, size_t step) {
  const i32 r = DriveAsDecoder(parser, data, size, step);
  if (r < 0) parser.OnError(r, "Parse error");
  return r < 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned kind = data[0] & 3;
  const size_t step = data[0] >> 2;  // 0: all at once
  ++data;
  --size;
  Sink sink;
  switch (kind) {
    case 0: {
      auto* parser = new JPortfolioParser(&sink, "P", 0);
      JPortfolioStream stream(nullptr, parser, Nowhere(), "P", 0, "c", &sink);
      parser->SetStream(&stream);
      if (Drive(*parser, data, size, step)) {
        // A second failure of the ended stream tells nobody again.
        parser->OnError(-1001, "Parse error");
        Check(stream.failed() && sink.errors == 1, "one report");
      }
      break;
    }
    case 1: {
      JGetPortfolioMassRequestParser parser(&sink, 5);
      if (Drive(parser, data, size, step)) Check(sink.errors == 1, "one report");
      break;
    }
    case 2: {
      JMyOrdersParser parser(&sink, "P", 7);
      if (Drive(parser, data, size, step)) Check(sink.errors == 1, "one report");
      break;
    }
    default: {
      JRealPosParser parser(&sink, "P", 9);
      if (Drive(parser, data, size, step)) Check(sink.errors == 1, "one report");
      break;
    }
  }
  return 0;
}
