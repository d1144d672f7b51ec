// The all-portfolios request.
#include "tessel_get_portfolio_mass_request.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "log.h"
#include "tessel/errors.h"
#include "tessel_connection_manager.h"
#include "tessel_get_portfolio.h"
#include "tessel_instance.h"
#include "tessel_portfolio_read.h"
#include "tessel_portfolio_request.h"
#include "tessel_record_reader.h"

namespace tessel {
namespace {

constexpr const char* kSource = "tessel_get_portfolio_mass_request";
constexpr const char* kPath = "/kv2/get-portfolio-all-zbin.php?";

// A section's name holds as many characters as a portfolio name of the
// logon answer (JPortfolioEntry: 34).
constexpr size_t kNameCapacity = 35;

enum : i32 { kOrders = 1, kTrades = 2, kClosePositions = 3, kRealPositions = 4 };

}  // namespace

// Builds the query with o_mode first, then one "portfolio[]=" per name as UrlEncodeName gives it,
// joined by "&". Mode 1 with names A and B gives "...php?o_mode=1&portfolio[]=A&portfolio[]=B"
// (each name encoded). An empty list leaves the URL ending in "o_mode=<mode>&".
std::string PortfolioMassUrl(const std::vector<std::string>& portfolios, u32 mode) {
  std::string url = kPath;
  url += "o_mode=" + std::to_string(static_cast<i32>(mode)) + "&";
  for (size_t i = 0; i < portfolios.size(); ++i) {
    if (i) url += "&";
    url += "portfolio[]=" + UrlEncodeName(portfolios[i]);
  }
  return url;
}

JGetPortfolioMassRequestParser::JGetPortfolioMassRequestParser(TesselPortfolioMassListener* listener, u64 state)
    : listener_(listener), state_(state) {}

// Turns the caller's u64 state into the opaque pointer that every listener call carries back.
void* JGetPortfolioMassRequestParser::state() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(state_)); }

// With a result latch, the listener hears only if this call sets the latch first, so one answer
// reports at most one error through the latch. A null text reaches the listener as "". The return
// is 0, not the code.
i32 JGetPortfolioMassRequestParser::OnError(i32 code, const char* text) {
  TesselParser::OnError(code, text);
  if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnError(text ? text : "", code, state());
  return 0;
}

// Once closed, the next block is read as a section header (a name, then a kind).
void JGetPortfolioMassRequestParser::CloseSection() {
  open_ = false;
  name_.clear();
}

// Each call reads one unit from the front of the data and returns the bytes it consumed. A unit is
// a section header, a kind value, an item, or a section's closing F. Empty data returns -1.
i32 JGetPortfolioMassRequestParser::ParseBlock(const u8* data, u64 size) {
  if (size == 0) return -1;
  if (LogEnabled(LogLevel_Verbose)) {
    LogVerbose("PortfolioMass data ready, available %d bytes", static_cast<int>(size));
    LogDump(data, size);
  }
  JRecordReader rd(*this, kSource, data, size);
  if (!open_) {
    // A section's header: its name and its kind, taken together so that a
    // header cut by the end of the data is read again whole.
    char name[kNameCapacity];
    // A negative result means no name was read here. If the next value is still a string, the name
    // is too long for kNameCapacity. Otherwise the block goes on to the kind or item reads below.
    const i32 r = rd.ReadString(name, sizeof name);
    if (r == 0) return portfolio_read::Failed(rd, 0, __LINE__);
    if (r > 0) {
      u32 kind = 0;
      const i32 k = rd.ReadSmallValue(kind);
      if (k == 0) return portfolio_read::Failed(rd, 0, __LINE__);
      // If no kind value follows the name, kind_ keeps the previous section's kind, yet the
      // section opens.
      if (k > 0) kind_ = static_cast<i32>(kind);
      name_ = name;
      open_ = true;
      return rd.Consumed();
    }
    // A name longer than any portfolio's.
    if (rd.cursor().Nibble() == nibble::kTagString) return portfolio_read::Failed(rd, -1, __LINE__);
  }
  // In an open section, a small value changes kind_ and keeps name_, so a new kind can follow
  // within the same portfolio name.
  u32 kind = 0;
  const i32 k = rd.ReadSmallValue(kind);
  if (k == 0) return portfolio_read::Failed(rd, 0, __LINE__);
  if (k > 0) {
    kind_ = static_cast<i32>(kind);
    open_ = true;
    return rd.Consumed();
  }
  switch (kind_) {
    case kOrders:
      return ParseOrders(rd);
    case kTrades:
      return ParseTrades(rd);
    case kClosePositions:
      return ParseClosePositions(rd);
    case kRealPositions:
      return ParseRealPositions(rd);
    default:
      return SkipItem(rd);
  }
}

