#include <algorithm>
#include <atomic>
#include <cstring>

#include "tessel/statistics.h"
#include "sys.h"

namespace tessel {
namespace {

// The counters move on every send, receive and decoded block, from every
// channel's thread: each is a relaxed atomic of its own, so that no update
// waits for another. What changes seldom (the version text, the last trade
// time) and Reset stay under a small lock.
struct Shared {
  std::atomic<u64> sentBytes{0};
  std::atomic<u64> decompressedBytes{0};
  std::atomic<u64> receivedBytes{0};
  std::atomic<u64> receivedPackets{0};
  std::atomic<u64> sentPackets{0};
  std::atomic<i64> openConnections{0};
  std::atomic<i64> secureConnections{0};

  platform::Mutex lock;
  u64 lastTradeTime GUARDED_BY(lock) = 0;
  double msSinceHeartbeatMark GUARDED_BY(lock) = 0.0;
  char text[32] GUARDED_BY(lock) = {};
};

// Never destroyed: counters may still move while the process exits.
Shared& Stats() {
  static Shared* shared = new Shared;
  return *shared;
}

// Read and written by the network thread; atomic so that a second
// instance's thread is no data race.
std::atomic<double> g_heartbeatMark{0.0};

template <typename T, typename D>
T Add(std::atomic<T>& counter, D delta) {
  const T d = static_cast<T>(delta);
  return counter.fetch_add(d, std::memory_order_relaxed) + d;
}

}  // namespace

i64 NetStatistics::AddConnection(i32 delta) { return Add(Stats().openConnections, delta); }
i64 NetStatistics::AddSecureConnection(i32 delta) { return Add(Stats().secureConnections, delta); }
u64 NetStatistics::AddSentBytes(u64 n) { return Add(Stats().sentBytes, n); }
u64 NetStatistics::AddReceivedBytes(u64 n) { return Add(Stats().receivedBytes, n); }
u64 NetStatistics::AddSentPackets(u64 n) { return Add(Stats().sentPackets, n); }
u64 NetStatistics::AddReceivedPackets(u64 n) { return Add(Stats().receivedPackets, n); }
u64 NetStatistics::AddDecompressedBytes(u64 n) { return Add(Stats().decompressedBytes, n); }

NetStatistics NetStatistics::Snapshot() {
  Shared& s = Stats();
  NetStatistics out;
  out.sentBytes = s.sentBytes.load(std::memory_order_relaxed);
  out.decompressedBytes = s.decompressedBytes.load(std::memory_order_relaxed);
  out.receivedBytes = s.receivedBytes.load(std::memory_order_relaxed);
  out.receivedPackets = s.receivedPackets.load(std::memory_order_relaxed);
  out.sentPackets = s.sentPackets.load(std::memory_order_relaxed);
  out.openConnections = s.openConnections.load(std::memory_order_relaxed);
  out.secureConnections = s.secureConnections.load(std::memory_order_relaxed);
  platform::MutexLock guard(s.lock);
  out.lastTradeTime = s.lastTradeTime;
  out.msSinceHeartbeatMark = s.msSinceHeartbeatMark;
  std::memcpy(out.text, s.text, sizeof out.text);
  return out;
}

bool NetStatistics::PeriodElapsed(double ms) {
  double now = sys::GetTickMs();
  double mark = g_heartbeatMark.load();
  if (now - mark > ms && g_heartbeatMark.compare_exchange_strong(mark, now)) return true;
  return false;
}

void NetStatistics::SetLastTradeTime(u64 time) {
  Shared& s = Stats();
  double since = sys::GetTickMs() - g_heartbeatMark.load();
  platform::MutexLock guard(s.lock);
  s.lastTradeTime = time;
  s.msSinceHeartbeatMark = since;
}

void NetStatistics::SetText(const std::string& text) {
  Shared& s = Stats();
  platform::MutexLock guard(s.lock);
  size_t n = std::min<size_t>(text.size(), 29);
  std::memset(s.text, 0, sizeof s.text);
  std::memcpy(s.text, text.data(), n);
}

void NetStatistics::Reset() {
  Shared& s = Stats();
  platform::MutexLock guard(s.lock);
  for (auto* c : {&s.sentBytes, &s.decompressedBytes, &s.receivedBytes, &s.receivedPackets, &s.sentPackets})
    c->store(0, std::memory_order_relaxed);
  s.openConnections.store(0, std::memory_order_relaxed);
  s.secureConnections.store(0, std::memory_order_relaxed);
  s.lastTradeTime = 0;
  s.msSinceHeartbeatMark = 0.0;
  std::memset(s.text, 0, sizeof s.text);
}

}  // namespace tessel
