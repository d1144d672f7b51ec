// The order server's kept-alive connection: see trading_server_order_stream.h.
#include "testing/market/trading_server_order_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace testing_support {

namespace {

using Act = OrderStreamService::Act;

// The order service's answer, as a kept-alive connection sends it.
std::string KeptAliveAnswer(OrderAnswer answer, int keepAliveMax, bool keep) {
  if (keep && keepAliveMax > 0)
    answer.extra.emplace_back("Keep-Alive", "timeout=5, max=" + std::to_string(keepAliveMax));
  answer.extra.emplace_back("Connection", keep ? "Keep-Alive" : "close");
  answer.contentLength = true;
  return OrderAnswerText(answer);
}

}  // namespace

// One kept-alive connection as the service sees it.
struct StreamLink {
  std::shared_ptr<LoopbackConnection> conn;
  std::mutex writeMu;  // answers go out whole and in order
  // Under the state's mutex:
  std::deque<std::pair<int, std::string>> deferred;  // request number, answer
  size_t served = 0;                                 // answers written or owed
  size_t requests = 0;
  bool open = true;
};

struct OrderStreamService::State {
  OrderService* orders = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int keepAliveMax = 100;
  std::deque<Act> script;
  std::chrono::milliseconds slowPause{300};
  int requestCount = 0;
  std::vector<LoopbackRequest> requests;
  std::vector<std::string> events;
  std::vector<std::shared_ptr<StreamLink>> links;

  void Event(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }

  // Writes the answers in order, each recorded when it went.
  bool WriteAnswers(StreamLink& link, const std::deque<std::pair<int, std::string>>& answers) {
    std::lock_guard<std::mutex> write(link.writeMu);
    // Deferred answers that go together go in one write: the client sees
    // them in one segment.
    std::string all;
    for (const auto& a : answers) all += a.second;
    // Recorded before the bytes go: whatever the client sends in reply is
    // recorded after.
    for (const auto& a : answers) Event("answer " + std::to_string(a.first));
    return link.conn->Write(all);
  }

  void EndLink(StreamLink& link, bool reset) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!link.open) return;
      link.open = false;
      link.deferred.clear();
    }
    if (reset)
      link.conn->Reset();
    else
      link.conn->Close();
    Event("close " + std::to_string(link.conn->id()));
  }

  // Answers one request of a kept-alive connection. False once the
  // connection is to end.
  bool Serve(const LoopbackRequest& request, LoopbackConnection& conn, StreamLink& link) {
    Act act = Act::kAnswer;
    int n;
    int max;
    size_t served;
    std::chrono::milliseconds pause;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = ++requestCount;
      if (!script.empty()) {
        act = script.front();
        script.pop_front();
      }
      max = keepAliveMax;
      pause = slowPause;
      ++link.requests;
      served = ++link.served;
    }
    // The last request the connection may carry closes it, as a real server
    // does.
    const bool atLimit = max > 0 && served >= static_cast<size_t>(max);
    const bool keep = !atLimit && act != Act::kConnectionClose;
    const int maxLeft = max > 0 ? max - static_cast<int>(served) + 1 : 0;
    std::string answer = KeptAliveAnswer(orders->Answer(request), maxLeft, keep);
    {
      // Recorded once its act has taken effect: a test that saw the request
      // finds a deferred answer waiting.
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(request);
      events.push_back("request " + std::to_string(n));
      if (act == Act::kDefer) link.deferred.emplace_back(n, answer);
      cv.notify_all();
    }
    switch (act) {
      case Act::kDefer:
        return true;
      case Act::kClose:
        EndLink(link, false);
        return false;
      case Act::kReset:
        EndLink(link, true);
        return false;
      case Act::kGarbage:
        conn.Write(BadStatusLine());
        Event("garbage " + std::to_string(n));
        return true;
      case Act::kSlow:
        std::this_thread::sleep_for(pause);
        break;
      default:
        break;
    }
    std::deque<std::pair<int, std::string>> answers;
    {
      std::lock_guard<std::mutex> lock(mu);
      answers.swap(link.deferred);
    }
    answers.emplace_back(n, std::move(answer));
    if (!WriteAnswers(link, answers)) return false;
    if (!keep) {
      EndLink(link, false);
      return false;
    }
    return true;
  }
};

OrderStreamService::OrderStreamService(OrderService& orders) : state_(std::make_shared<State>()) {
  state_->orders = &orders;
  orders.SetKeptAliveHandler([state = state_](const LoopbackRequest& request, LoopbackConnection& conn) {
    auto link = std::make_shared<StreamLink>();
    link->conn = conn.shared_from_this();
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->links.push_back(link);
    }
    LoopbackRequest next = request;
    // Requests are read as they come, answered or not: the client may send
    // the next before the last answer.
    while (state->Serve(next, conn, *link)) {
      if (!conn.ReadRequest(&next, std::chrono::milliseconds(-1))) break;
    }
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (!link->open) return;
      link->open = false;
      link->deferred.clear();
    }
    state->Event("close " + std::to_string(conn.id()));
  });
}

void OrderStreamService::SetKeepAliveMax(int max) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->keepAliveMax = max;
}

void OrderStreamService::SetScript(std::vector<Act> acts) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->script.assign(acts.begin(), acts.end());
}

void OrderStreamService::SetSlowPause(std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->slowPause = pause;
}

bool OrderStreamService::AnswerDeferred() {
  std::vector<std::pair<std::shared_ptr<StreamLink>, std::deque<std::pair<int, std::string>>>> owed;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto& link : state_->links) {
      if (!link->open || link->deferred.empty()) continue;
      owed.emplace_back(link, std::move(link->deferred));
      link->deferred.clear();
    }
  }
  for (auto& [link, answers] : owed) state_->WriteAnswers(*link, answers);
  return !owed.empty();
}

size_t OrderStreamService::CloseIdle() {
  std::vector<std::shared_ptr<StreamLink>> idle;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto& link : state_->links)
      if (link->open && link->deferred.empty()) idle.push_back(link);
  }
  for (auto& link : idle) state_->EndLink(*link, false);
  return idle.size();
}

std::vector<LoopbackRequest> OrderStreamService::Requests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

bool OrderStreamService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

std::vector<std::string> OrderStreamService::Events() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->events;
}

bool OrderStreamService::WaitForEvent(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    for (const auto& e : state_->events)
      if (e == event) return true;
    return false;
  });
}

size_t OrderStreamService::ConnectionCount() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->links.size();
}

size_t OrderStreamService::OpenConnections() {
  std::lock_guard<std::mutex> lock(state_->mu);
  size_t n = 0;
  for (auto& link : state_->links) n += link->open ? 1 : 0;
  return n;
}

size_t OrderStreamService::MostRequestsOnOneConnection() {
  std::lock_guard<std::mutex> lock(state_->mu);
  size_t most = 0;
  for (auto& link : state_->links) most = std::max(most, link->requests);
  return most;
}

}  // namespace testing_support