i32 JGetPortfolioMassRequestParser::ReadClose(JRecordReader& rd) { return rd.ReadEnd(); }

// An F ends the section and hands the rest of the list over with final set to true. Otherwise one
// item is read and appended, and the list is flushed with final set to false each time it reaches
// kBatch. Were kBatch 3, seven items would arrive as 3, 3, then 1 with final true.
template <typename Record, typename ReadItem>
i32 JGetPortfolioMassRequestParser::ParseSectionItem(JRecordReader& rd, std::vector<Record>& list,
                                                     HandOver<Record> handOver, ReadItem readItem) {
  const i32 f = ReadClose(rd);
  if (f == 0) return portfolio_read::Failed(rd, 0, __LINE__);
  if (f > 0) {
    // A null handOver, as for real positions, skips the call; the list is still cleared.
    if (TesselPortfolioMassListener* l = Target(); l && handOver) (l->*handOver)(name_, list, true, state());
    list.clear();
    CloseSection();
    return rd.Consumed();
  }
  Record record;
  // Fields the reader does not write stay zero, which requires Record to be a plain struct.
  memset(&record, 0, sizeof record);
  const i32 r = readItem(record);
  // A result of 0 or less is returned as is: nothing is appended or consumed.
  if (r <= 0) return r;
  list.push_back(record);
  if (list.size() >= kBatch) {
    if (TesselPortfolioMassListener* l = Target(); l && handOver) (l->*handOver)(name_, list, false, state());
    list.clear();
  }
  return rd.Consumed();
}

i32 JGetPortfolioMassRequestParser::ParseOrders(JRecordReader& rd) {
  return ParseSectionItem(rd, orders_, &TesselPortfolioMassListener::OnMyOrders, [&rd](JMyOrder& o) -> i32 {
    // Set before the head is read, so this value stands unless the head read writes the field.
    o.field12Int = 2;
    PORTFOLIO_READ(rd, portfolio_read::ReadOrderHead(rd, o, false));
    PORTFOLIO_READ(rd, rd.ReadInt64(o.cookie));
    i32 flag = 0;
    PORTFOLIO_READ(rd, rd.ReadInt32(flag));
    PORTFOLIO_READ(rd, rd.ReadString(o.orderNoText, sizeof o.orderNoText));
    PORTFOLIO_READ(rd, rd.SkipRecord());
    // Any nonzero flag becomes 2 and zero becomes 1.
    o.flag = flag != 0 ? 2 : 1;
    return 1;
  });
}

i32 JGetPortfolioMassRequestParser::ParseTrades(JRecordReader& rd) {
  return ParseSectionItem(rd, trades_, &TesselPortfolioMassListener::OnMyTrades, [&rd](JMyTrade& t) -> i32 {
    PORTFOLIO_READ(rd, portfolio_read::ReadTradeHead(rd, t));
    PORTFOLIO_READ(rd, rd.ReadString(t.orderNoText, sizeof t.orderNoText));
    PORTFOLIO_READ(rd, rd.ReadString(t.tradeNoText, sizeof t.tradeNoText));
    // Each of the others is tried where the one before left off.
    rd.ReadDateTime(t.time2);
    rd.ReadInt64(t.field12);
    rd.ReadString(t.field13, sizeof t.field13);
    rd.ReadString(t.field14, sizeof t.field14);
    // These results are unchecked; SkipRecord below then moves past whatever remains of the item.
    rd.ReadDouble(t.value);
    rd.ReadDouble(t.accruedint);
    PORTFOLIO_READ(rd, rd.SkipRecord());
    return 1;
  });
}

