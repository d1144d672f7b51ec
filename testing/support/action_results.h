// A listener for tests of order actions: records every result and every
// error in arrival order, with all their fields. Thread-safe; a test waits
// for the number of reports it expects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/listeners.h"

namespace testing_support {

struct ActionReport {
  bool error = false;  // OnError (else OnActionResult)
  std::string portfolio, exchange, security;
  tessel::i64 orderNo = 0;
  std::string message;  // the result's message, or the error's text
  std::string action;
  tessel::u64 extOrderId = 0;
  tessel::u64 tag = 0;
  tessel::i32 code = 0;  // errors only
};

class ActionResultRecorder final : public tessel::TesselOrderActionResultListener {
 public:
  void OnActionResult(tessel::u64, const std::string& portfolio, const std::string& exchange,
                      const std::string& security, tessel::i64 orderNo, const std::string& message,
                      const std::string& action, tessel::u32 extOrderId, tessel::u64 tag) override {
    ActionReport r;
    r.portfolio = portfolio;
    r.exchange = exchange;
    r.security = security;
    r.orderNo = orderNo;
    r.message = message;
    r.action = action;
    r.extOrderId = extOrderId;
    r.tag = tag;
    Record(std::move(r));
  }
  void OnError(tessel::u64 extOrderId, tessel::u64 tag, const std::string& text, tessel::i32 code) override {
    ActionReport r;
    r.error = true;
    r.message = text;
    r.extOrderId = extOrderId;
    r.tag = tag;
    r.code = code;
    Record(std::move(r));
  }

  std::vector<ActionReport> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_.size();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return reports_.size() >= n; });
  }

 private:
  void Record(ActionReport r) {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ActionReport> reports_;
};

}  // namespace testing_support
