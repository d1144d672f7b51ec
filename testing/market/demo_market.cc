#include "testing/market/demo_market.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

#include "platform/local_time.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/portfolio_records.h"

namespace testing_support {

namespace {

constexpr size_t kBookDepth = 5;
constexpr size_t kRecentTrades = 5;  // kept for the snapshot of a new subscription
constexpr size_t kPastMinutes = 120;  // the trade history before the market opens

// A price as a count of the security's smallest units (10^-decimals).
std::string UnitsText(int64_t units, int decimals) {
  const bool negative = units < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  std::string text = (negative ? "-" : "") + std::to_string(u / scale);
  if (decimals > 0) {
    std::string fraction = std::to_string(u % scale);
    text += "." + std::string(static_cast<size_t>(decimals) - fraction.size(), '0') + fraction;
  }
  return text;
}

uint64_t Packed(const struct tm& when) {
  auto bcd = [](int v, int digits) {
    uint64_t out = 0;
    for (int i = 0, shift = 0; i < digits; ++i, shift += 4, v /= 10) out |= static_cast<uint64_t>(v % 10) << shift;
    return out;
  };
  return bcd(when.tm_year + 1900, 4) << 48 | bcd(when.tm_mon + 1, 2) << 40 | bcd(when.tm_mday, 2) << 32 |
         bcd(when.tm_hour, 2) << 24 | bcd(when.tm_min, 2) << 16 | bcd(when.tm_sec, 2) << 8;
}

// Local wall-clock time, packed as the wire carries date-times.
uint64_t LocalTime(time_t t) {
  struct tm local;
  platform::ToLocalTime(t, &local);
  return Packed(local);
}

// The futures expire on the 15th of the next quarter month at least two
// weeks away, at 18:50; their symbols carry that month ("NIX-9.26").
struct Expiry {
  uint64_t packed;
  std::string suffix;
};

Expiry NextExpiry() {
  time_t now = time(nullptr) + 14 * 86400;
  struct tm t;
  platform::ToLocalTime(now, &t);
  int month = t.tm_mon + 1;                      // 1..12
  int year = t.tm_year + 1900;
  int quarterMonth = (month + 2) / 3 * 3;        // 3, 6, 9, 12
  if (quarterMonth == month && t.tm_mday >= 15) quarterMonth += 3;
  if (quarterMonth > 12) {
    quarterMonth -= 12;
    ++year;
  }
  struct tm e {};
  e.tm_year = year - 1900;
  e.tm_mon = quarterMonth - 1;
  e.tm_mday = 15;
  e.tm_hour = 18;
  e.tm_min = 50;
  return {Packed(e), "-" + std::to_string(quarterMonth) + "." + std::to_string(year % 100)};
}

struct Listing {
  const char* exchange;
  const char* type;
  const char* symbol;  // futures: the base, the expiry suffix is added
  const char* shortName;
  const char* longName;
  int decimals;
  int64_t stepUnits;   // the price step in units of 10^-decimals
  int lot;
  double price;        // where the day starts
};

const Listing kListings[] = {
    {"EQ", "S", "ALMZ", "Almaz Mining", "Almaz Mining ordinary shares", 2, 1, 10, 148.35},
    {"EQ", "S", "BRKT", "Berkut Air", "Berkut Airlines ordinary shares", 2, 1, 10, 61.20},
    {"EQ", "S", "CEDR", "Cedar Timber", "Cedar Timber ordinary shares", 1, 1, 1, 512.4},
    {"EQ", "S", "DLTA", "Delta Chemicals", "Delta Chemicals ordinary shares", 2, 1, 10, 88.75},
    {"EQ", "S", "ELBR", "Elbrus Telecom", "Elbrus Telecom ordinary shares", 2, 1, 10, 243.10},
    {"EQ", "S", "FLNT", "Flint Steel", "Flint Steel ordinary shares", 3, 1, 100, 12.346},
    {"EQ", "S", "GRNT", "Granite Build", "Granite Build ordinary shares", 1, 1, 1, 1820.5},
    {"EQ", "S", "HRBR", "Harbor Ports", "Harbor Ports ordinary shares", 2, 1, 10, 74.05},
    {"EQ", "S", "IRDS", "Iridis Pharma", "Iridis Pharma ordinary shares", 1, 1, 1, 3315.0},
    {"EQ", "S", "JSPR", "Jasper Retail", "Jasper Retail ordinary shares", 2, 1, 10, 199.90},
    {"EQ", "S", "KRNL", "Kernel Foods", "Kernel Foods ordinary shares", 2, 1, 10, 57.44},
    {"EQ", "S", "LNTR", "Lantern Energy", "Lantern Energy ordinary shares", 2, 1, 10, 402.60},
    {"EQ", "S", "MRDN", "Meridian Bank", "Meridian Bank ordinary shares", 2, 1, 10, 285.12},
    {"EQ", "P", "MRDNP", "Meridian Bank pref", "Meridian Bank preferred shares", 2, 1, 10, 279.80},
    {"EQ", "S", "NRTH", "North Grid", "North Grid ordinary shares", 4, 1, 1000, 0.7312},
    {"EQ", "S", "ORCH", "Orchard Agro", "Orchard Agro ordinary shares", 1, 1, 1, 960.0},
    {"EQ", "S", "PRSM", "Prism Software", "Prism Software ordinary shares", 1, 1, 1, 2648.5},
    {"EQ", "S", "QRTZ", "Quartz Glass", "Quartz Glass ordinary shares", 2, 1, 10, 31.27},
    {"EQ", "S", "RVRS", "Riverside Water", "Riverside Water ordinary shares", 3, 1, 100, 5.812},
    {"EQ", "S", "SLVR", "Silverline Rail", "Silverline Rail ordinary shares", 2, 1, 10, 118.66},
    {"EQ", "S", "TNDR", "Tundra Oil", "Tundra Oil ordinary shares", 1, 1, 1, 7104.5},
    {"FORTS", "F", "NIX", "North index fut", "North index futures", 0, 10, 1, 114560},
    {"FORTS", "F", "GLD", "Gold fut", "Gold futures", 1, 1, 1, 2351.4},
    {"FORTS", "F", "OIL", "Crude fut", "Crude oil futures", 2, 1, 1, 82.47},
    {"FORTS", "F", "USD", "Dollar fut", "Dollar futures", 0, 1, 1, 92870},
    {"FORTS", "F", "EUR", "Euro fut", "Euro futures", 0, 1, 1, 99410},
    {"FORTS", "F", "TNDR", "Tundra Oil fut", "Tundra Oil futures", 0, 1, 1, 7150},
    {"FX", "C", "USD_TOM", "USD tomorrow", "US dollar, settlement tomorrow", 4, 25, 1000, 91.8575},
    {"FX", "C", "EUR_TOM", "EUR tomorrow", "Euro, settlement tomorrow", 4, 25, 1000, 98.4150},
    {"FX", "C", "CNY_TOM", "CNY tomorrow", "Yuan, settlement tomorrow", 4, 5, 1000, 12.6035},
};

}  // namespace

struct DemoMarket::Security {
  struct Level {
    int64_t units;
    double volume;
  };
  struct Trade {
    time_t time;
    int64_t units;
    double volume;
    int64_t no;
    int action;  // 1 bought at the ask, 2 sold at the bid
  };

