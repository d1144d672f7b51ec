// The streaming feeds: "/kv2/quotes-zbin", "/kv2/orders-zbin",
// "/kv2/trades-zbin" and "/kv2/messages-zbin". Each GET gets its header at
// once (or when the test says), and the connection stays open: its thread
// reads the client's commands, the test pushes records.
#include <cstdlib>

#include "testing/market/trading_server.h"

namespace testing_support {

// The service and every path handler share this through shared_ptr, so the handlers keep it alive.
// feeds lists each path's connections in arrival order, which is the index WaitForFeed takes, and
// cv wakes those waiters when a connection is added.
struct FeedService::State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::shared_ptr<FeedConnection>>> feeds;
  std::map<std::string, Script> scripts;
  bool holdHeaders = false;
};

FeedConnection::FeedConnection(std::shared_ptr<LoopbackConnection> conn, LoopbackRequest request)
    : conn_(std::move(conn)), request_(std::move(request)) {}

// Writes the header at most once; later calls return true without writing.
bool FeedConnection::SendHeader() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (headerWritten_) return true;
    // Set before the write: a command read while it is still false was
    // sent before the client could have seen the header.
    headerWritten_ = true;
  }
  // This lock is taken after mu_ is released and is shared with Push and WriteRaw, so the header
  // is never interleaved with record bytes.
  std::lock_guard<std::mutex> write(writeMu_);
  return conn_->Write(HttpResponse(200, "OK", "", {{"Content-Type", "application/octet-stream"}}, false));
}

std::vector<std::string> FeedConnection::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool FeedConnection::WaitForLines(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
}

bool FeedConnection::CommandBeforeHeader() {
  std::lock_guard<std::mutex> lock(mu_);
  return early_;
}

std::map<int, std::pair<std::string, std::string>> FeedConnection::Subscriptions() {
  std::lock_guard<std::mutex> lock(mu_);
  return subs_;
}

int FeedConnection::WaitForId(const std::string& key1, const std::string& key2, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  int id = -1;
  // Scans in ascending id order, so when several subscriptions share the keys the largest id is
  // returned; the result is -1 on timeout.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& [i, keys] : subs_)
      if (keys.first == key1 && keys.second == key2) id = i;
    return id >= 0;
  });
  return id;
}

std::vector<uint8_t> FeedConnection::Encode(const std::vector<uint8_t>& records) {
  std::lock_guard<std::mutex> write(writeMu_);
  encoder_.Write(records);
  encoder_.Flush();
  const auto& all = encoder_.bytes();
  // The encoder's output keeps growing. encoded_ marks what has already been handed out, so each
  // call returns only the new bytes and a later Push does not repeat them.
  std::vector<uint8_t> block(all.begin() + static_cast<std::ptrdiff_t>(encoded_), all.end());
  encoded_ = all.size();
  return block;
}

bool FeedConnection::WriteRaw(std::string_view bytes) {
  std::lock_guard<std::mutex> write(writeMu_);
  return conn_->Write(bytes);
}

bool FeedConnection::Push(const std::vector<uint8_t>& records) {
  std::lock_guard<std::mutex> write(writeMu_);
  encoder_.Write(records);
  encoder_.Flush();
  const auto& all = encoder_.bytes();
  // Takes the same slice as Encode, but writes it straight to the connection under the same lock.
  std::string_view block(reinterpret_cast<const char*>(all.data()) + encoded_, all.size() - encoded_);
  encoded_ = all.size();
  return conn_->Write(block);
}

void FeedConnection::Close() { conn_->Close(); }
void FeedConnection::Break() { conn_->Reset(); }

bool FeedConnection::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

void FeedConnection::Serve(
    const std::function<std::vector<uint8_t>(int, const std::string&, const std::string&)>& onAdd) {
  std::string line;
  while (conn_->ReadLine(&line, std::chrono::milliseconds(-1))) {
    // "<command> <id> <key1> <key2>": the second key is the rest of the
    // line, maybe empty.
    std::string command = line.substr(0, line.find(' '));
    int id = -1;
    std::string key1, key2;
    size_t a = line.find(' ');
    // Example: "ADD 7 A B C" gives id 7, key1 "A" and key2 "B C", and "ADD 7 A " gives an empty
    // key2. With fewer than three spaces id stays -1, so the line is recorded but changes no
    // subscription.
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (c != std::string::npos) {
      // atoi reads a non-numeric id as 0, so such a line acts on subscription 0.
      id = atoi(line.substr(a + 1, b - a - 1).c_str());
      key1 = line.substr(b + 1, c - b - 1);
      key2 = line.substr(c + 1);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A command counts as early when SendHeader had not yet claimed the header.
      if (!headerWritten_) early_ = true;
      lines_.push_back(line + "\n");
      if (command == "ADD" && id >= 0) subs_[id] = {key1, key2};
      if (command == "REMOVE" && id >= 0) subs_.erase(id);
    }
    cv_.notify_all();
    if (command == "ADD" && id >= 0 && onAdd) {
      // onAdd runs without mu_ held; its records, if any, are pushed right after the command is
      // recorded.
      std::vector<uint8_t> records = onAdd(id, key1, key2);
      if (!records.empty()) Push(records);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reached once ReadLine fails, after which WaitEnded returns true.
    ended_ = true;
  }
  cv_.notify_all();
}

FeedService::FeedService(LoopbackServer& server) : state_(std::make_shared<State>()) {
  for (const char* path : {kQuotesFeedPath, kOrdersFeedPath, kTradesFeedPath, kMessagesFeedPath}) {
    std::string p = path;
    server.Handle(p, [state = state_, p](const LoopbackRequest& request, LoopbackConnection& conn) {
      // The handler does not return until Serve ends, so each feed holds its handler for the life
      // of the connection.
      auto feed = std::make_shared<FeedConnection>(conn.shared_from_this(), request);
      bool hold;
      Script script;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        hold = state->holdHeaders;
        auto it = state->scripts.find(p);
        // The script and hold flag are copied at connect time, so later SetScript or HoldHeaders
        // calls affect only new connections.
        if (it != state->scripts.end()) script = it->second;
        // Registered before the header is sent, so a test can find a held connection and call
        // SendHeader on it.
        state->feeds[p].push_back(feed);
      }
      state->cv.notify_all();
      if (!hold) feed->SendHeader();
      feed->Serve(script);
    });
  }
}

std::shared_ptr<FeedConnection> FeedService::WaitForFeed(const std::string& path, size_t index,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  // operator[] creates an empty list for an unseen path; the result is nullptr when fewer than
  // index + 1 connections arrive in time.
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->feeds[path].size() > index; })) return nullptr;
  return state_->feeds[path][index];
}

size_t FeedService::FeedCount(const std::string& path) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->feeds.find(path);
  return it == state_->feeds.end() ? 0 : it->second.size();
}

void FeedService::HoldHeaders(bool hold) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->holdHeaders = hold;
}

void FeedService::SetScript(const std::string& path, Script script) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripts[path] = std::move(script);
}

}  // namespace testing_support
