// The portfolio stream (its parser, the stream, the instance's listen and
// cancel) and the orders, trades and closed-positions snapshots.
#include "tessel_get_portfolio.h"

#include <cstring>
#include <new>

#include "log.h"
#include "tessel/errors.h"
#include "tessel_connection_manager.h"
#include "tessel_instance.h"
#include "tessel_portfolio_read.h"
#include "tessel_portfolio_request.h"
#include "tessel_portfolio_streams.h"
#include "tessel_record_reader.h"

namespace tessel {
namespace {

// The source name handed to every JRecordReader and Failed call in this file.
constexpr const char* kSource = "tessel_get_portfolio";

// The lines a snapshot's socket-error log names.
constexpr u32 kMyOrdersErrorLine = 557;
constexpr u32 kMyTradesErrorLine = 579;
constexpr u32 kMyClosePosErrorLine = 601;

// Each snapshot path is passed to SendSnapshot along with its parser type and error line.
constexpr const char* kMyOrdersPath = "/kv2/get-portfolio-mo-zbin.php";
constexpr const char* kMyTradesPath = "/kv2/get-portfolio-mt-zbin.php";
constexpr const char* kMyClosePosPath = "/kv2/get-portfolio-cp-zbin.php";

// Kinds of the snapshot items, and of the list's end.
enum : u32 { kItemClosePos = 1, kItemTrade = 2, kItemOrder = 3, kListEnd = 14 };

using Size = JRecordSize;
// The largest stream record, kind 1: four texts of 64 bytes or less, the
// order-number text and the description, fourteen numbers, a date, the
// kind and the end. Every other kind is shorter, so no record waits past
// the 1024 bytes that every record parser waits for anyway.
constexpr u64 kMaxStreamRecord = Size::Bytes(Size::kSmall + 3 * Size::String(64) + Size::String(40) +
                                             Size::String(125) + 14 * Size::kNumber + Size::kDate + Size::kEnd);
// Compilation fails if a change to the kind 1 layout makes kMaxStreamRecord exceed kMinRecordWait.
static_assert(kMaxStreamRecord <= JLZ77Parser::kMinRecordWait);

}  // namespace

// ---- the stream's parser ---------------------------------------------------

JPortfolioParser::JPortfolioParser(TesselPortfolioListener* listener, std::string portfolio, u32 mode)
    : listener_(listener), portfolio_(std::move(portfolio)), mode_(mode) {
  // The stream parser uses a single bound, the size of its largest record.
  SetMaxRecordSize(kMaxStreamRecord);
}

// With a stream attached, the stream handles the error; otherwise the listener gets it under the
// portfolio name, with a null text passed as "". The result is always 0.
i32 JPortfolioParser::OnError(i32 code, const char* text) {
  JLZ77Parser::OnError(code, text);
  if (stream_)
    stream_->OnParserError(code, text);
  else if (listener_)
    listener_->OnError(portfolio_, text ? text : "", code);
  return 0;
}

i32 JPortfolioParser::ParseBlock(const u8* data, u64 size) {
  // Unlike the alert parser, an empty block returns -1 here.
  if (size == 0) return -1;
  JRecordReader rd(*this, kSource, data, size);
  u32 kind = 0;
  // The record's leading small value is its kind, from 0 to 9. Any other kind fails the record.
  PORTFOLIO_READ(rd, rd.ReadSmallValue(kind));
  switch (kind) {
    case 0:
      return ParsePortfolio(rd);
    case 1:
      return ParseOrder(rd);
    case 2:
      return ParseTrade(rd);
    case 3:
      return ParsePosition(rd);
    case 4:
      return ParseRecordKind4(rd);
    case 5:
      return ParseRecordKind5(rd);
    case 6:
      return ParseRecordKind6(rd);
    case 7:
      return ParseRecordKind7(rd);
    case 8:
      return ParseRecordKind8(rd);
    case 9:
      return ParseRecordKind9(rd);
    default:
      return portfolio_read::Failed(rd, -1, __LINE__);
  }
}

// Optional values: each is read only while every one before it was, and
// the first missing one ends them without an error.

i32 JPortfolioParser::ParsePortfolio(JRecordReader& rd) {
  // The short form, a number and a date-time, is dropped.
  const JNibbleCursor start = rd.cursor();
  {
    i32 number = 0;
    JDateTime time = 0;
    // The short form is tried first: an int32, a date-time, then the end. If all three succeed,
    // the record is consumed and reported to no one. A zero result (data ran short) fails the
    // record. A negative result rewinds the cursor and rereads the same bytes as a full money
    // record.
    i32 r = rd.ReadInt32(number);
    if (r > 0) r = rd.ReadDateTime(time);
    if (r > 0) r = rd.ReadEnd();
    if (r > 0) return rd.Consumed();
    if (r == 0) return portfolio_read::Failed(rd, 0, __LINE__);
    rd.cursor() = start;
  }
  JMoney m;
  // Zeroing first means optional values that are never read stay 0.
  memset(&m, 0, sizeof m);
  PORTFOLIO_READ(rd, rd.ReadDouble(m.leverage));
  PORTFOLIO_READ(rd, rd.ReadDouble(m.cash));
  PORTFOLIO_READ(rd, rd.ReadDouble(m.comission));
  PORTFOLIO_READ(rd, rd.ReadDouble(m.saldo));
  // A record that stops after saldo still yields a JMoney with cash, leverage, comission and saldo
  // set and everything after them 0.
  bool more = rd.ReadDouble(m.field5) > 0;
  more = more && rd.ReadDouble(m.initialMargin) > 0;
  more = more && rd.ReadDouble(m.field7) > 0;
  more = more && rd.ReadDouble(m.field8) > 0;
  more = more && rd.ReadDouble(m.field9) > 0;
  more = more && rd.ReadDouble(m.totalAssets) > 0;
  more = more && rd.ReadDouble(m.field11) > 0;
  more = more && rd.ReadInt32(m.field12) > 0;
  more = more && rd.ReadDouble(m.liquidationValue) > 0;
  more = more && rd.ReadDateTime(m.time) > 0;
  more = more && rd.ReadInt32(m.field15) > 0;
  more = more && rd.ReadDouble(m.field16) > 0;
  // Whichever read stopped the chain, skipping to the record's end keeps the next block aligned.
  PORTFOLIO_READ(rd, rd.SkipRecord());
  // If Target() returns null, the record is consumed and dropped.
  if (TesselPortfolioListener* l = Target()) l->OnPortfolio(portfolio_, m);
  return rd.Consumed();
}

i32 JPortfolioParser::ParseOrder(JRecordReader& rd) {
  JMyOrder o;
  memset(&o, 0, sizeof o);
  PORTFOLIO_READ(rd, portfolio_read::ReadOrderHead(rd, o, false));
  // Kind 1 orders always get flag 1 or 2. A nonzero flag value on the wire makes it 2. cookie is
  // set only when it was present.
  o.flag = 1;
  i64 cookie = 0;
  bool more = rd.ReadInt64(cookie) > 0;
  if (more) o.cookie = cookie;
  i32 flag = 0;
  more = more && rd.ReadInt32(flag) > 0;
  if (more && flag != 0) o.flag = 2;
  more = more && rd.ReadString(o.orderNoText, sizeof o.orderNoText) > 0;
  more = more && rd.ReadString(o.description, 125) > 0;
  PORTFOLIO_READ(rd, rd.SkipRecord());
  if (TesselPortfolioListener* l = Target()) {
    // The trace prints "BUY" only for action 1 and "MARKET" only for type 1; every other value
    // prints "SELL" or "LIMIT".
    LogTrace(
        "OrderUpdated: id '%lld' no '%lld' '%s' '%s' '%s', '%s' '%s' state '%d', price '%f', amount '%f', "
        "executed '%f'",
        static_cast<long long>(o.id), static_cast<long long>(o.orderNo), portfolio_.c_str(), o.text1, o.symbol,
        o.action == 1 ? "BUY" : "SELL", o.type == 1 ? "MARKET" : "LIMIT", o.state, o.price, o.amount, o.filled);
    l->OnMyOrder(portfolio_, o);
  }
  return rd.Consumed();
}

i32 JPortfolioParser::ParseRecordKind5(JRecordReader& rd) {
  JMyOrder o;
  memset(&o, 0, sizeof o);
  // Kind 5 reads only the head, with the final argument true, and sets no flag, so its orders
  // reach OnMyOrder with flag 0.
  PORTFOLIO_READ(rd, portfolio_read::ReadOrderHead(rd, o, true));
  PORTFOLIO_READ(rd, rd.SkipRecord());
  if (TesselPortfolioListener* l = Target()) l->OnMyOrder(portfolio_, o);
  return rd.Consumed();
}

i32 JPortfolioParser::ParseTrade(JRecordReader& rd) {
  JMyTrade t;
  memset(&t, 0, sizeof t);
  PORTFOLIO_READ(rd, portfolio_read::ReadTradeHead(rd, t));
  // Optional tail: each value is read only if the one before it was read.
  bool more = rd.ReadString(t.orderNoText, sizeof t.orderNoText) > 0;
  more = more && rd.ReadString(t.tradeNoText, sizeof t.tradeNoText) > 0;
  more = more && rd.ReadDateTime(t.time2) > 0;
  more = more && rd.ReadInt64(t.field12) > 0;
  more = more && rd.ReadString(t.field13, sizeof t.field13) > 0;
  more = more && rd.ReadString(t.field14, sizeof t.field14) > 0;
  more = more && rd.ReadDouble(t.value) > 0;
  more = more && rd.ReadDouble(t.accruedint) > 0;
  PORTFOLIO_READ(rd, rd.SkipRecord());
  if (TesselPortfolioListener* l = Target()) l->OnMyTrade(portfolio_, t);
  return rd.Consumed();
}

i32 JPortfolioParser::ParsePosition(JRecordReader& rd) {
  JPosition p;
  memset(&p, 0, sizeof p);
  PORTFOLIO_READ(rd, portfolio_read::ReadPositionHead(rd, p));
  bool more = rd.ReadDateTime(p.time) > 0;
  more = more && rd.ReadString(p.field7, sizeof p.field7) > 0;
  more = more && rd.ReadDouble(p.field8) > 0;
  PORTFOLIO_READ(rd, rd.SkipRecord());
  // A short position arrives negative and is kept as a magnitude.
  p.side = 1;
  // For example, amount -10 and planned 4 become amount 10, planned -4 and side 2. A zero amount
  // stays at side 1.
  if (p.amount < 0.0) {
    p.amount = -p.amount;
    p.planned = -p.planned;
    p.side = 2;
  }
  if (TesselPortfolioListener* l = Target()) l->OnPosition(portfolio_, p);
  return rd.Consumed();
}

i32 JPortfolioParser::ParseRecordKind4(JRecordReader& rd) {
  JClosePos c;
  memset(&c, 0, sizeof c);
  PORTFOLIO_READ(rd, portfolio_read::ReadClosePosHead(rd, c));
  bool more = rd.ReadString(c.orderOpenText, sizeof c.orderOpenText) > 0;
  more = more && rd.ReadString(c.orderCloseText, sizeof c.orderCloseText) > 0;
  PORTFOLIO_READ(rd, rd.SkipRecord());
  // The closed-positions snapshot parser does not call ApplyDigitRule.
  portfolio_read::ApplyDigitRule(c);
  if (TesselPortfolioListener* l = Target()) l->OnMyClosePos(portfolio_, c);
  return rd.Consumed();
}

i32 JPortfolioParser::ParseRecordKind6(JRecordReader& rd) {
  JRecordKind6 r;
  memset(&r, 0, sizeof r);
  // Every field of kind 6 is mandatory. A missing one fails the record.
  PORTFOLIO_READ(rd, rd.ReadString(r.text1, sizeof r.text1));
  PORTFOLIO_READ(rd, rd.ReadString(r.text2, sizeof r.text2));
  PORTFOLIO_READ(rd, rd.ReadInt64(r.number));
  PORTFOLIO_READ(rd, rd.ReadDateTime(r.time));
  PORTFOLIO_READ(rd, rd.ReadInt32(r.field5));
  PORTFOLIO_READ(rd, rd.ReadInt32(r.subtype));
  PORTFOLIO_READ(rd, rd.ReadInt32(r.field7));
  PORTFOLIO_READ(rd, rd.ReadInt32(r.field8));
  PORTFOLIO_READ(rd, rd.ReadDouble(r.field9));
  PORTFOLIO_READ(rd, rd.ReadInt32(r.field10));
  PORTFOLIO_READ(rd, rd.ReadInt32(r.field11));
  PORTFOLIO_READ(rd, rd.ReadInt32(r.field12));
  PORTFOLIO_READ(rd, rd.ReadDouble(r.field13));
  PORTFOLIO_READ(rd, rd.ReadDateTime(r.time2));
  i32 dropped = 0;
  // The subtype decides the extra fields. Subtype 7 reads two ints and extraReal1. Subtype 8 reads
  // two ints, extraReal2, extraReal3 and extraInt3. Subtype 9 reads an int into dropped, then
  // extraInt1 and extraReal1. Subtype 11 reads extraInt1, an int into dropped, extraInt3 and
  // extraInt4, then copies field12 into extraInt2. Other subtypes have no extras. All subtypes
  // then read tailInt and tailReal.
  switch (r.subtype) {
    case 7:
      PORTFOLIO_READ(rd, rd.ReadInt32(r.extraInt1));
      PORTFOLIO_READ(rd, rd.ReadInt32(r.extraInt2));
      PORTFOLIO_READ(rd, rd.ReadDouble(r.extraReal1));
      break;
    case 8:
      PORTFOLIO_READ(rd, rd.ReadInt32(r.extraInt1));
      PORTFOLIO_READ(rd, rd.ReadInt32(r.extraInt2));
      PORTFOLIO_READ(rd, rd.ReadDouble(r.extraReal2));
      PORTFOLIO_READ(rd, rd.ReadDouble(r.extraReal3));
      PORTFOLIO_READ(rd, rd.ReadInt32(r.extraInt3));
      break;
    case 9:
      PORTFOLIO_READ(rd, rd.ReadInt32(dropped));
      PORTFOLIO_READ(rd, rd.ReadInt32(r.extraInt1));
      PORTFOLIO_READ(rd, rd.ReadDouble(r.extraReal1));
      break;
    case 11:
      PORTFOLIO_READ(rd, rd.ReadInt32(r.extraInt1));
      PORTFOLIO_READ(rd, rd.ReadInt32(dropped));
      PORTFOLIO_READ(rd, rd.ReadInt32(r.extraInt3));
      PORTFOLIO_READ(rd, rd.ReadInt32(r.extraInt4));
      r.extraInt2 = r.field12;
      break;
    default:
      break;
  }
  PORTFOLIO_READ(rd, rd.ReadInt32(r.tailInt));
  PORTFOLIO_READ(rd, rd.ReadDouble(r.tailReal));
  PORTFOLIO_READ(rd, rd.SkipRecord());
  if (TesselPortfolioListener* l = Target()) l->OnRecordKind6(portfolio_, r);
  return rd.Consumed();
}

// Kind 7 is validated and consumed, but nothing is reported.
i32 JPortfolioParser::ParseRecordKind7(JRecordReader& rd) {
  i64 number = 0;
  f64 value = 0;
  JDateTime time = 0;
  PORTFOLIO_READ(rd, rd.ReadInt64(number));
  PORTFOLIO_READ(rd, rd.ReadDouble(value));
  PORTFOLIO_READ(rd, rd.ReadDateTime(time));
  PORTFOLIO_READ(rd, rd.SkipRecord());
  return rd.Consumed();
}

i32 JPortfolioParser::ParseRecordKind8(JRecordReader& rd) {
  JRecordKind8 r;
  memset(&r, 0, sizeof r);
  PORTFOLIO_READ(rd, rd.ReadString(r.text1, sizeof r.text1));
  PORTFOLIO_READ(rd, rd.ReadString(r.text2, sizeof r.text2));
  PORTFOLIO_READ(rd, rd.ReadString(r.text3, sizeof r.text3));
  PORTFOLIO_READ(rd, rd.ReadInt64(r.number));
  PORTFOLIO_READ(rd, rd.ReadInt32(r.int1));
  PORTFOLIO_READ(rd, rd.ReadInt32(r.int2));
  PORTFOLIO_READ(rd, rd.ReadInt32(r.int3));
  PORTFOLIO_READ(rd, rd.ReadInt32(r.int4));
  PORTFOLIO_READ(rd, rd.ReadDouble(r.real1));
  PORTFOLIO_READ(rd, rd.ReadDouble(r.real2));
  PORTFOLIO_READ(rd, rd.ReadDouble(r.real3));
  PORTFOLIO_READ(rd, rd.ReadDateTime(r.time));
  PORTFOLIO_READ(rd, rd.SkipRecord());
  if (TesselPortfolioListener* l = Target()) l->OnRecordKind8(portfolio_, r);
  return rd.Consumed();
}

i32 JPortfolioParser::ParseRecordKind9(JRecordReader& rd) {
  // A leading block of its own, dropped.
  {
    // The buffers are reused for both strings and both int64 values because every value here is
    // discarded.
    char text[64];
    i64 number = 0;
    i32 value = 0;
    f64 real = 0;
    JDateTime time = 0;
    PORTFOLIO_READ(rd, rd.ReadString(text, sizeof text));
    PORTFOLIO_READ(rd, rd.ReadString(text, sizeof text));
    PORTFOLIO_READ(rd, rd.ReadInt64(number));
    PORTFOLIO_READ(rd, rd.ReadInt32(value));
    PORTFOLIO_READ(rd, rd.ReadDouble(real));
    PORTFOLIO_READ(rd, rd.ReadDateTime(time));
    PORTFOLIO_READ(rd, rd.ReadInt64(number));
  }
  JPosition p;
  memset(&p, 0, sizeof p);
  PORTFOLIO_READ(rd, portfolio_read::ReadPositionHead(rd, p));
  // Unlike kind 3, the time and field7 are mandatory here, and a negative amount is passed on as
  // sent, without setting side.
  PORTFOLIO_READ(rd, rd.ReadDateTime(p.time));
  PORTFOLIO_READ(rd, rd.ReadString(p.field7, sizeof p.field7));
  PORTFOLIO_READ(rd, rd.SkipRecord());
  if (TesselPortfolioListener* l = Target()) l->OnRecordKind9(portfolio_, p);
  return rd.Consumed();
}

// ---- the stream --------------------------------------------------------------

JPortfolioStream::JPortfolioStream(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                   const std::string& portfolio, u32 mode, const std::string& cookie,
                                   TesselPortfolioListener* listener)
    : JStreamChannel(manager, parser, server, PathFor(mode), "portfolio=" + UrlEncodeName(portfolio) + "&" + cookie,
                     kSourceFile, kSocketErrorLine),
      listener_(listener),
      portfolio_(portfolio),
      mode_(mode) {}

void JPortfolioStream::ReportToListeners(const std::string& text, i32 code) {
  if (listener_) listener_->OnError(portfolio_, text, code);
}

JPortfolioStream* JGetPortfolioFactory::Create(JConnectionManager* manager) {
  auto* parser = new (std::nothrow) JPortfolioParser(listener_, portfolio_, mode_);
  auto* stream = NewRequest<JPortfolioStream>(manager, parser, server_, portfolio_, mode_, cookie_, listener_);
  // SetStream runs only if the stream was created. Once it has run, the parser's errors go to the
  // stream instead of straight to the listener.
  if (stream) parser->SetStream(stream);
  return stream;
}

// For example, portfolio "P" with mode 2 gives "P_2". The i32 cast turns mode 4294967295 into
// "P_-1".
std::string PortfolioStreamKey(const std::string& portfolio, u32 mode) {
  return portfolio + "_" + std::to_string(static_cast<i32>(mode));
}

bool JInstance::ListenPortfolio(const std::string& portfolio, TesselPortfolioListener* listener, u32 mode) {
  // A null listener fails at once; no stream is looked up or built.
  if (!listener) return false;
  return SendPortfolioRequest(*this, listener, portfolio, [&](JConnectionManager* manager) {
    // A key whose stream is open, or ended on its own and not yet
    // cancelled, keeps it: the call changes nothing.
    JPortfolioStream* stream = m_portfolioStreams->streams.CreateIfEmpty(
        PortfolioStreamKey(portfolio, mode), manager, [&](JConnectionManager* m) -> JPortfolioStream* {
          // The factory is built only when no stream exists under the key.
          JGetPortfolioFactory factory(listener, DataServer(), portfolio, mode, cookie());
          return factory.Create(m);
        });
    if (!stream) return false;
    // Runs for both a newly built stream and an existing one.
    stream->ReleaseHold();
    return true;
  });
}

bool JInstance::CancelPortfolio(const std::string& portfolio, u32 mode) {
  JConnectionManager* manager = m_connectionManager;
  if (!manager) return false;
  // Building the key can allocate, so it is inside the try. A bad_alloc becomes false.
  try {
    return m_portfolioStreams->streams.Release(PortfolioStreamKey(portfolio, mode), manager);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ---- snapshots -----------------------------------------------------------------

std::string CutShortText(JHttpRequest& request, const std::string& text) {
  // Appends the address and port in parentheses, for example "text (address:port)".
  return text + " (" + request.serverAddress() + ":" + std::to_string(request.serverPort()) + ")";
}

template <typename Listener>
template <typename Record, typename ReadItem, typename HandOver>
i32 JSnapshotParser<Listener>::ParseListBlock(const u8* data, u64 size, u32 itemKind, std::vector<Record>& list,
                                              ReadItem readItem, HandOver handOver) {
  if (size == 0) return -1;
  JRecordReader rd(*this, kSource, data, size);
  u32 kind = 0;
  PORTFOLIO_READ(rd, rd.ReadSmallValue(kind));
  // Kind 14 must be followed by a valid end mark. The list is handed over only if Final() returns
  // a listener, and it is cleared either way.
  if (kind == kListEnd) {
    PORTFOLIO_READ(rd, rd.ReadEnd());
    if (Listener* l = Final()) handOver(*l);
    list.clear();
    return rd.Consumed();
  }
  // Any kind other than this snapshot's item kind or the end mark fails the answer.
  if (kind != itemKind) return portfolio_read::Failed(rd, -1, __LINE__);
  return readItem(rd);
}

i32 JMyOrdersParser::ParseBlock(const u8* data, u64 size) {
  return ParseListBlock(
      data, size, kItemOrder, records_,
      [this](JRecordReader& rd) -> i32 {
        JMyOrder o;
        memset(&o, 0, sizeof o);
        PORTFOLIO_READ(rd, portfolio_read::ReadOrderHead(rd, o, false));
        // In the snapshot the cookie is mandatory, whereas the stream reads it as optional. flag
        // and orderNoText are optional, and their results are ignored.
        PORTFOLIO_READ(rd, rd.ReadInt64(o.cookie));
        o.flag = 1;
        i32 flag = 0;
        if (rd.ReadInt32(flag) > 0 && flag != 0) o.flag = 2;
        rd.ReadString(o.orderNoText, sizeof o.orderNoText);
        PORTFOLIO_READ(rd, rd.SkipRecord());
        records_.push_back(o);
        // Orders go out in batches: when records_ reaches kBatch it is sent, unless a stop was
        // requested, and then cleared. The rest goes out at the end mark. One request can
        // therefore call OnMyOrders several times, and the last call may carry an empty list.
        if (records_.size() >= kBatch) {
          if (listener_ && !stopRequested()) listener_->OnMyOrders(portfolio_, records_, cookie_);
          records_.clear();
        }
        return rd.Consumed();
      },
      [this](TesselGetMyOrdersListener& l) { l.OnMyOrders(portfolio_, records_, cookie_); });
}

i32 JMyTradesParser::ParseBlock(const u8* data, u64 size) {
  return ParseListBlock(
      data, size, kItemTrade, records_,
      [this](JRecordReader& rd) -> i32 {
        JMyTrade t;
        memset(&t, 0, sizeof t);
        PORTFOLIO_READ(rd, portfolio_read::ReadTradeHead(rd, t));
        // Each of the others is tried where the one before left off.
        rd.ReadString(t.orderNoText, sizeof t.orderNoText);
        rd.ReadString(t.tradeNoText, sizeof t.tradeNoText);
        rd.ReadDateTime(t.time2);
        rd.ReadInt64(t.field12);
        rd.ReadString(t.field13, sizeof t.field13);
        rd.ReadString(t.field14, sizeof t.field14);
        rd.ReadDouble(t.value);
        rd.ReadDouble(t.accruedint);
        PORTFOLIO_READ(rd, rd.SkipRecord());
        if (!Append(records_, t)) return TesselError_BadResponse;
        return rd.Consumed();
      },
      [this](TesselGetMyTradesListener& l) { l.OnMyTrades(portfolio_, records_, cookie_); });
}

i32 JMyClosePosParser::ParseBlock(const u8* data, u64 size) {
  return ParseListBlock(
      data, size, kItemClosePos, records_,
      [this](JRecordReader& rd) -> i32 {
        JClosePos c;
        memset(&c, 0, sizeof c);
        PORTFOLIO_READ(rd, portfolio_read::ReadClosePosHead(rd, c));
        // The texts are not read here: the numbers stand as sent.
        PORTFOLIO_READ(rd, rd.SkipRecord());
        if (!Append(records_, c)) return TesselError_BadResponse;
        return rd.Consumed();
      },
      [this](TesselGetMyClosePosListener& l) { l.OnMyClosePos(portfolio_, records_, cookie_); });
}

// The three snapshots differ only in the listener and parser types, the path and the error line.
bool JInstance::GetMyOrders(const std::string& portfolio, TesselGetMyOrdersListener* listener, u64 cookie) {
  return SendSnapshot<TesselGetMyOrdersListener, JMyOrdersParser>(*this, portfolio, listener, cookie, kMyOrdersPath,
                                                                  kSource, kMyOrdersErrorLine);
}

bool JInstance::GetMyTrades(const std::string& portfolio, TesselGetMyTradesListener* listener, u64 cookie) {
  return SendSnapshot<TesselGetMyTradesListener, JMyTradesParser>(*this, portfolio, listener, cookie, kMyTradesPath,
                                                                  kSource, kMyTradesErrorLine);
}

bool JInstance::GetMyClosePos(const std::string& portfolio, TesselGetMyClosePosListener* listener, u64 cookie) {
  return SendSnapshot<TesselGetMyClosePosListener, JMyClosePosParser>(*this, portfolio, listener, cookie,
                                                                      kMyClosePosPath, kSource, kMyClosePosErrorLine);
}

}  // namespace tessel
