// Listeners and helpers shared by the history tests (tick history, bars
// and the price cache): listeners that keep what they hear, and a feed of
// raw answer bytes into a parser.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/feed_records.h"
#include "tessel/history_records.h"
#include "tessel/listeners.h"
#include "tessel_parser.h"
#include "testing/support/parser_feed.h"

namespace history_test {

struct Heard {
  bool error = false;
  std::string exchange, security;
  tessel::u32 interval = 0;
  tessel::u64 cookie = 0;
  std::vector<tessel::JBar> bars;
  std::vector<tessel::JTick> ticks;
  std::string text;
  tessel::i32 code = 0;
};

// Keeps every answer, in order; thread-safe. `onBars` runs inside OnBars
// (after the answer is kept), for listeners that call back into the
// library. The waits end only once no call is inside the listener, so a
// listener on the test's stack may go once they return.
class HistoryListener : public tessel::TesselHistoryBarsListener, public tessel::TesselGetTicksListener {
 public:
  void OnBars(const std::string& exchange, const std::string& security, tessel::u32 interval, tessel::u64 cookie,
              std::vector<tessel::JBar>& bars) override {
    Inside inside(this);
    Heard h;
    h.exchange = exchange;
    h.security = security;
    h.interval = interval;
    h.cookie = cookie;
    h.bars = bars;
    Keep(std::move(h));
    if (onBars) onBars(cookie, bars);
  }
  void OnTicks(const std::string& exchange, const std::string& security, std::vector<tessel::JTick>& ticks,
               tessel::u64 cookie) override {
    Inside inside(this);
    Heard h;
    h.exchange = exchange;
    h.security = security;
    h.cookie = cookie;
    h.ticks = ticks;
    Keep(std::move(h));
  }
  void OnError(tessel::u64 cookie, const std::string& text, tessel::i32 code) override {
    Inside inside(this);
    Heard h;
    h.error = true;
    h.cookie = cookie;
    h.text = text;
    h.code = code;
    Keep(std::move(h));
  }

  std::vector<Heard> heard() {
    std::lock_guard<std::mutex> lock(mu_);
    return heard_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return heard_.size();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return heard_.size() >= n && inside_ == 0; });
  }

  std::function<void(tessel::u64, std::vector<tessel::JBar>&)> onBars;

 private:
  struct Inside {
    explicit Inside(HistoryListener* l) : l(l) {
      std::lock_guard<std::mutex> lock(l->mu_);
      ++l->inside_;
    }
    ~Inside() {
      std::lock_guard<std::mutex> lock(l->mu_);
      --l->inside_;
      l->cv_.notify_all();
    }
    HistoryListener* l;
  };
  void Keep(Heard h) {
    std::lock_guard<std::mutex> lock(mu_);
    heard_.push_back(std::move(h));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Heard> heard_;
  int inside_ = 0;
};

// Feeds an answer to the parser in pieces of `step` bytes until it ends or
// fails; the last Feed result.
using testing_support::FeedAnswer;

}  // namespace history_test
