/*
 * Serves every portfolio endpoint from books_, a book per portfolio name. Each change takes
 * pushMu_, then mu_ just long enough to store it, then encodes the record and pushes it to that
 * name's streams. Because pushMu_ is held from the store to the last write, streams see changes in
 * the order they were stored. HandleStream holds pushMu_ while it sends the header and state and
 * lists the stream, so no change falls between the state and the stream's first push. One-shot
 * answers build an uncompressed payload, and WriteAnswer applies the fault and compresses it.
 */
#include "testing/market/trading_server_portfolio.h"

#include <string_view>

#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"

namespace testing_support {
namespace {

// The first item with the name wins; nullopt tells a missing item apart from an empty value.
std::optional<std::string> QueryValue(std::string_view query, const std::string& name) {
  for (auto& [key, value] : QueryPairs(query))
    if (key == name) return value;
  return std::nullopt;
}

// The portfolio's state as a new stream gets it.
std::vector<uint8_t> StateRecords(const PortfolioBook& book) {
  // Holds money only when set, then orders and positions; trades and closed positions are not part
  // of a new stream's state.
  NibbleWriter w;
  if (book.money) WriteMoney(w, *book.money);
  for (const OrderRecord& o : book.orders) WriteStreamOrder(w, o);
  for (const PositionRecord& p : book.positions) WritePosition(w, p);
  return w.bytes();
}

}  // namespace

bool IsActiveOrderState(int64_t state) { return state == 0 || state == 1 || state == 2 || state == 6; }

PortfolioService::PortfolioService(LoopbackServer& server) {
  for (const char* path : {kPortfolioStreamPath, kPortfolioStreamTmPath})
    server.Handle(path,
                  [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleStream(request, conn); });
  for (const char* path : {kMyOrdersPath, kMyTradesPath, kMyClosePosPath, kRealPosPath})
    server.Handle(path,
                  [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleSnapshot(request, conn); });
  server.Handle(kPortfolioMassPath,
                [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleMass(request, conn); });
}

// ---- the account state ----

void PortfolioService::SetBook(const std::string& portfolio, PortfolioBook book) {
  std::lock_guard<std::mutex> lock(mu_);
  books_[portfolio] = std::move(book);
}

// Returns a copy; an unknown name gives an empty book without adding one to books_.
PortfolioBook PortfolioService::Book(const std::string& portfolio) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = books_.find(portfolio);
  return it == books_.end() ? PortfolioBook{} : it->second;
}

void PortfolioService::SetMoney(const std::string& portfolio, const MoneyRecord& money) {
  // Lock order is pushMu_ then mu_; mu_ is released before the push, so stream writes never hold
  // it.
  std::lock_guard<std::mutex> push(pushMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    books_[portfolio].money = money;
  }
  NibbleWriter w;
  WriteMoney(w, money);
  PushLocked(portfolio, w.bytes());
}

void PortfolioService::UpsertOrder(const std::string& portfolio, const OrderRecord& order) {
  std::lock_guard<std::mutex> push(pushMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& orders = books_[portfolio].orders;
    bool found = false;
    // The loop does not stop at the first match: every stored order with this id is replaced.
    for (OrderRecord& o : orders)
      if (o.id == order.id) {
        o = order;
        found = true;
      }
    if (!found) orders.push_back(order);
  }
  NibbleWriter w;
  WriteStreamOrder(w, order);
  PushLocked(portfolio, w.bytes());
}

void PortfolioService::AddTrade(const std::string& portfolio, const OwnTradeRecord& trade) {
  std::lock_guard<std::mutex> push(pushMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Trades are only appended, so adding the same trade twice stores it twice.
    books_[portfolio].trades.push_back(trade);
  }
  NibbleWriter w;
  WriteStreamTrade(w, trade);
  PushLocked(portfolio, w.bytes());
}

void PortfolioService::SetPosition(const std::string& portfolio, const PositionRecord& position) {
  std::lock_guard<std::mutex> push(pushMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& positions = books_[portfolio].positions;
    bool found = false;
    for (PositionRecord& p : positions)
      if (p.symbol == position.symbol) {
        p = position;
        found = true;
      }
    if (!found) positions.push_back(position);
  }
  NibbleWriter w;
  WritePosition(w, position);
  PushLocked(portfolio, w.bytes());
}

