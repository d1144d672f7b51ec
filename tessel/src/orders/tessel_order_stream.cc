// The order-entry stream and the instance operations that route orders to it.
//
// Shape. JStreamingOrdersRequestImpl is the stream: the queue of orders, the
// sending thread, the state of the current connection and the reports still
// to make. Each connection is a JStreamingRequest<Http or Https> of its own
// with a new JActionParser, whose results pass through the connection's
// JOrderAnswerRelay to the stream; the stream keeps the connection (it is not
// auto-release) and gives it back to the manager (DeleteLater) when it ends,
// reaches the keep-alive limit or goes unanswered.
//
// Every order moves once, under the stream's lock, along
//   queue_ -> inFlight_ (sent on the current connection) -> its answer
//                                                         or reports_
// and whoever takes it out of inFlight_ or reports_ owns its one result.
//
// Lock. lock_ guards everything below it. Taken under the connection
// manager's lock (Close runs there) and so never held while calling into
// the manager, a connection or a listener.
//
// Lifetime. The stream is shared: by itself until Release, by its sending
// thread, and by each of its connections until the manager deletes it, so
// that a worker still inside a connection's parser never finds the stream
// gone. After Release it never touches the manager again.
#include "tessel_order_stream.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "log.h"
#include "platform/socket.h"
#include "tessel_action_parser.h"
#include "tessel_connection_manager.h"
#include "tessel_instance.h"
#include "tessel_order_urls.h"
#include "tessel_request_framework.h"