  std::string exchange, type, symbol, shortName, longName;
  int decimals = 2;
  int64_t step = 1;  // in units
  int lot = 1;
  bool future = false;
  uint64_t expiry = 0;

  int64_t start = 0, price = 0;  // in units; price is the middle of the spread
  int64_t open = 0, high = 0, low = 0, close = 0, last = 0;
  double lastSize = 0, volume = 0, openInt = 0;
  time_t updated = 0;
  std::vector<Level> bids, asks;  // best first
  std::vector<Trade> recent;      // oldest first
  size_t fresh = 0;               // trades of the current tick, at the end of recent

  std::string Text(int64_t units) const { return UnitsText(units, decimals); }
  // A whole number of steps.
  int64_t Round(double units) const { return std::max<int64_t>(step, std::llround(units / step) * step); }
};

DemoMarket::DemoMarket(DemoMarketOptions options) : options_(std::move(options)), random_(options_.seed) {
  if (options_.tickMs < 10) options_.tickMs = 10;
  const Expiry expiry = NextExpiry();
  const time_t now = time(nullptr);
  std::vector<SecurityRow> rows;
  for (const Listing& l : kListings) {
    Security s;
    s.exchange = l.exchange;
    s.type = l.type;
    s.future = s.type == "F";
    s.symbol = std::string(l.symbol) + (s.future ? expiry.suffix : "");
    s.shortName = l.shortName;
    s.longName = l.longName;
    s.decimals = l.decimals;
    s.step = l.stepUnits;
    s.lot = l.lot;
    s.expiry = s.future ? expiry.packed : 0;
    s.start = s.Round(l.price * std::pow(10.0, l.decimals));
    s.price = s.last = s.open = s.high = s.low = s.start;
    s.close = s.Round(s.start * 0.99);  // the previous session closed a little lower
    s.openInt = s.future ? 150000 : 0;
    s.updated = now;
    securities_.push_back(s);

    SecurityRow row;
    row.exchange = s.exchange;
    row.type = s.type;
    row.symbol = s.symbol;
    row.shortName = s.shortName;
    row.longName = s.longName;
    row.decimals = s.decimals;
    row.lotSize = s.lot;
    row.expiry = s.expiry;
    row.punkt = 1;
    if (s.exchange == "EQ") {
      // Shares give their price step as a count of decimals.
      int digits = s.decimals;
      for (int64_t u = s.step; u >= 10; u /= 10) --digits;
      row.step = digits;
    } else {
      row.step = static_cast<double>(s.step) / std::pow(10.0, s.decimals);
    }
    rows.push_back(row);
  }
  // Every security starts with a book and a few trades.
  for (Security& s : securities_) {
    s.bids.resize(kBookDepth);
    s.asks.resize(kBookDepth);
  }

  server_ = std::make_unique<TradingServer>(options_.plainPort, options_.tlsPort);
  LogonScript script = LogonScript::Accepted("demo-session");
  script.exchanges = {"EQ", "FORTS", "FX"};
  script.portfolios = {"EQ\tD-1001\t0\tD-1001", "FORTS\tD-2001\t0\tD-1001", "FX\tD-3001\t0\tD-1001"};
  script.servers = {{"DDP", server_->PlainUrl()}};
  // Orders go to this server's order service, over TLS as the client prefers.
  script.servers.push_back({"OMS_SSL", server_->TlsUrl()});
  script.servers.push_back({"OMS", server_->PlainUrl()});
  script.version = "demo-1.0.0.0";
  server_->AddAccount({options_.login, options_.password, script});
  server_->SetSecurities(rows);

  {
    std::lock_guard<std::mutex> lock(mu_);
    SeedHistory(now);
    for (int i = 0; i < 3; ++i) Tick();  // a short history before anyone looks
  }
  // The timer thread writes every record, snapshots included, so a feed
  // never gets a snapshot after fresher records: an ADD only wakes it.
  auto wake = [this](int, const std::string&, const std::string&) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pendingAdds_ = true;
    }
    cv_.notify_all();
    return std::vector<uint8_t>();
  };
  for (const char* path : {kQuotesFeedPath, kOrdersFeedPath, kTradesFeedPath}) server_->feeds().SetScript(path, wake);
  SeedAccount();
  timer_ = std::thread([this] { Run(); });
}