void PortfolioService::AddClosePos(const std::string& portfolio, const ClosePosRecord& closePos) {
  std::lock_guard<std::mutex> push(pushMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    books_[portfolio].closePositions.push_back(closePos);
  }
  NibbleWriter w;
  WriteStreamClosePos(w, closePos);
  PushLocked(portfolio, w.bytes());
}

// ---- streams ----

void PortfolioService::SendStateOnOpen(bool send) {
  std::lock_guard<std::mutex> lock(mu_);
  stateOnOpen_ = send;
}

void PortfolioService::HandleStream(const LoopbackRequest& request, LoopbackConnection& conn) {
  // A stream request without a portfolio item is listed under the empty name.
  const std::string portfolio = QueryValue(request.query, "portfolio").value_or("");
  auto stream = std::make_shared<FeedConnection>(conn.shared_from_this(), request);
  {
    // The header and the state go out before anyone else may write to the
    // stream: it is listed only then.
    std::lock_guard<std::mutex> push(pushMu_);
    std::vector<uint8_t> state;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // With the state turned off, or no book for the name, the state stays empty and the stream
      // gets only its header.
      if (stateOnOpen_) {
        auto it = books_.find(portfolio);
        if (it != books_.end()) state = StateRecords(it->second);
      }
    }
    stream->SendHeader();
    // An empty state is not pushed, so no empty block follows the header.
    if (!state.empty()) stream->Push(state);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Listed only now, while pushMu_ is still held: a change waiting on pushMu_ finds this
      // stream and reaches it after the state.
      streams_.emplace_back(portfolio, stream);
    }
    streamsChanged_.notify_all();
  }
  // Served outside both locks, so changes and other streams go on meanwhile.
  stream->Serve(nullptr);
}

std::shared_ptr<FeedConnection> PortfolioService::WaitForStream(const std::string& portfolio, size_t index,
                                                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::shared_ptr<FeedConnection> found;
  // The predicate counts this name's streams in opening order, so index 1 means the second one;
  // since nothing is removed from streams_, indexes stay stable. found stays null when the timeout
  // passes.
  streamsChanged_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (auto& [name, stream] : streams_)
      if (name == portfolio && seen++ == index) found = stream;
    return found != nullptr;
  });
  return found;
}

size_t PortfolioService::StreamCount(const std::string& portfolio) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (auto& [name, stream] : streams_) n += name == portfolio;
  return n;
}

std::vector<std::shared_ptr<FeedConnection>> PortfolioService::Streams() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<FeedConnection>> out;
  for (auto& [name, stream] : streams_) out.push_back(stream);
  return out;
}

size_t PortfolioService::Push(const std::string& portfolio, const std::vector<uint8_t>& records) {
  std::lock_guard<std::mutex> push(pushMu_);
  return PushLocked(portfolio, records);
}

// Targets are collected under mu_ and pushed to outside it; the result sums what each stream's
// Push returns.
size_t PortfolioService::PushLocked(const std::string& portfolio, const std::vector<uint8_t>& records) {
  std::vector<std::shared_ptr<FeedConnection>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, stream] : streams_)
      if (name == portfolio) targets.push_back(stream);
  }
  size_t n = 0;
  for (auto& stream : targets) n += stream->Push(records);
  return n;
}

void PortfolioService::CloseStreams(const std::string& portfolio) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, stream] : streams_)
    if (name == portfolio) stream->Close();
}

void PortfolioService::ResetStreams(const std::string& portfolio) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, stream] : streams_)
    if (name == portfolio) stream->Break();
}

// ---- one-shot answers ----

void PortfolioService::SetFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = fault;
}

void PortfolioService::SetBlockSize(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  blockSize_ = bytes;
}

std::vector<std::string> PortfolioService::LastMassNames() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastMassNames_;
}