namespace tessel {

namespace {

constexpr const char* kSourceFile = "tessel_orders_streaming";
constexpr u32 kSocketErrorLine = 155;
// The sending thread looks at its state at least this often.
constexpr i32 kIdleWaitMs = 200;

constexpr const char* kPlaceAction = "place-order";
constexpr const char* kMoveAction = "move-order";
constexpr const char* kCancelAction = "cancel-order";

constexpr const char* kKeepAliveHeader = "Connection: Keep-Alive\r\n";

constexpr const char* kClosedBeforeAnswer = "Connection closed before answer";
constexpr const char* kNoAnswer = "No answer from order server";
constexpr const char* kDisconnectedBeforeAnswer = "Session disconnected before answer";
constexpr const char* kNotSent = "Order not sent: session disconnected";
constexpr const char* kBadRequest = "Order not sent: bad request";
constexpr const char* kNoConnection = "Order not sent: no connection";

// One order of the stream, from its queueing to its one result.
struct JStreamOrder {
  std::string url;
  const char* action = "";
  u32 extOrderId = 0;
  i64 orderNo = 0;
  TesselOrderActionResultListener* listener = nullptr;
};

// A report the sending thread (or Release) makes with no lock held: an
// order's failed result, or a socket failure of a connection.
struct JStreamReport {
  bool failedOrder = true;
  JStreamOrder order;
  std::string text;
  i32 code = 0;
  TesselOrderActionResultListener* listener = nullptr;  // socket failures
};

// Moves every order to `reports` as failed with `text`; `orders` is left
// empty.
void FailOrders(std::deque<JStreamOrder>& orders, const std::string& text, std::deque<JStreamReport>& reports) {
  for (JStreamOrder& order : orders) {
    JStreamReport report;
    report.order = std::move(order);
    report.text = text;
    reports.push_back(std::move(report));
  }
  orders.clear();
}

std::atomic<int> g_liveStreams{0};

unsigned long long Id(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

class JStreamingOrdersRequestImpl;

// What the stream needs of a connection besides its JHttpRequest side.
class JOrderLinkChannel {
 public:
  virtual JHttpRequest& http() = 0;
  // The next order's url (sending thread only); BuildRequest formats it.
  virtual void SetOrderUrl(const std::string& url) = 0;

 protected:
  ~JOrderLinkChannel() = default;
};

// The parser's listener on one connection: hands each result to the stream,
// with what the answer's header said of the connection.
class JOrderAnswerRelay final : public TesselOrderActionResultListener {
 public:
  JOrderAnswerRelay(JStreamingOrdersRequestImpl* stream, u64 link) : stream_(stream), link_(link) {}
  void SetParser(const TesselParser* parser) { parser_ = parser; }

  void OnActionResult(u64 reserved, const std::string& portfolio, const std::string& exchange,
                      const std::string& security, i64 orderNo, const std::string& message, const std::string& action,
                      u32 extOrderId, u64 tag) override;
  void OnError(u64 extOrderId, u64 tag, const std::string& text, i32 code) override;

 private:
  JStreamingOrdersRequestImpl* const stream_;
  const u64 link_;
  const TesselParser* parser_ = nullptr;
};

class JStreamingOrdersRequestImpl final : public JStreamingOrdersRequest {
 public:
  // A started stream (its sending thread running, no connection yet), or
  // null.
  static JStreamingOrdersRequestImpl* Create(JConnectionManager* manager, const sockaddr_in& server, bool tls,
                                             u32 answerLimitMs,
                                             const std::atomic<TesselOrderActionResultListener*>* listener);

  JStreamingOrdersRequestImpl(JConnectionManager* manager, const sockaddr_in& server, bool tls, u32 answerLimitMs,
                              const std::atomic<TesselOrderActionResultListener*>* listener)
      : manager_(manager),
        server_(server),
        tls_(tls),
        answerLimitMs_(answerLimitMs),
        listenerSource_(listener),
        address_(platform::DottedAddress(server) + ":" + std::to_string(platform::HostPort(server))) {
    g_liveStreams.fetch_add(1);
  }
  ~JStreamingOrdersRequestImpl() { g_liveStreams.fetch_sub(1); }
  JStreamingOrdersRequestImpl(const JStreamingOrdersRequestImpl&) = delete;
  JStreamingOrdersRequestImpl& operator=(const JStreamingOrdersRequestImpl&) = delete;

  bool PlaceOrder(const std::string& portfolio, const std::string& exchange, const std::string& security, u32 action,
                  u32 type, u32 validity, u32 condition, f64 price, f64 stopPrice, f64 amount,
                  const std::string& conditionExchange, const std::string& conditionSecurity, f64 conditionPrice,
                  i32 fillMode, u8 marketMaker, u32 extOrderId) override {
    JStreamOrder order;
    order.url =
        MakePlaceOrderUrl(portfolio, exchange, security, action, type, validity, condition, price, stopPrice, amount,
                          conditionExchange, conditionSecurity, conditionPrice, fillMode, marketMaker, extOrderId);
    order.action = kPlaceAction;
    order.extOrderId = extOrderId;
    return Enqueue(std::move(order));
  }
  bool MoveOrder(const std::string& portfolio, i64 orderNo, f64 price, u8 marketMaker) override {
    JStreamOrder order;
    order.url = MakeMoveOrderUrl(portfolio, orderNo, price, 0, marketMaker);
    order.action = kMoveAction;
    order.orderNo = orderNo;
    return Enqueue(std::move(order));
  }
  bool CancelOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                   i32 cancelOrderType, i64 orderNo) override {
    JStreamOrder order;
    order.url = MakeCancelOrderUrl(portfolio, exchange, security, cancelOrderType, orderNo);
    order.action = kCancelAction;
    order.orderNo = orderNo;
    return Enqueue(std::move(order));
  }
  void Release() override;

  // --- the connections' side (any thread, no lock of the stream held) ---
  void OnAnswer(u64 link, i32 keepAliveMax, bool serverCloses, i64 orderNo, const std::string& message,
                const std::string& action, u32 extOrderId);
  void OnAnswerError(u64 link, u64 extOrderId, u64 tag, const std::string& text, i32 code);
  void OnLinkClosed(u64 link);
  void OnLinkSocketError(u64 link, JHttpRequest& channel, i32 code, const std::string& text);
  bool AwaitsAnswer(u64 link);

 private:
  bool Enqueue(JStreamOrder order);
  // The sending thread.
  void Run();
  // A new connection with its parser and relay (not started), or null.
  JOrderLinkChannel* NewChannel(u64 link);
  void Report(const JStreamReport& report);
  // State of the current connection back to "none".
  void ForgetLinkLocked() REQUIRES(lock_);
  bool LimitReachedLocked() const REQUIRES(lock_);
  bool OverdueLocked(double now) const REQUIRES(lock_);
  bool CanSendLocked() const REQUIRES(lock_);
  // The order-streaming listener of the moment, for what belongs to no
  // order; null once stopping (the factory may be gone then).
  TesselOrderActionResultListener* CurrentListenerLocked() const REQUIRES(lock_) {
    return stopping_ ? nullptr : listenerSource_->load();
  }
  void FailInFlightLocked(const std::string& text) REQUIRES(lock_);

  JConnectionManager* const manager_;
  const sockaddr_in server_;
  const bool tls_;
  const u32 answerLimitMs_;
  // The factory's listener. Read while the factory's lock is held (Enqueue)
  // or before Release (CurrentListenerLocked), so never after the factory
  // has gone: it releases the stream before it goes.
  const std::atomic<TesselOrderActionResultListener*>* const listenerSource_;
  const std::string address_;  // "a.b.c.d:port" for the texts
  std::thread thread_;

  platform::Mutex lock_;
  platform::CondVar wake_;
  // Itself, until Release.
  std::shared_ptr<JStreamingOrdersRequestImpl> self_ GUARDED_BY(lock_);
  bool stopping_ GUARDED_BY(lock_) = false;
  std::deque<JStreamOrder> queue_ GUARDED_BY(lock_);
  std::deque<JStreamReport> reports_ GUARDED_BY(lock_);

  // The current connection (null: none) and its number; callbacks of an
  // earlier connection carry another number and change nothing.
  JOrderLinkChannel* channel_ GUARDED_BY(lock_) = nullptr;
  u64 link_ GUARDED_BY(lock_) = 0;
  u64 links_ GUARDED_BY(lock_) = 0;
  std::deque<JStreamOrder> inFlight_ GUARDED_BY(lock_);  // sent, unanswered, in send order
  i32 sent_ GUARDED_BY(lock_) = 0;
  bool firstAnswered_ GUARDED_BY(lock_) = false;
  bool gateLogged_ GUARDED_BY(lock_) = false;
  bool serverCloses_ GUARDED_BY(lock_) = false;
  i32 keepAliveMax_ GUARDED_BY(lock_) = TesselParser::kNoKeepAliveMax;
  bool ended_ GUARDED_BY(lock_) = false;
  double frontSinceMs_ GUARDED_BY(lock_) = 0;
  // Why the orders still on the connection fail when it ends.
  std::string endText_ GUARDED_BY(lock_);
};

// One kept-alive connection of the stream.
template <typename Kind>
class JStreamingRequest final : public JGetRequest<Kind>, public JOrderLinkChannel {
 public:
  JStreamingRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                    std::shared_ptr<JStreamingOrdersRequestImpl> stream, std::unique_ptr<JOrderAnswerRelay> relay,
                    u64 link)
      : JGetRequest<Kind>(manager, parser, server), stream_(std::move(stream)), relay_(std::move(relay)), link_(link) {
    this->extraHeader_ = kKeepAliveHeader;
  }

