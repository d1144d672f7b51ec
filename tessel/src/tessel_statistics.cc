/*
 * Keeps one process-wide NetStatistics block behind a mutex. The Add methods change one counter
 * and return its new total, Snapshot copies the whole block, and the setters write fields under
 * the same lock. PeriodElapsed works apart from the lock, on an atomic mark that SetLastTradeTime
 * also reads.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "tessel/statistics.h"
#include "tessel/sys.h"

namespace tessel {
namespace {

struct Shared {
  sys::JMutex lock;
  NetStatistics block;
};

// Never destroyed: counters may still move while the process exits.
Shared& Stats() {
  static Shared* shared = new Shared;
  return *shared;
}

// Read and written by the network thread; atomic so that a second
// instance's thread is no data race.
std::atomic<double> g_heartbeatMark{0.0};

// Adds and reads back under one lock, so each caller gets the total its own add produced even
// while other threads add: openConnections at 3 and AddConnection(-1) returns 2.
template <typename T, typename D>
T Add(T NetStatistics::*field, D delta) {
  Shared& s = Stats();
  std::lock_guard<sys::JMutex> guard(s.lock);
  s.block.*field += delta;
  return s.block.*field;
}

}  // namespace

i64 NetStatistics::AddConnection(i32 delta) { return Add(&NetStatistics::openConnections, delta); }
i64 NetStatistics::AddSecureConnection(i32 delta) { return Add(&NetStatistics::secureConnections, delta); }
u64 NetStatistics::AddSentBytes(u64 n) { return Add(&NetStatistics::sentBytes, n); }
u64 NetStatistics::AddReceivedBytes(u64 n) { return Add(&NetStatistics::receivedBytes, n); }
u64 NetStatistics::AddSentPackets(u64 n) { return Add(&NetStatistics::sentPackets, n); }
u64 NetStatistics::AddReceivedPackets(u64 n) { return Add(&NetStatistics::receivedPackets, n); }
u64 NetStatistics::AddDecompressedBytes(u64 n) { return Add(&NetStatistics::decompressedBytes, n); }

NetStatistics NetStatistics::Snapshot() {
  Shared& s = Stats();
  std::lock_guard<sys::JMutex> guard(s.lock);
  return s.block;
}

bool NetStatistics::PeriodElapsed(double ms) {
  double now = sys::GetTickMs();
  double mark = g_heartbeatMark.load();
  // Of callers that see the period passed, only the one whose exchange moves the mark gets true.
  // With ms 1000, mark 5000 and now 6200, the mark becomes 6200.
  if (now - mark > ms && g_heartbeatMark.compare_exchange_strong(mark, now)) return true;
  return false;
}

void NetStatistics::SetLastTradeTime(u64 time) {
  Shared& s = Stats();
  // Read from the atomic mark before the lock is taken.
  double since = sys::GetTickMs() - g_heartbeatMark.load();
  std::lock_guard<sys::JMutex> guard(s.lock);
  s.block.lastTradeTime = time;
  s.block.msSinceHeartbeatMark = since;
}

void NetStatistics::SetText(const std::string& text) {
  Shared& s = Stats();
  std::lock_guard<sys::JMutex> guard(s.lock);
  // The whole field is zeroed first, so bytes past the copy stay zero: "abc" fills three bytes.
  size_t n = std::min<size_t>(text.size(), 29);
  std::memset(s.block.text, 0, sizeof s.block.text);
  std::memcpy(s.block.text, text.data(), n);
}

void NetStatistics::Reset() {
  Shared& s = Stats();
  std::lock_guard<sys::JMutex> guard(s.lock);
  s.block = NetStatistics{};
}

}  // namespace tessel
