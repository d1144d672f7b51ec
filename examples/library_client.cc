// library_client: the protocol library used directly, without the
// automation server. It logs on, asks for the securities list, prints a
// few of it, subscribes to the quotes of some securities, prints what
// arrives for a few seconds, then cancels and disconnects.
//
//   library_client HOST PORT LOGIN PASSWORD [--seconds N] [EXCHANGE:SYMBOL ...]
//
// Against the bundled demo market: start build/loopback_trading_server,
// which prints its TLS port, login and password, then for example
//   build/library_client 127.0.0.1 <tls port> demo demo --seconds 5 EQ:ALMZ
// Without symbols it takes the first three of the securities list.
//
// Exit status: 0 when at least one quote arrived, 1 when the logon, the
// list or the quotes failed, 2 on a usage error.
//
// Build it against an installed library (see examples/outside/):
//   find_package(tessel REQUIRED)  +  target_link_libraries(app PRIVATE tessel::tessel)
// or: c++ -std=c++20 library_client.cc $(pkg-config --cflags --libs tessel)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessel/tessel_all.h"

namespace {

// The library's log, to stderr. Called under the library's log lock.
class StderrLogger : public tessel::TesselLogger {
 public:
  void Write(const std::string& line) override { fprintf(stderr, "log: %s\n", line.c_str()); }
};

// Listeners run on library threads: every one guards what it shares with
// main() with this lock and wakes main() through the condition.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
};

class LogonListener : public tessel::TesselLogonListener {
 public:
  void OnLogon(std::vector<tessel::JPortfolioEntry>& portfolios, std::vector<std::string>& /*news*/,
               std::vector<std::string>& exchanges) override {
    std::string list;
    for (const std::string& e : exchanges) list += " " + e;
    printf("logged on: %zu portfolio(s), exchanges:%s\n", portfolios.size(), list.c_str());
  }
  void OnError(const std::string& text, tessel::i32 code) override {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = text + " (code " + std::to_string(code) + ")";
  }
  void OnUpdateNotice(const std::string&, tessel::JDateTime, const std::string&) override {}

  std::string error() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  std::string error_;
};

class GuideListener : public tessel::TesselReferenceSecuritiesListener {
 public:
  explicit GuideListener(Shared* shared) : shared_(shared) {}

  void OnSecurities(std::vector<tessel::JSecurity>& securities, std::vector<tessel::JGuideEntry>&,
                    std::vector<tessel::JGuideEntry>&, std::vector<tessel::JGuideEntry>&) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    securities_ = std::move(securities);
    done_ = true;
    shared_->cv.notify_all();
  }
  void OnError(const std::string& text, tessel::i32 code) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    error_ = text + " (code " + std::to_string(code) + ")";
    done_ = true;
    shared_->cv.notify_all();
  }

  // Waits for the answer; false with the error text on failure or timeout.
  bool Wait(std::chrono::seconds limit, std::vector<tessel::JSecurity>* out, std::string* error) {
    std::unique_lock<std::mutex> lock(shared_->mu);
    if (!shared_->cv.wait_for(lock, limit, [&] { return done_; })) {
      *error = "no answer within " + std::to_string(limit.count()) + " s";
      return false;
    }
    *error = error_;
    *out = std::move(securities_);
    return error_.empty();
  }

 private:
  Shared* shared_;
  bool done_ = false;
  std::string error_;
  std::vector<tessel::JSecurity> securities_;
};

class QuotesListener : public tessel::TesselQuotesListener {
 public:
  void OnQuote(const std::string& exchange, const std::string& security, const tessel::JQuote& q) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    // datetime is packed decimal digits: printed in hex it reads as
    // YYYYMMDDhhmmss00.
    printf("quote %s:%s time=%016llx last=%.2f bid=%.2f ask=%.2f volume=%.0f\n", exchange.c_str(),
           security.c_str(), static_cast<unsigned long long>(q.datetime), q.last, q.bid, q.ask, q.volume);
    fflush(stdout);
  }
  void OnQuotesSnapshot(const std::map<tessel::JSecurityKey, tessel::JQuote>&) override {}
  void OnError(const std::string& text, tessel::i32 code) override {
    std::lock_guard<std::mutex> lock(mu_);
    fprintf(stderr, "quotes: %s (code %d)\n", text.c_str(), code);
  }

  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  int count_ = 0;
};