DemoMarket::~DemoMarket() { Stop(); }

void DemoMarket::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  // The server's connection threads call the feed scripts, which use this
  // object: they end with the server.
  server_.reset();
}

std::vector<std::string> DemoMarket::Symbols() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Security& s : securities_) out.push_back(s.symbol);
  return out;
}

std::vector<std::string> DemoMarket::FeaturedSymbols() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Security& s : securities_)
    if (s.symbol == "ALMZ" || s.symbol == "MRDN" || s.symbol.rfind("NIX-", 0) == 0) out.push_back(s.symbol);
  return out;
}

uint64_t DemoMarket::ticks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ticks_;
}

const DemoMarket::Security* DemoMarket::Find(const std::string& exchange, const std::string& symbol) const {
  for (const Security& s : securities_)
    if (s.exchange == exchange && s.symbol == symbol) return &s;
  return nullptr;
}

// Moves every security one step of the walk; under mu_.
void DemoMarket::Tick() {
  const time_t now = time(nullptr);
  std::uniform_int_distribution<int> move(-2, 2), tradeCount(0, 3), lots(1, 20), side(1, 2), depthVolume(1, 400);
  for (Security& s : securities_) {
    // The walk leans back toward where the day started once it strays
    // more than a few percent.
    int64_t delta = move(random_) * s.step;
    if ((s.price > s.start * 1.04 && delta > 0) || (s.price < s.start * 0.96 && delta < 0)) delta = -delta;
    s.price = std::max(s.price + delta, 2 * s.step);

    s.fresh = static_cast<size_t>(tradeCount(random_));
    for (size_t k = 0; k < s.fresh; ++k) {
      Security::Trade t;
      t.time = now;
      t.action = side(random_);
      t.units = t.action == 1 ? s.price + s.step : s.price - s.step;
      t.volume = lots(random_);
      t.no = ++nextTradeNo_;
      s.recent.push_back(t);
      RecordTrade(s, t.time, t.units, t.volume, t.no, t.action);
      s.last = t.units;
      s.lastSize = t.volume;
      s.volume += t.volume;
      s.high = std::max(s.high, t.units);
      s.low = std::min(s.low, t.units);
    }
    if (s.recent.size() > kRecentTrades) s.recent.erase(s.recent.begin(), s.recent.end() - kRecentTrades);
    s.fresh = std::min(s.fresh, s.recent.size());
    if (s.future) s.openInt = std::max(0.0, s.openInt + move(random_) * 25);
    for (size_t level = 0; level < kBookDepth; ++level) {
      s.bids[level] = {s.price - static_cast<int64_t>(level + 1) * s.step, static_cast<double>(depthVolume(random_))};
      s.asks[level] = {s.price + static_cast<int64_t>(level + 1) * s.step, static_cast<double>(depthVolume(random_))};
    }
    s.updated = now;
  }
  ++ticks_;
}

