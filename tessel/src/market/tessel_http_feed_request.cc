// The streaming feeds: the channel, and the instance's listen and cancel
// operations.
#include "tessel_http_feed_request.h"

#include "tessel/errors.h"
#include "log.h"
#include "tessel/statistics.h"
#include "tessel/tessel.h"
#include "tessel_connection_manager.h"
#include "tessel_feed_parser.h"
#include "tessel_instance.h"
#include "tessel_market_feeds.h"

namespace tessel {

JHttpFeedRequest::JHttpFeedRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                   const char* path, std::string query, u32 errorLine)
    : JHttpRequest(manager, parser, server), path_(path), query_(std::move(query)), errorLine_(errorLine) {}

bool JHttpFeedRequest::IsCommandKeySafe(const std::string& key) {
  return key.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool JHttpFeedRequest::BuildRequest() {
  if (!IsRequestLineSafe(query_)) {
    LogError("Channel 0x%llX: request url holds bytes that cannot go into a request line", id());
    Fail(TesselError_BadResponse, "Bad request url");
    return false;
  }
  // Only the GET uses the send buffer: commands are written from texts of
  // their own, so a command made meanwhile on another thread cannot touch
  // it.
  std::lock_guard<sys::JMutex> send(sendLock_);
  return Format("GET %s?%s HTTP/1.0\r\nUser-Agent: %s\r\nHost: %s:%d\r\n\r\n", path_, query_.c_str(),
                UserAgent().c_str(), serverAddress().c_str(), serverPort());
}

JHttpRequest::SendStatus JHttpFeedRequest::WriteCommandLocked(const std::string& line, i32* code,
                                                               std::string* text) {
  if (!flushed_.load()) {
    commands_.Push(line.data(), line.size());
    return SendStatus::kSent;
  }
  if (!connected()) return SendStatus::kGone;
  return EnqueueLocked(line.data(), line.size(), code, text);
}

bool JHttpFeedRequest::Close() {
  commands_.Clear();
  return JHttpRequest::Close();
}

void JHttpFeedRequest::AfterReceive() {
  if (flushed_.load() || !parser() || !parser()->headerParsed()) return;
  SendStatus status = SendStatus::kSent;
  i32 code = 0;
  std::string text;
  {
    std::lock_guard<sys::JMutex> send(sendLock_);
    if (flushed_.load() || !connected()) return;
    // Behind whatever is still queued (the request text), in order.
    const bool idle = queue_.empty();
    if (size_t n = commands_.size())
      LogVerbose("Http channel 0x%llX has %d packets in pending queue, send it now..", id(), static_cast<int>(n));
    commands_.MoveTo(queue_);
    if (idle && !queue_.empty()) {
      lastOutputMs_.store(sys::GetTickMs());
      status = queue_.Flush(&code, &text);
    }
    UpdateOutputState();
    flushed_.store(true);
  }
  FinishSend(status, code, text);
}

bool JHttpFeedRequest::Ping() {
  SendStatus status;
  i32 code = 0;
  std::string text;
  {
    std::lock_guard<sys::JMutex> send(sendLock_);
    status = WriteCommandLocked("PING 1\n", &code, &text);
  }
  return FinishSend(status, code, text);
}

void JHttpFeedRequest::Fail(i32 code, const std::string& text) {
  {
    std::lock_guard<std::mutex> table(tableLock_);
    if (failed_.exchange(true)) return;
  }
  ReportToListeners(text, code);
}

void JHttpFeedRequest::OnSocketError(i32 code, const std::string& text) {
  if (code != 0)
    LogError("Channel 0x%llX, sockErr '%s': %d, file: %s, line %d", id(), text.c_str(), code, kSourceFile,
             static_cast<int>(errorLine_));
  if (failed()) return;
  Fail(code, text + " (" + serverAddress() + ":" + std::to_string(serverPort()) + ")");
}

void JHttpFeedRequest::OnParserError(i32 code, const char* text) { Fail(code, text ? text : ""); }

// --- the instance's operations --------------------------------------------

namespace {

// Listen: the live feed of the slot (made and started when there is none
// or it has failed), then the subscription. A feed that fails between the
// two is replaced once more.
template <typename Feed, typename Parser, typename Listener>
bool ListenOn(JInstance& instance, JChannelSlot<Feed>& slot, const std::string& exchange,
              const std::string& security, Listener* listener) {
  if (!instance.authorized()) {
    JInstance::NotAuthorized(listener);
    return false;
  }
  JConnectionManager* manager = instance.connectionManager();
  if (!manager) return false;
  if (!JHttpFeedRequest::IsCommandKeySafe(exchange) || !JHttpFeedRequest::IsCommandKeySafe(security)) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Feed* feed = slot.HoldOrCreate(manager, [&instance](JConnectionManager* m) {
      JFeedFactory<Feed, Parser> factory(instance.cookie(), instance.DataServer());
      return factory.Create(m);
    });
    if (!feed) return false;
    bool ok = feed->Subscribe(exchange, security, listener, nullptr);
    bool failed = feed->failed();
    feed->ReleaseHold();
    if (ok || !failed) return ok;
  }
  return false;
}

template <typename Feed, typename Listener>
bool CancelOn(JChannelSlot<Feed>& slot, const std::string& exchange, const std::string& security,
              Listener* listener) {
  Feed* feed = slot.Hold();
  if (!feed) return false;
  bool ok = feed->Unsubscribe(exchange, security, listener);
  feed->ReleaseHold();
  return ok;
}

}  // namespace

bool JInstance::ListenAllTrades(const std::string& exchange, const std::string& security,
                                TesselTradesListener* listener) {
  return ListenOn<JAllTradesFeed, JTradesFeedParser>(*this, m_marketFeeds->allTrades, exchange, security, listener);
}

bool JInstance::ListenQuotes(const std::string& exchange, const std::string& security, TesselQuotesListener* listener) {
  return ListenOn<JQuotesFeed, JQuotesFeedParser>(*this, m_marketFeeds->quotes, exchange, security, listener);
}

bool JInstance::ListenOrders(const std::string& exchange, const std::string& security, TesselOrdersListener* listener) {
  return ListenOn<JOrdersFeed, JOrdersFeedParser>(*this, m_marketFeeds->orders, exchange, security, listener);
}

bool JInstance::ListenMessages(const std::string& channel, TesselMessagesListener* listener) {
  return ListenOn<JMessagesFeed, JMessagesFeedParser>(*this, m_marketFeeds->messages, channel, std::string(), listener);
}

bool JInstance::CancelAllTrades(const std::string& exchange, const std::string& security,
                                TesselTradesListener* listener) {
  return CancelOn(m_marketFeeds->allTrades, exchange, security, listener);
}

bool JInstance::CancelQuotes(const std::string& exchange, const std::string& security, TesselQuotesListener* listener) {
  return CancelOn(m_marketFeeds->quotes, exchange, security, listener);
}

bool JInstance::CancelOrders(const std::string& exchange, const std::string& security, TesselOrdersListener* listener) {
  return CancelOn(m_marketFeeds->orders, exchange, security, listener);
}

bool JInstance::CancelMessages(const std::string& channel, TesselMessagesListener* listener) {
  return CancelOn(m_marketFeeds->messages, channel, std::string(), listener);
}

}  // namespace tessel