void Usage(FILE* out) {
  fprintf(out, "usage: library_client HOST PORT LOGIN PASSWORD [--seconds N] [EXCHANGE:SYMBOL ...]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> wanted;
  long seconds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--seconds") {
      char* end = nullptr;
      seconds = i + 1 < argc ? strtol(argv[++i], &end, 10) : -1;
      if (end == nullptr || *end != '\0' || seconds < 1 || seconds > 3600) {
        fprintf(stderr, "library_client: --seconds needs a number from 1 to 3600\n");
        return 2;
      }
    } else if (positional.size() < 4) {
      positional.push_back(arg);
    } else if (size_t colon = arg.find(':'); colon != std::string::npos && colon > 0 && colon + 1 < arg.size()) {
      wanted.emplace_back(arg.substr(0, colon), arg.substr(colon + 1));
    } else {
      fprintf(stderr, "library_client: bad security %s (want EXCHANGE:SYMBOL)\n", arg.c_str());
      return 2;
    }
  }
  if (positional.size() < 4) {
    Usage(stderr);
    return 2;
  }
  const long port = strtol(positional[1].c_str(), nullptr, 10);
  if (port < 1 || port > 65535) {
    fprintf(stderr, "library_client: bad port %s (1 to 65535)\n", positional[1].c_str());
    return 2;
  }

  // Once per process: the log sink and level, and the User-Agent prefix.
  StderrLogger logger;
  tessel::Startup(&logger, tessel::LogLevel_Warn, "library_client/1.0");
  tessel::TesselConfig config{};
  config.maxWorkerThreads = 4;
  tessel::TesselInstance* session = tessel::CreateInstance(&config);
  if (session == nullptr) {
    fprintf(stderr, "library_client: out of memory\n");
    return 1;
  }

  int status = 1;
  LogonListener logon;
  Shared shared;
  GuideListener guide(&shared);
  QuotesListener quotes;
  // Connect waits for the logon's outcome (here at most 10 s); TLS is on.
  if (!session->Connect(positional[0], static_cast<tessel::u16>(port), positional[2], positional[3], 10000, true,
                        &logon)) {
    fprintf(stderr, "library_client: logon failed: %s\n", logon.error().c_str());
  } else {
    // The securities list is not needed before subscribing; it is asked
    // for here to show it and to pick securities when none were given.
    std::vector<tessel::JSecurity> securities;
    std::string error;
    if (!session->GetGuide(&guide) || !guide.Wait(std::chrono::seconds(15), &securities, &error)) {
      fprintf(stderr, "library_client: securities list failed: %s\n", error.c_str());
    } else {
      printf("%zu securities, the first of them:\n", securities.size());
      for (size_t i = 0; i < securities.size() && i < 5; ++i) {
        const tessel::JSecurity& s = securities[i];
        printf("  %s:%s %s (step %g, lot %d)\n", s.exchange, s.symbol, s.shortName, s.step, s.lotSize);
      }
      for (size_t i = 0; wanted.empty() && i < securities.size() && i < 3; ++i) {
        wanted.emplace_back(securities[i].exchange, securities[i].symbol);
      }
      // An unknown exchange or symbol is not refused: nothing arrives for it.
      for (const auto& [exchange, symbol] : wanted) session->ListenQuotes(exchange, symbol, &quotes);
      std::unique_lock<std::mutex> lock(shared.mu);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      shared.cv.wait_until(lock, until, [&] { return std::chrono::steady_clock::now() >= until; });
      lock.unlock();
      for (const auto& [exchange, symbol] : wanted) session->CancelQuotes(exchange, symbol, &quotes);
      printf("%d quote(s) in %ld s\n", quotes.count(), seconds);
      status = quotes.count() > 0 ? 0 : 1;
    }
    session->Disconnect();
  }
  // Listeners must outlive the instance: destroy it before they go.
  tessel::DestroyInstance(session);
  tessel::Shutdown();
  return status;
}