i32 JGetPortfolioMassRequestParser::ParseClosePositions(JRecordReader& rd) {
  return ParseSectionItem(rd, closePositions_, &TesselPortfolioMassListener::OnMyClosePos, [&rd](JClosePos& c) -> i32 {
    PORTFOLIO_READ(rd, portfolio_read::ReadClosePosHead(rd, c));
    rd.ReadString(c.orderOpenText, sizeof c.orderOpenText);
    rd.ReadString(c.orderCloseText, sizeof c.orderCloseText);
    PORTFOLIO_READ(rd, rd.SkipRecord());
    // Applied only after every field of the item has been read.
    portfolio_read::ApplyDigitRule(c);
    return 1;
  });
}

i32 JGetPortfolioMassRequestParser::ParseRealPositions(JRecordReader& rd) {
  // Nobody hears them: they are only bounded.
  return ParseSectionItem<JRealPos>(rd, realPositions_, nullptr, [&rd](JRealPos& p) -> i32 {
    PORTFOLIO_READ(rd, portfolio_read::ReadRealPos(rd, p));
    PORTFOLIO_READ(rd, rd.SkipRecord());
    return 1;
  });
}

i32 JGetPortfolioMassRequestParser::SkipItem(JRecordReader& rd) {
  const i32 f = ReadClose(rd);
  if (f == 0) return portfolio_read::Failed(rd, 0, __LINE__);
  if (f > 0) {
    // The closing F of a section of a kind this client does not know ends
    // it as any other: the sections after it are read as usual.
    CloseSection();
    return rd.Consumed();
  }
  // Items of an unknown kind are skipped whole and nothing is kept.
  PORTFOLIO_READ(rd, rd.SkipRecord());
  return rd.Consumed();
}

// The parser is taken as a JGetPortfolioMassRequestParser without a check, so callers must pass
// one, as the factory does.
JGetPortfolioMassRequest::JGetPortfolioMassRequest(JConnectionManager* manager, TesselParser* parser,
                                                   const sockaddr_in& server,
                                                   const std::vector<std::string>& portfolios, u32 mode, u64 state,
                                                   TesselPortfolioMassListener* listener)
    : JOneShotRequest<Http>(manager, parser, server, kSource, kSocketErrorLine),
      listener_(listener),
      state_(state),
      parser_(static_cast<JGetPortfolioMassRequestParser*>(parser)) {
  url_ = PortfolioMassUrl(portfolios, mode);
}

void JGetPortfolioMassRequest::ReportError(const std::string& text, i32 code) {
  if (listener_) listener_->OnError(text, code, reinterpret_cast<void*>(static_cast<uintptr_t>(state_)));
}

// The latch is set without reporting, so a later error cannot reach the listener for an answer
// that ended normally.
void JGetPortfolioMassRequest::OnSocketError(i32 code, const std::string& text) {
  // The close ends every answer; only one that cut a section short is news.
  if (code == 0) {
    // cutShort comes from the parser: a close while a section is open is reported with the
    // server's address appended.
    if (parser_ && parser_->cutShort())
      JOneShotRequest<Http>::OnSocketError(code, CutShortText(*this, text));
    else
      resultLatch()->Set();
    return;
  }
  // Nonzero codes take the base path unchanged.
  JOneShotRequest<Http>::OnSocketError(code, text);
}

// Sharing the request's result latch with the parser means the parser's errors and the request's
// socket errors together report at most once through it.
JHttpRequest* JPortfolioMassRequestFactory::Create(JConnectionManager* manager) {
  auto* parser = new (std::nothrow) JGetPortfolioMassRequestParser(listener_, state_);
  auto* request = NewRequest<JGetPortfolioMassRequest>(manager, parser, server_, portfolios_, mode_, state_, listener_);
  if (request) parser->SetResultLatch(request->resultLatch());
  return request;
}

bool JInstance::GetPortfolioMass(const std::vector<std::string>& portfolios, u32 mode,
                                 TesselPortfolioMassListener* listener, u64 state) {
  // Returns what SendPortfolioRequest returns; the data server is the one DataServer gives at this
  // call.
  return SendPortfolioRequest(*this, listener, state, [&](JConnectionManager* manager) {
    JPortfolioMassRequestFactory factory(listener, DataServer(), portfolios, mode, state);
    return manager->Execute(&factory, nullptr, true);
  });
}

}  // namespace tessel
