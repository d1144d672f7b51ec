// Start-up, shutdown, and creation of session instances.
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/signals.h"
#include "log.h"
#include "tessel_https_request.h"
#include "tessel_instance.h"

namespace tessel {
namespace {

constexpr size_t kUserAgentMax = 255;
constexpr const char* kUserAgentSuffix = "/tessel/2.1.0/1900/windows";

std::string& UserAgentText() {
  static std::string* text = new std::string(kUserAgentSuffix);
  return *text;
}

}  // namespace

const std::string& UserAgent() { return UserAgentText(); }

bool Startup(TesselLogger* logger, u32 logLevel, const std::string& userAgentPrefix) {
  NetStatistics::Reset();
  if (!LogInit(logger, logLevel)) return false;
  srand(static_cast<unsigned>(time(nullptr)));
  platform::IgnoreSigpipeIfDefault();
  // The suffix is kept whole; the prefix is cut so that the text fits.
  std::string suffix(kUserAgentSuffix);
  UserAgentText() = userAgentPrefix.substr(0, kUserAgentMax - suffix.size()) + suffix;
  // A failed TLS start-up leaves no context: every TLS session then fails
  // and is reported, while plain requests still work.
  SslStartup();
  return true;
}

bool Shutdown() {
  SslCleanup();
  LogShutdown();
  return true;
}

TesselInstance* CreateInstance(const TesselConfig* config) {
  TesselConfig copy = config ? *config : TesselConfig{};
  if (copy.maxWorkerThreads < 1 || copy.maxWorkerThreads > 255) {
    u32 used = copy.maxWorkerThreads < 1 ? 1 : 255;
    LogWarn("maxWorkerThreads %u is out of range, using %u", copy.maxWorkerThreads, used);
    copy.maxWorkerThreads = used;
  }
  return new (std::nothrow) JInstance(copy);
}

bool DestroyInstance(TesselInstance* instance) {
  delete instance;
  return true;
}

}  // namespace tessel