bool PortfolioService::SnapshotPayload(const std::string& path, const std::string& portfolio,
                                       std::vector<uint8_t>* payload) {
  // The book is copied under the lock, so encoding runs without it; an unknown name encodes an
  // empty book.
  const PortfolioBook book = Book(portfolio);
  NibbleWriter w;
  if (path == kMyOrdersPath)
    WriteSnapshotOrders(w, book.orders);
  else if (path == kMyTradesPath)
    WriteSnapshotTrades(w, book.trades);
  else if (path == kMyClosePosPath)
    WriteSnapshotClosePositions(w, book.closePositions);
  else if (path == kRealPosPath)
    WriteSnapshotRealPositions(w, book.realPositions);
  else
    return false;
  *payload = w.bytes();
  return true;
}

std::vector<uint8_t> PortfolioService::MassPayload(const std::string& query) {
  bool activeOnly = false;
  std::vector<std::string> names;
  for (auto& [key, value] : QueryPairs(query)) {
    // The last o_mode item wins, and only the value "1" limits orders to active ones.
    if (key == "o_mode") activeOnly = value == "1";
    // Repeated names are kept, so a name given twice gets its sections twice in the loop below.
    if (key == "portfolio[]") names.push_back(value);
  }
  Fault fault;
  std::map<std::string, PortfolioBook> books;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastMassNames_ = names;
    fault = fault_;
    for (const std::string& name : names) {
      auto it = books_.find(name);
      books[name] = it == books_.end() ? PortfolioBook{} : it->second;
    }
  }
  NibbleWriter w;
  // Written only when at least one name was given, ahead of every requested section.
  if (fault == Fault::kOtherSectionFirst && !names.empty()) WriteMassOtherSection(w, names.front(), 5, 3);
  for (const std::string& name : names) {
    const PortfolioBook& book = books[name];
    std::vector<OrderRecord> orders;
    for (const OrderRecord& o : book.orders)
      if (!activeOnly || IsActiveOrderState(o.state)) orders.push_back(o);
    WriteMassOrders(w, name, orders);
    WriteMassTrades(w, name, book.trades);
    WriteMassClosePositions(w, name, book.closePositions);
  }
  return w.bytes();
}

void PortfolioService::WriteAnswer(LoopbackConnection& conn, std::vector<uint8_t> payload, bool mass) {
  Fault fault;
  size_t blockSize;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault = fault_;
    blockSize = blockSize_;
  }
  // One fault at a time: 500 comes before any payload work, and kOtherSectionFirst has no effect
  // here (it acts in MassPayload), so a snapshot answers normally under it.
  if (fault == Fault::kErrorStatus) {
    conn.Write(HttpResponse(500, "Internal Server Error", ""));
    return;
  }
  if (fault == Fault::kGarbage) payload = mass ? PortfolioMassGarbage() : PortfolioGarbage();
  // The empty check keeps pop_back off an empty payload, e.g. a mass query that named no
  // portfolio.
  if (fault == Fault::kCloseBeforeEnd && !payload.empty()) payload.pop_back();  // the last end mark: one byte
  const std::vector<uint8_t> body = ZbinEncoder::Compress(payload, blockSize);
  conn.Write(HttpResponse(200, "OK", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                          {{"Content-Type", "application/octet-stream"}}, false));
}

void PortfolioService::HandleSnapshot(const LoopbackRequest& request, LoopbackConnection& conn) {
  // Unlike the stream, a snapshot without a portfolio item, or on an unknown path, is refused with
  // 400.
  const std::optional<std::string> portfolio = QueryValue(request.query, "portfolio");
  std::vector<uint8_t> payload;
  if (!portfolio || !SnapshotPayload(request.path, *portfolio, &payload)) {
    conn.Write(HttpResponse(400, "Bad Request", ""));
    return;
  }
  WriteAnswer(conn, std::move(payload), false);
}

void PortfolioService::HandleMass(const LoopbackRequest& request, LoopbackConnection& conn) {
  // Any query is answered; one without portfolio[] items gives an answer with no sections.
  WriteAnswer(conn, MassPayload(request.query), true);
}

}  // namespace testing_support