void DemoMarket::Run() {
  const auto period = std::chrono::milliseconds(options_.tickMs);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    bool tick = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_until(lock, next, [this] { return stopping_ || pendingAdds_; });
      if (stopping_) return;
      pendingAdds_ = false;
      tick = std::chrono::steady_clock::now() >= next;
      if (tick) Tick();
    }
    if (tick) {
      next += period;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + period;  // a stalled machine skips ticks rather than bursting
    }
    Push(tick);
    if (tick) MoveAccount();
  }
}

void DemoMarket::Push(bool tick) {
  FeedService& feeds = server_->feeds();
  for (const char* path : {kQuotesFeedPath, kOrdersFeedPath, kTradesFeedPath}) {
    const std::string p = path;
    for (size_t i = 0, n = feeds.FeedCount(p); i < n; ++i) {
      std::shared_ptr<FeedConnection> feed = feeds.WaitForFeed(p, i, std::chrono::milliseconds(0));
      if (!feed || feed->WaitEnded(std::chrono::milliseconds(0))) continue;
      // One block per feed: a snapshot for each new subscription, fresh
      // records for the others on a tick.
      std::vector<uint8_t> block;
      {
        std::lock_guard<std::mutex> lock(mu_);
        std::set<int>& seen = snapshotted_[feed.get()];
        std::set<int> live;
        for (const auto& [id, keys] : feed->Subscriptions()) {
          live.insert(id);
          const Security* s = Find(keys.first, keys.second);
          if (!s) continue;
          const bool isNew = seen.count(id) == 0;
          if (!isNew && !tick) continue;
          std::vector<uint8_t> records;
          if (p == kQuotesFeedPath) {
            records = QuoteRecord(id, *s);
          } else if (p == kOrdersFeedPath) {
            records = BookRecord(id, *s);
          } else if (isNew ? !s->recent.empty() : s->fresh > 0) {
            records = TradesRecord(id, *s, isNew ? s->recent.size() : s->fresh);
          }
          block.insert(block.end(), records.begin(), records.end());
        }
        seen = std::move(live);
      }
      if (!block.empty()) feed->Push(block);
    }
  }
}

