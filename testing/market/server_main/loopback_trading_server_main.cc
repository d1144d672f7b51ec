// loopback_trading_server: the demo market (testing/demo_market.h) as a
// program of its own, for clients in other processes.
//
//   loopback_trading_server [--tls-port N] [--plain-port N] [--login L]
//                           [--password P] [--tick-ms N] [--seed N]
//                           [--seconds N]
//
// It listens on 127.0.0.1 only (ports the OS picks unless given), prints
// where to log on and with what, and runs until SIGINT or SIGTERM, or for
// --seconds when given.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "testing/market/demo_market.h"

namespace {

void Usage(FILE* out) {
  fprintf(out,
          "usage: loopback_trading_server [--tls-port N] [--plain-port N] [--login L] [--password P]\n"
          "                               [--tick-ms N] [--seed N] [--seconds N]\n"
          "A small market on 127.0.0.1: log on over TLS at the printed port. Stops on Ctrl-C,\n"
          "SIGTERM or after --seconds.\n");
}

bool ParseNumber(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// The example client's command for the try: line: its path when it sits
// beside this program (as in a build folder), else its bare name.
std::string ExampleClientCommand() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    std::string client = std::string(path, static_cast<size_t>(n));
    client = client.substr(0, client.rfind('/') + 1) + "example_client";
    if (access(client.c_str(), X_OK) == 0) {
      return client.find_first_of(" '\"") == std::string::npos ? client : "'" + client + "'";
    }
  }
  return "example_client";
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::DemoMarketOptions options;
  long seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    }
    static const char* const kOptions[] = {"--tls-port", "--plain-port", "--login", "--password",
                                            "--tick-ms",  "--seed",       "--seconds"};
    bool known = false;
    for (const char* option : kOptions) known = known || arg == option;
    if (!known) {
      fprintf(stderr, "loopback_trading_server: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "loopback_trading_server: option %s needs a value\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
    const char* value = argv[++i];
    long n = 0;
    bool ok = true;
    const char* range = "";  // what a numeric option takes
    if (arg == "--tls-port") {
      range = " (0 to 65535; 0: a port the system picks)";
      if ((ok = ParseNumber(value, 0, 65535, &n))) options.tlsPort = static_cast<uint16_t>(n);
    } else if (arg == "--plain-port") {
      range = " (0 to 65535; 0: a port the system picks)";
      if ((ok = ParseNumber(value, 0, 65535, &n))) options.plainPort = static_cast<uint16_t>(n);
    } else if (arg == "--tick-ms") {
      range = " (10 to 60000 milliseconds)";
      if ((ok = ParseNumber(value, 10, 60000, &n))) options.tickMs = static_cast<int>(n);
    } else if (arg == "--seed") {
      range = " (0 to 4294967295)";
      if ((ok = ParseNumber(value, 0, 0xFFFFFFFFL, &n))) options.seed = static_cast<uint32_t>(n);
    } else if (arg == "--seconds") {
      range = " (0 to 31536000; 0: until stopped)";
      if ((ok = ParseNumber(value, 0, 365L * 86400, &n))) seconds = n;
    } else if (arg == "--login") {
      options.login = value;
    } else {
      options.password = value;
    }
    if (!ok) {
      fprintf(stderr, "loopback_trading_server: bad option %s %s%s\n", arg.c_str(), value, range);
      Usage(stderr);
      return 2;
    }
  }

  // The stop signals are taken by sigwait below: block them before any
  // thread starts, so every thread inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  try {
    testing_support::DemoMarket market(options);
    printf("loopback trading server on 127.0.0.1\n");
    printf("tls port: %u (log on here)\n", market.tls_port());
    printf("plain port: %u (securities list and feeds)\n", market.plain_port());
    printf("login: %s\n", market.login().c_str());
    printf("password: %s\n", market.password().c_str());
    printf("try: %s 127.0.0.1 %u %s %s\n", ExampleClientCommand().c_str(), market.tls_port(),
           market.login().c_str(), market.password().c_str());
    fflush(stdout);

    int sig = 0;
    if (seconds > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        sig = sigtimedwait(&stops, nullptr, &wait);
        if (sig > 0) break;
        sig = 0;  // EAGAIN: the time is up; EINTR: wait again
      }
    } else {
      while (sigwait(&stops, &sig) != 0) {
      }
    }
    const unsigned long long ticks = market.ticks();
    market.Stop();
    printf("stopped (%s) after %llu ticks\n", sig ? strsignal(sig) : "time limit", ticks);
  } catch (const std::exception& e) {
    fprintf(stderr, "loopback_trading_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
