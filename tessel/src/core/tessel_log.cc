#include <atomic>
#include <cstdio>
#include <string>

#include "tessel/listeners.h"
#include "log.h"
#include "sys.h"

namespace tessel {
namespace {

// Level and sink live in atomics rather than a heap cell, so that the
// one-comparison filter never reads memory a concurrent shutdown freed.
std::atomic<bool> g_initialised{false};
std::atomic<u32> g_level{0};
std::atomic<TesselLogger*> g_sink{nullptr};

// Constructed on first use and never destroyed: threads may still log while
// the process runs its exit handlers.
sys::JMutex& LogLock() {
  static sys::JMutex* lock = new sys::JMutex;
  return *lock;
}

constexpr size_t kLineBuffer = 2048;
constexpr size_t kDumpLine = 75;

void Deliver(i32 level, const char* fmt, va_list args) {
  if (!LogEnabled(level)) return;
  sys::JMutexLock guard(LogLock());
  TesselLogger* sink = g_sink.load();
  if (!g_initialised.load()) return;
  static char line[kLineBuffer];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(line, sizeof line, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (sink) sink->Write(std::string(line));
}

}  // namespace

bool LogInit(TesselLogger* sink, u32 level) {
  sys::JMutexLock guard(LogLock());
  if (g_initialised.load()) return false;
  g_sink.store(sink);
  g_level.store(level);
  g_initialised.store(true);
  return true;
}

bool LogShutdown() {
  sys::JMutexLock guard(LogLock());
  if (!g_initialised.load()) return false;
  g_initialised.store(false);
  g_level.store(0);
  g_sink.store(nullptr);
  return true;
}

bool LogEnabled(i32 level) {
  if (!g_initialised.load(std::memory_order_relaxed)) return false;
  return static_cast<i64>(level) <= static_cast<i64>(g_level.load(std::memory_order_relaxed));
}

void LogWrite(i32 level, const char* fmt, va_list args) { Deliver(level, fmt, args); }

#define TESSEL_LOG_FRONT(name, level)   \
  void name(const char* fmt, ...) {     \
    if (!LogEnabled(level)) return;     \
    va_list args;                       \
    va_start(args, fmt);                \
    Deliver(level, fmt, args);          \
    va_end(args);                       \
  }

TESSEL_LOG_FRONT(LogFatal, LogLevel_Fatal)
TESSEL_LOG_FRONT(LogError, LogLevel_Error)
TESSEL_LOG_FRONT(LogWarn, LogLevel_Warn)
TESSEL_LOG_FRONT(LogInfo, LogLevel_Info)
TESSEL_LOG_FRONT(LogTrace, LogLevel_Trace)
TESSEL_LOG_FRONT(LogVerbose, LogLevel_Verbose)

#undef TESSEL_LOG_FRONT

void LogDump(const void* data, u64 size) {
  if (!LogEnabled(LogLevel_Dump)) return;
  FormatHexDump(static_cast<const u8*>(data), size);
}

void FormatHexDump(const u8* data, u64 size) {
  TesselLogger* sink = g_sink.load();
  if (!sink) return;
  static const char kHex[] = "0123456789abcdef";
  std::string text = "Begin dump of " + std::to_string(size) + " bytes:\n";
  text.reserve(text.size() + (size / 16 + 1) * kDumpLine);
  for (u64 offset = 0; offset < size; offset += 16) {
    // Every line is 75 characters wide: a short last line keeps the columns
    // of its missing bytes blank. Offsets past 0xffff widen into the blanks.
    char head[24];
    int n = snprintf(head, sizeof head, "+%04llx", static_cast<unsigned long long>(offset));
    std::string prefix(head, static_cast<size_t>(n));
    size_t shift = prefix.size() > 7 ? prefix.size() - 7 : 0;  // keep at least one blank
    size_t width = kDumpLine + shift;
    std::string out(width, ' ');
    out.replace(0, prefix.size(), prefix);
    for (u64 i = 0; i < 16 && offset + i < size; ++i) {
      u8 b = data[offset + i];
      out[shift + 8 + 3 * i] = kHex[b >> 4];
      out[shift + 9 + 3 * i] = kHex[b & 15];
      out[shift + 58 + i] = (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
    }
    out[width - 1] = '\n';
    text += out;
  }
  sink->Write(text);
}

}  // namespace tessel