// The long form: every value, then the step-price factor.
std::vector<uint8_t> DemoMarket::QuoteRecord(int id, const Security& s) const {
  auto price = [&s](int64_t units) { return Number::Text(s.Text(units)); };
  LongQuoteRecord q;
  q.id = id;
  q.open = price(s.open);
  q.high = price(s.high);
  q.low = price(s.low);
  q.close = price(s.close);
  q.datetime = LocalTime(s.updated);
  q.last = price(s.last);
  q.size = s.lastSize;
  q.volume = s.volume;
  q.bid = price(s.bids[0].units);
  q.ask = price(s.asks[0].units);
  q.bidSize = s.bids[0].volume;
  q.askSize = s.asks[0].volume;
  q.openInt = s.openInt;
  q.volat = s.future ? 23.5 : 0;  // the rest not interpreted: zeros
  q.date20 = q.date22 = LocalTime(s.updated);
  q.theorPrice = price(s.future ? s.price : 0);
  // Margins: a tenth of the contract's value for futures.
  q.goBuy = q.goSell = q.goBase = q.goBaseBacked = price(s.future ? s.Round(s.price * 0.1) : 0);
  q.lowLimit = price(s.Round(s.close * 0.8));
  q.highLimit = price(s.Round(s.close * 1.2));
  q.int31 = 0;
  q.stepPriceFactor = 1.0;
  NibbleWriter w;
  WriteQuote(w, q);
  return w.bytes();
}

// Bids and asks, each best first; the client sorts them itself.
std::vector<uint8_t> DemoMarket::BookRecord(int id, const Security& s) const {
  std::vector<BookRow> rows;
  for (int side : {1, 2}) {
    for (const Security::Level& level : side == 1 ? s.bids : s.asks)
      rows.push_back({side, Number::Text(s.Text(level.units)), level.volume});
  }
  NibbleWriter w;
  WriteBook(w, id, rows);
  return w.bytes();
}

// The newest `count` trades, newest first as the wire has them.
std::vector<uint8_t> DemoMarket::TradesRecord(int id, const Security& s, size_t count) const {
  std::vector<TradeRow> rows;
  count = std::min(count, s.recent.size());
  for (size_t k = 0; k < count; ++k) {
    const Security::Trade& t = s.recent[s.recent.size() - 1 - k];
    const int64_t value = t.units * static_cast<int64_t>(t.volume) * s.lot;
    rows.push_back({LocalTime(t.time), Number::Text(s.Text(t.units)), t.volume, t.no, Number::Text(s.Text(value)),
                    t.action});
  }
  NibbleWriter w;
  WriteTrades(w, id, rows);
  return w.bytes();
}

// ---- the demo account ----

struct DemoMarket::Account {
  struct Order {
    int64_t id = 0;
    int64_t orderNo = 0;
    int action = 1;  // 1 buy, 2 sell
    int64_t units = 0;
    int lots = 0;
    int filled = 0;
    time_t placed = 0;
  };
  struct Position {
    int64_t lots = 0;  // negative: short
    int64_t avgUnits = 0;
  };
  // One trading portfolio of the account, trading one security.
  struct Book {
    std::string name;
    std::string exchange;
    std::string symbol;
    double cash = 0;
    std::vector<Order> orders;
    Position position;

    // One of the book's orders as its portfolio shows it, in `state`.
    OrderRecord Record(const Order& order, int decimals, int state) const {
      OrderRecord o;
      o.text1 = exchange;
      o.symbol = symbol;
      o.id = order.id;
      o.action = order.action;
      o.type = 2;
      o.state = state;
      o.price = Number::Text(UnitsText(order.units, decimals));
      o.amount = order.lots;
      o.filled = order.filled;
      o.time = LocalTime(order.placed);
      o.orderNo = order.orderNo;
      o.validity = 1;
      o.cookie = 0;
      o.flagValue = 0;
      o.orderNoText = std::to_string(order.orderNo);
      return o;
    }
  };