  JHttpRequest& http() override { return *this; }
  void SetOrderUrl(const std::string& url) override { this->url_ = url; }

  bool Close() override {
    const bool result = JGetRequest<Kind>::Close();
    stream_->OnLinkClosed(link_);
    return result;
  }
  void OnSocketError(i32 code, const std::string& text) override {
    stream_->OnLinkSocketError(link_, *this, code, text);
  }
  bool AwaitsAnswer() override { return stream_->AwaitsAnswer(link_); }
  // The stream keeps its connections and gives them back with DeleteLater.
  bool IsAutoRelease() override { return false; }

 private:
  const std::shared_ptr<JStreamingOrdersRequestImpl> stream_;
  const std::unique_ptr<JOrderAnswerRelay> relay_;  // the parser's listener
  const u64 link_;
};

// --- the relay ---------------------------------------------------------------

void JOrderAnswerRelay::OnActionResult(u64, const std::string&, const std::string&, const std::string&, i64 orderNo,
                                       const std::string& message, const std::string& action, u32 extOrderId, u64) {
  const i32 keepAliveMax = parser_ ? parser_->keepAliveMax() : TesselParser::kNoKeepAliveMax;
  const bool serverCloses = parser_ && parser_->connectionClose();
  stream_->OnAnswer(link_, keepAliveMax, serverCloses, orderNo, message, action, extOrderId);
}

void JOrderAnswerRelay::OnError(u64 extOrderId, u64 tag, const std::string& text, i32 code) {
  stream_->OnAnswerError(link_, extOrderId, tag, text, code);
}

// --- the stream --------------------------------------------------------------

JStreamingOrdersRequestImpl* JStreamingOrdersRequestImpl::Create(
    JConnectionManager* manager, const sockaddr_in& server, bool tls, u32 answerLimitMs,
    const std::atomic<TesselOrderActionResultListener*>* listener) {
  std::shared_ptr<JStreamingOrdersRequestImpl> stream;
  try {
    stream = std::make_shared<JStreamingOrdersRequestImpl>(manager, server, tls, answerLimitMs, listener);
    // The thread holds the stream until it ends.
    stream->thread_ = std::thread([stream] { stream->Run(); });
  } catch (const std::exception& e) {
    LogError("Order stream could not start: %s", e.what());
    return nullptr;
  }
  JStreamingOrdersRequestImpl* raw = stream.get();
  platform::MutexLock guard(raw->lock_);
  raw->self_ = std::move(stream);
  return raw;
}

bool JStreamingOrdersRequestImpl::Enqueue(JStreamOrder order) {
  if (order.url.empty()) {
    LogError("Order stream 0x%llX: %s refused, nothing sent", Id(this), order.action);
    return false;
  }
  order.listener = listenerSource_->load();
  platform::MutexLock guard(lock_);
  if (stopping_) return false;
  queue_.push_back(std::move(order));
  wake_.NotifyAll();
  return true;
}

JOrderLinkChannel* JStreamingOrdersRequestImpl::NewChannel(u64 link) {
  std::shared_ptr<JStreamingOrdersRequestImpl> self;
  {
    platform::MutexLock guard(lock_);
    self = self_;
  }
  if (!self) return nullptr;
  auto relay = std::unique_ptr<JOrderAnswerRelay>(new (std::nothrow) JOrderAnswerRelay(this, link));
  if (!relay) return nullptr;
  JOrderAnswerRelay* relayRaw = relay.get();
  auto* parser = new (std::nothrow) JActionParser(relayRaw);
  if (tls_) {
    auto* channel =
        NewRequest<JStreamingRequest<Https>>(manager_, parser, server_, std::move(self), std::move(relay), link);
    if (channel) relayRaw->SetParser(parser);
    return channel;
  }
  auto* channel =
      NewRequest<JStreamingRequest<Http>>(manager_, parser, server_, std::move(self), std::move(relay), link);
  if (channel) relayRaw->SetParser(parser);
  return channel;
}

void JStreamingOrdersRequestImpl::Report(const JStreamReport& report) {
  if (!report.failedOrder) {
    if (report.listener) report.listener->OnError(0, 0, report.text, report.code);
    return;
  }
  const JStreamOrder& o = report.order;
  LogTrace("Order stream 0x%llX: %s failed: %s", Id(this), o.action, report.text.c_str());
  if (o.listener) o.listener->OnActionResult(0, "", "", "", o.orderNo, report.text, o.action, o.extOrderId, 0);
}

void JStreamingOrdersRequestImpl::ForgetLinkLocked() {
  // Its Close has failed what was on it; nothing may stay behind unheard.
  FailInFlightLocked(endText_.empty() ? kClosedBeforeAnswer : endText_);
  channel_ = nullptr;
  link_ = 0;
  sent_ = 0;
  firstAnswered_ = false;
  gateLogged_ = false;
  serverCloses_ = false;
  keepAliveMax_ = TesselParser::kNoKeepAliveMax;
  ended_ = false;
  frontSinceMs_ = 0;
  endText_.clear();
}

bool JStreamingOrdersRequestImpl::LimitReachedLocked() const {
  // The keep-alive maximum of the first answer: the connection carries at
  // most max - 1 orders (0: no limit).
  return firstAnswered_ && keepAliveMax_ != 0 && static_cast<i64>(sent_) >= static_cast<i64>(keepAliveMax_) - 1;
}

bool JStreamingOrdersRequestImpl::OverdueLocked(double now) const {
  return !inFlight_.empty() && now - frontSinceMs_ >= static_cast<double>(answerLimitMs_);
}

bool JStreamingOrdersRequestImpl::CanSendLocked() const {
  if (!channel_) return true;
  if (ended_ || serverCloses_ || LimitReachedLocked()) return false;
  // The second order on a connection waits for the first answer.
  return sent_ == 0 || firstAnswered_;
}

void JStreamingOrdersRequestImpl::FailInFlightLocked(const std::string& text) { FailOrders(inFlight_, text, reports_); }

void JStreamingOrdersRequestImpl::Run() {
  LogVerbose("Backsend thread started");
  platform::MutexLock guard(lock_);
  while (!stopping_) {
    // Reports first, one at a time, with no lock held: a listener may queue
    // orders or release the stream.
    if (!reports_.empty()) {
      JStreamReport report = std::move(reports_.front());
      reports_.pop_front();
      guard.Unlock();
      Report(report);
      guard.Lock();
      continue;
    }
    const double now = sys::GetTickMs();
    if (channel_) {
      const bool overdue = !ended_ && OverdueLocked(now);
      const bool drained = (serverCloses_ || LimitReachedLocked()) && inFlight_.empty();
      if (ended_ || overdue || drained) {
        if (overdue) {
          LogError("Order stream 0x%llX: no answer for %u ms", Id(this), answerLimitMs_);
          endText_ = std::string(kNoAnswer) + " (" + address_ + ")";
        } else if (drained && !ended_ && LimitReachedLocked()) {
          LogVerbose("Keep-alive limit reached: %d-%d", sent_, keepAliveMax_);
        }
        // Given back; its Close fails what is still on it. The number
        // stays until then, so that the Close is recognised.
        JHttpRequest& old = channel_->http();
        guard.Unlock();
        manager_->DeleteLater(&old);
        guard.Lock();
        // The manager may delete it from now on: forgotten at once.
        ForgetLinkLocked();
        continue;
      }
    }
    if (queue_.empty() || !CanSendLocked()) {
      if (channel_ && sent_ == 1 && !firstAnswered_ && !gateLogged_ && !queue_.empty()) {
        gateLogged_ = true;
        LogVerbose("Order stream 0x%llX waits for the first answer", Id(this));
      }
      double waitMs = kIdleWaitMs;
      if (!inFlight_.empty()) waitMs = std::min(waitMs, frontSinceMs_ + answerLimitMs_ - now);
      wake_.WaitFor(lock_, std::chrono::milliseconds(static_cast<i64>(std::max(waitMs, 0.0)) + 1));
      continue;
    }

    // The front order goes, on the current connection or a new one.
    const std::string url = queue_.front().url;
    JOrderLinkChannel* channel = channel_;
    const bool fresh = channel == nullptr;
    const u64 link = fresh ? ++links_ : link_;
    guard.Unlock();
    LogVerbose("Request dequeued: %s", url.c_str());
    std::string cookie;
    manager_->GetCookie(cookie);
    // The text's own check would report through the parser, as if an answer
    // had failed: an order that cannot go into a request line fails here.
    const bool safe = IsRequestLineSafe(url) && IsRequestLineSafe(cookie);
    if (fresh && safe) channel = NewChannel(link);
    guard.Lock();
    if (stopping_) {
      // Release waits for this thread: the new connection goes back now.
      if (fresh && channel) {
        guard.Unlock();
        manager_->DeleteLater(&channel->http());
        guard.Lock();
      }
      break;
    }
    if (!fresh && (channel_ != channel || !CanSendLocked())) continue;  // changed meanwhile
    JStreamOrder order = std::move(queue_.front());
    queue_.pop_front();
    if (!safe || !channel) {
      JStreamReport report;
      report.order = std::move(order);
      report.text = safe ? kNoConnection : kBadRequest;
      reports_.push_back(std::move(report));
      continue;
    }
    if (fresh) {
      ForgetLinkLocked();
      channel_ = channel;
      link_ = link;
      endText_ = std::string(kClosedBeforeAnswer) + " (" + address_ + ")";
    }
    if (inFlight_.empty()) frontSinceMs_ = now;
    inFlight_.push_back(std::move(order));
    ++sent_;
    guard.Unlock();
    // A failure is reported (and the connection closed, which fails the
    // order) inside these calls.
    channel->SetOrderUrl(url);
    LogVerbose("DoRequest 0x%llX: %s", Id(&channel->http()), url.c_str());
    if (fresh)
      manager_->StartRequest(&channel->http(), true);
    else if (channel->http().BuildRequest())
      channel->http().SendOrQueue();
    guard.Lock();
  }
}

void JStreamingOrdersRequestImpl::Release() {
  const bool ownThread = thread_.get_id() == std::this_thread::get_id();
  std::shared_ptr<JStreamingOrdersRequestImpl> keep;  // frees the stream at the end, unless others hold it
  {
    platform::MutexLock guard(lock_);
    if (stopping_) return;
    stopping_ = true;
    keep = std::move(self_);
    wake_.NotifyAll();
  }
  // From here the sending thread starts nothing; once it is gone (or, on
  // that very thread, back in its loop) it touches nothing but the stream.
  if (ownThread)
    thread_.detach();
  else if (thread_.joinable())
    thread_.join();
  JOrderLinkChannel* channel;
  {
    platform::MutexLock guard(lock_);
    channel = channel_;
    endText_ = kDisconnectedBeforeAnswer;
  }
  if (channel) manager_->DeleteLater(&channel->http());
  std::deque<JStreamReport> reports;
  {
    platform::MutexLock guard(lock_);
    FailInFlightLocked(kDisconnectedBeforeAnswer);
    ForgetLinkLocked();
    reports.swap(reports_);
    FailOrders(queue_, kNotSent, reports);
  }
  for (const JStreamReport& report : reports)
    if (report.failedOrder) Report(report);
}

void JStreamingOrdersRequestImpl::OnAnswer(u64 link, i32 keepAliveMax, bool serverCloses, i64 orderNo,
                                           const std::string& message, const std::string& action, u32 extOrderId) {
  TesselOrderActionResultListener* listener;
  {
    platform::MutexLock guard(lock_);
    // A connection that has ended (or been replaced) has failed its orders
    // already: what it still parses is heard by nobody.
    if (link != link_ || ended_) {
      LogWarn("Order stream 0x%llX: %s answer after the connection ended, dropped", Id(this), action.c_str());
      return;
    }
    if (!firstAnswered_) {
      firstAnswered_ = true;
      keepAliveMax_ = keepAliveMax;
      LogVerbose("Post: ParseComplete");
    }
    if (serverCloses) serverCloses_ = true;
    if (!inFlight_.empty()) {
      // Answers come in the order the requests went.
      listener = inFlight_.front().listener;
      inFlight_.pop_front();
      frontSinceMs_ = sys::GetTickMs();
    } else {
      // Nothing waits for it: it goes where the connection's failures go.
      listener = CurrentListenerLocked();
    }
    wake_.NotifyAll();
  }
  if (listener) listener->OnActionResult(0, "", "", "", orderNo, message, action, extOrderId, 0);
}

void JStreamingOrdersRequestImpl::OnAnswerError(u64 link, u64 extOrderId, u64 tag, const std::string& text, i32 code) {
  JStreamReport report;
  TesselOrderActionResultListener* listener = nullptr;
  {
    platform::MutexLock guard(lock_);
    if (link != link_ || ended_) {
      LogWarn("Order stream 0x%llX: answer error after the connection ended: %s", Id(this), text.c_str());
      return;
    }
    // An answer that cannot be read ends the connection (its close follows
    // this report): an order placed by whoever hears it goes on a new one.
    serverCloses_ = true;
    if (!inFlight_.empty()) {
      // The answer to the front order could not be read: that order fails
      // with what went wrong (the connection then closes).
      report.order = std::move(inFlight_.front());
      inFlight_.pop_front();
      report.text = text;
      frontSinceMs_ = sys::GetTickMs();
    } else {
      report.failedOrder = false;
      listener = CurrentListenerLocked();
    }
    wake_.NotifyAll();
  }
  if (report.failedOrder)
    Report(report);
  else if (listener)
    listener->OnError(extOrderId, tag, text, code);
}

void JStreamingOrdersRequestImpl::OnLinkClosed(u64 link) {
  platform::MutexLock guard(lock_);
  if (link != link_ || ended_) return;
  ended_ = true;
  LogVerbose("Post: Connection Destroy");
  // Never sent again: the server may have executed them.
  FailInFlightLocked(endText_.empty() ? kClosedBeforeAnswer : endText_);
  wake_.NotifyAll();
}

void JStreamingOrdersRequestImpl::OnLinkSocketError(u64 link, JHttpRequest& channel, i32 code,
                                                    const std::string& text) {
  // A close (code 0) is the end of a kept-alive connection: the next order
  // reconnects; what was unanswered fails with the close.
  if (code == 0) return;
  LogError("Channel 0x%llX, sockErr '%s': %d, file: %s, line %d", Id(&channel), text.c_str(), code, kSourceFile,
           static_cast<int>(kSocketErrorLine));
  platform::MutexLock guard(lock_);
  TesselOrderActionResultListener* listener = CurrentListenerLocked();
  if (!listener || link != link_) return;
  // Reported by the sending thread: this may run deep inside a send.
  JStreamReport report;
  report.failedOrder = false;
  report.text = text + " (" + address_ + ")";
  report.code = code;
  report.listener = listener;
  reports_.push_back(std::move(report));
  wake_.NotifyAll();
}

bool JStreamingOrdersRequestImpl::AwaitsAnswer(u64 link) {
  platform::MutexLock guard(lock_);
  return link == link_ && !inFlight_.empty();
}

// --- the family state --------------------------------------------------------

JOrdersStreamingRequestFactory::~JOrdersStreamingRequestFactory() { ReleaseRequest(); }

int JOrdersStreamingRequestFactory::LiveStreamsForTest() { return g_liveStreams.load(); }

bool JOrdersStreamingRequestFactory::SetListener(TesselOrderActionResultListener* listener) {
  listener_.store(listener);
  return listener != nullptr;
}

bool JOrdersStreamingRequestFactory::WithRequest(const std::atomic<JConnectionManager*>& manager,
                                                 const sockaddr_in& server, bool tls, const Send& send) {
  platform::MutexLock guard(lock_);
  JConnectionManager* m = manager.load();
  if (!m || !m->running()) return false;
  if (!request_) {
    request_ = JStreamingOrdersRequestImpl::Create(m, server, tls, answerLimitMs_.load(), &listener_);
    if (!request_) return false;
  }
  return send(*request_);
}

void JOrdersStreamingRequestFactory::ReleaseRequest() {
  JStreamingOrdersRequest* request;
  {
    platform::MutexLock guard(lock_);
    request = request_;
    request_ = nullptr;
  }
  if (request) request->Release();
}

JOrdersStreamingRequestFactory* JInstance::NewOrderStreaming() { return new JOrdersStreamingRequestFactory(); }

void JInstance::DeleteOrderStreaming(JOrdersStreamingRequestFactory* factory) { delete factory; }

void JInstance::ForgetOrderStream() { m_orderStreaming->ReleaseRequest(); }

bool JInstance::StreamsOrders(TesselOrderActionResultListener* listener) const {
  return !listener || m_orderStreaming->listener() != nullptr;
}

bool JInstance::StreamOrder(const std::function<bool(JStreamingOrdersRequest&)>& send) {
  bool tls = false;
  const sockaddr_in server = OrderServer(&tls);
  return m_orderStreaming->WithRequest(m_connectionManager, server, tls, send);
}

bool JInstance::SetOrderStreamingListener(TesselOrderActionResultListener* listener) {
  return m_orderStreaming->SetListener(listener);
}

}  // namespace tessel
