// The order server's kept-alive connection: see trading_server_order_stream.h.
#include "testing/market/trading_server_order_stream.h"

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "testing/market/trading_server.h"

namespace testing_support {

namespace {

using Act = OrderStreamService::Act;

constexpr const char* kOrderPaths[] = {"/kv2/place-order.php", "/kv2/move-order.php", "/kv2/cancel-order.php",
                                       "/kv2/cancel-iceberg.php"};

// The value of a query parameter, decoded ("" when absent).
std::string QueryValue(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(pos, end - pos);
    const size_t eq = item.find('=');
    if (eq != std::string::npos && item.compare(0, eq, name) == 0) return FormDecode(item.substr(eq + 1));
    pos = end + 1;
  }
  return "";
}

std::string ActionOf(const std::string& path) {
  if (path == "/kv2/place-order.php") return "place-order";
  if (path == "/kv2/move-order.php") return "move-order";
  return "cancel-order";
}

// One order answer: the action's tags around the message, with the order
// headers.
std::string OrderAnswer(int status, const std::string& reason, const std::string& action, long long orderNo,
                        unsigned long ext, const std::string& message, int keepAliveMax, bool keepAlive) {
  const std::string body = "<" + action + ">" + message + "</" + action + ">";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "X-Order-NO: " + std::to_string(orderNo) + "\r\n";
  out += "X-Order-NO-EXT: " + std::to_string(ext) + "\r\n";
  out += "Content-Type: text/html; charset=windows-1251\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (keepAlive && keepAliveMax > 0) out += "Keep-Alive: timeout=5, max=" + std::to_string(keepAliveMax) + "\r\n";
  out += keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace

const std::string& OrderStreamService::RefusalText() {
  static const std::string text = "\xCD\xE5\xE4\xEE\xF1\xF2\xE0\xF2\xEE\xF7\xED\xEE \xF1\xF0\xE5\xE4\xF1\xF2\xE2";
  return text;
}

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

  // Answers one request of a kept-alive connection (or a one-shot one when
  // link is null). False once the connection is to end.
  bool Serve(const LoopbackRequest& request, LoopbackConnection& conn, StreamLink* link) {
    Act act = Act::kAnswer;
    int n;
    int max;
    size_t served = 0;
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
      if (link) {
        ++link->requests;
        served = ++link->served;
      }
    }
    const std::string action = ActionOf(request.path);
    long long orderNo = 1000 + n;
    unsigned long ext = 0;
    if (action == "place-order") {
      ext = std::strtoul(QueryValue(request.query, "ext_order_id").c_str(), nullptr, 10);
    } else {
      orderNo = std::strtoll(QueryValue(request.query, "orderno").c_str(), nullptr, 10);
    }
    // The last request the connection may carry closes it, as a real server
    // does.
    const bool atLimit = link && max > 0 && served >= static_cast<size_t>(max);
    const bool keep = link && !atLimit && act != Act::kConnectionClose;
    const int maxLeft = link && max > 0 ? max - static_cast<int>(served) + 1 : 0;
    std::string answer = act == Act::kRefuse
                             ? OrderAnswer(500, "Internal Server Error", action, orderNo, ext, RefusalText(), maxLeft, keep)
                             : OrderAnswer(200, "OK", action, orderNo, ext, "", maxLeft, keep);
    {
      // Recorded once its act has taken effect: a test that saw the request
      // finds a deferred answer waiting.
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(request);
      events.push_back("request " + std::to_string(n));
      if (link && act == Act::kDefer) link->deferred.emplace_back(n, answer);
      cv.notify_all();
    }
    if (!link) {
      conn.Write(answer);
      Event("answer " + std::to_string(n));
      return false;
    }
    switch (act) {
      case Act::kDefer:
        return true;
      case Act::kClose:
        EndLink(*link, false);
        return false;
      case Act::kReset:
        EndLink(*link, true);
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
      answers.swap(link->deferred);
    }
    answers.emplace_back(n, std::move(answer));
    if (!WriteAnswers(*link, answers)) return false;
    if (!keep) {
      EndLink(*link, false);
      return false;
    }
    return true;
  }
};

OrderStreamService::OrderStreamService(LoopbackServer& server) : state_(std::make_shared<State>()) {
  for (const char* path : kOrderPaths) {
    server.Handle(path, [state = state_](const LoopbackRequest& request, LoopbackConnection& conn) {
      std::string connection = request.Header("Connection");
      if (strcasecmp(connection.c_str(), "keep-alive") != 0) {
        state->Serve(request, conn, nullptr);
        return;
      }
      auto link = std::make_shared<StreamLink>();
      link->conn = conn.shared_from_this();
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->links.push_back(link);
      }
      LoopbackRequest next = request;
      // Requests are read as they come, answered or not: the client may
      // send the next before the last answer.
      while (state->Serve(next, conn, link.get())) {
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