  std::vector<Book> books;
  int64_t nextId = 7000000;
  int64_t nextOrderNo = 3100000000;
  int64_t nextTradeNo = 8800000;
  uint64_t moves = 0;
};

namespace {

// The demo account moves every this many ticks.
constexpr uint64_t kAccountTicks = 2;

}  // namespace

void DemoMarket::SeedAccount() {
  account_ = std::make_unique<Account>();
  const std::vector<std::string> featured = FeaturedSymbols();  // two shares and the index future
  struct Seed {
    const char* name;
    const char* exchange;
    std::string symbol;
    double cash;
  } seeds[] = {{"D-1001", "EQ", "ALMZ", 1000000},
               {"D-2001", "FORTS", featured.size() > 2 ? featured[2] : featured.back(), 500000},
               {"D-3001", "FX", "USD_TOM", 250000}};
  std::vector<int> decimals;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Seed& seed : seeds) {
      const Security* s = Find(seed.exchange, seed.symbol);
      if (!s) continue;
      Account::Book book;
      book.name = seed.name;
      book.exchange = seed.exchange;
      book.symbol = seed.symbol;
      book.cash = seed.cash;
      // A buy below the market and a sell above it, each of a few lots.
      for (int action : {1, 2}) {
        Account::Order o;
        o.id = ++account_->nextId;
        o.orderNo = ++account_->nextOrderNo;
        o.action = action;
        o.units = action == 1 ? s->price - 2 * s->step : s->price + 2 * s->step;
        o.lots = 5 + action;
        o.placed = time(nullptr);
        book.orders.push_back(o);
      }
      account_->books.push_back(book);
      decimals.push_back(s->decimals);
    }
  }
  // What snapshots and new streams see before the first move.
  for (size_t i = 0; i < account_->books.size(); ++i) {
    const Account::Book& book = account_->books[i];
    PortfolioBook state;
    MoneyRecord m;
    m.leverage = 1;
    m.cash = book.cash;
    m.comission = 0;
    m.saldo = book.cash;
    state.money = m;
    for (const Account::Order& order : book.orders) state.orders.push_back(book.Record(order, decimals[i], 2));  // open
    server_->portfolio().SetBook(book.name, std::move(state));
  }
}

void DemoMarket::MoveAccount() {
  Account& a = *account_;
  if (a.books.empty() || ++a.moves % kAccountTicks != 0) return;
  Account::Book& book = a.books[(a.moves / kAccountTicks) % a.books.size()];
  PortfolioService& service = server_->portfolio();

  // What the market says now, and which order fills how much.
  int64_t marketUnits = 0, step = 1;
  int decimals = 2, lot = 1;
  int fill = 1;
  size_t which = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Security* s = Find(book.exchange, book.symbol);
    if (!s) return;
    marketUnits = s->price;
    step = s->step;
    decimals = s->decimals;
    lot = s->lot;
    which = std::uniform_int_distribution<size_t>(0, book.orders.size() - 1)(random_);
    fill = std::uniform_int_distribution<int>(1, 3)(random_);
  }
  auto text = [decimals](int64_t units) { return Number::Text(UnitsText(units, decimals)); };
  const time_t now = time(nullptr);

  Account::Order& order = book.orders[which];
  fill = std::min(fill, order.lots - order.filled);
  order.filled += fill;
  const bool done = order.filled == order.lots;

  service.UpsertOrder(book.name, book.Record(order, decimals, done ? 5 : 6));  // filled, or partly filled

  OwnTradeRecord t;
  t.text1 = book.exchange;
  t.symbol = book.symbol;
  t.side = order.action;
  t.price = text(order.units);
  t.amount = fill;
  t.time = LocalTime(now);
  t.orderNo = order.orderNo;
  t.tradeNo = ++a.nextTradeNo;
  t.orderNoText = std::to_string(order.orderNo);
  t.tradeNoText = std::to_string(t.tradeNo);
  service.AddTrade(book.name, t);

  // The position and its average price; a position that comes back to
  // flat (or turns over) closes what it held.
  Account::Position& p = book.position;
  const int64_t signedFill = order.action == 1 ? fill : -fill;
  const int64_t before = p.lots;
  if (before == 0 || (before > 0) == (signedFill > 0)) {
    p.avgUnits = (p.avgUnits * std::llabs(before) + order.units * fill) / (std::llabs(before) + fill);
    p.lots = before + signedFill;
  } else {
    const int64_t closed = std::min<int64_t>(std::llabs(before), fill);
    ClosePosRecord c;
    c.text1 = book.exchange;
    c.symbol = book.symbol;
    c.amount = closed;
    c.priceBuy = text(before > 0 ? p.avgUnits : order.units);
    c.priceSell = text(before > 0 ? order.units : p.avgUnits);
    c.postime = LocalTime(now);
    c.orderOpen = order.orderNo - 1;
    c.orderClose = order.orderNo;
    c.orderOpenText = std::to_string(c.orderOpen);
    c.orderCloseText = std::to_string(c.orderClose);
    service.AddClosePos(book.name, c);
    p.lots = before + signedFill;
    if ((before > 0) != (p.lots > 0) && p.lots != 0) p.avgUnits = order.units;
  }
  PositionRecord pos;
  pos.text1 = book.exchange;
  pos.symbol = book.symbol;
  pos.amount = p.lots * lot;
  pos.planned = p.lots * lot;
  pos.avprice = text(p.avgUnits);
  pos.time = LocalTime(now);
  service.SetPosition(book.name, pos);

  const double value = static_cast<double>(order.units) * fill * lot / std::pow(10.0, decimals);
  book.cash += order.action == 1 ? -value : value;
  MoneyRecord m;
  m.leverage = 1;
  m.cash = book.cash;
  m.comission = 0;
  m.saldo = book.cash + static_cast<double>(p.lots * lot * marketUnits) / std::pow(10.0, decimals);
  m.field5 = 0;
  m.initialMargin = std::fabs(static_cast<double>(p.lots * lot * marketUnits)) / std::pow(10.0, decimals) * 0.1;
  service.SetMoney(book.name, m);

  // A filled order gives way to a new one on the same side, near the
  // market.
  if (done) {
    order.id = ++a.nextId;
    order.orderNo = ++a.nextOrderNo;
    order.units = order.action == 1 ? marketUnits - step : marketUnits + step;
    order.filled = 0;
    order.placed = now;
    service.UpsertOrder(book.name, book.Record(order, decimals, 2));  // open
  }
}

// The trade history: one trade a minute over the last kPastMinutes, a walk
// that ends where the day starts, so that bars and past trades have
// something to show at once. Under mu_, before the first tick.
void DemoMarket::SeedHistory(time_t now) {
  std::uniform_int_distribution<int> move(-2, 2), lots(1, 20), side(1, 2), second(0, 59);
  for (Security& s : securities_) {
    std::vector<int64_t> prices(kPastMinutes);
    int64_t price = s.start;
    for (size_t k = kPastMinutes; k-- > 0;) {
      prices[k] = price;
      price = std::max(price + move(random_) * s.step, 2 * s.step);
    }
    const time_t first = now - now % 60 - static_cast<time_t>(kPastMinutes) * 60;
    for (size_t k = 0; k < kPastMinutes; ++k) {
      const time_t when = std::min(now - 1, first + static_cast<time_t>(k) * 60 + second(random_));
      const int action = side(random_);
      RecordTrade(s, when, prices[k], lots(random_), ++nextTradeNo_, action);
    }
  }
}

// Hands one trade to the server's history: the tick history and the bars
// built from it show exactly what the feeds sent.
void DemoMarket::RecordTrade(const Security& s, time_t time, int64_t units, double volume, int64_t number, int action) {
  HistoryService::Trade h;
  h.time = LocalTime(time);
  // units / 10^decimals: the division gives the double nearest the
  // decimal price, as the record writers' text does.
  const double scale = std::pow(10.0, s.decimals);
  h.price = static_cast<double>(units) / scale;
  h.volume = volume;
  h.tradeNo = number;
  h.value = static_cast<double>(units * static_cast<int64_t>(volume) * s.lot) / scale;
  h.action = action;
  server_->history().AddTrades(s.exchange, s.symbol, {h});
}

}  // namespace testing_support
