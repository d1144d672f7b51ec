#include "logger.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/com/shell_folders.h"
#include "platform/file_identity.h"
#include "platform/local_time.h"
#include "platform/thread.h"
#include "tessel/tessel.h"

namespace Utils {

std::atomic<Logger*> Logger::instance_{nullptr};
std::atomic<int> g_liveLibraryInstances{0};

namespace {

constexpr size_t kBufferSize = 1024;
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Serialises the creation of the one logger across threads and objects.
// Never destroyed.
platform::Mutex& g_initMutex = *new platform::Mutex;

// Local time with microseconds: "2024-Jan-05 13:04:05.123456".
void FormatTimestamp(char* out, size_t size) {
  platform::WallTime now = platform::WallClockNow();
  struct tm local;
  platform::ToLocalTime(now.seconds, &local);
  snprintf(out, size, "%04d-%s-%02d %02d:%02d:%02d.%06ld", local.tm_year + 1900, kMonths[local.tm_mon % 12],
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.microseconds);
}

}  // namespace

Logger* Logger::Init(int level, const char* folder, const char* fileName) {
  platform::MutexLock guard(g_initMutex);
  if (Logger* existing = Instance()) {
    Warn("Reinitializing logger. command ignored");
    return existing;
  }
  Logger* logger = new Logger;
  logger->level_ = level;

  char path[kBufferSize] = {};
  const char* dir = folder ? folder : "";
  const char* name = fileName ? fileName : "";
  size_t dirLength = strlen(dir);
  bool separator = dirLength > 0 && (dir[dirLength - 1] == '/' || dir[dirLength - 1] == '\\');
  size_t needed = dirLength + (separator ? 0 : 1) + strlen(name) + 1;
  if (needed <= sizeof(path)) {
    snprintf(path, sizeof(path), "%s%s%s", dir, separator ? "" : "/", name);
    platform::RecursiveMutexLock fileGuard(logger->lock_);
    logger->file_ = fopen(path, "we");
  }
  instance_.store(logger, std::memory_order_release);
  return logger;
}

void Logger::Error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogV(2, fmt, "ERROR", args);
  va_end(args);
}

void Logger::Warn(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogV(3, fmt, "WARN", args);
  va_end(args);
}

void Logger::Info(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogV(4, fmt, "INFO", args);
  va_end(args);
}

void Logger::Trace(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogV(5, fmt, "TRACE", args);
  va_end(args);
}

void Logger::LogV(int level, const char* fmt, const char* tag, va_list args) {
  Logger* logger = Instance();
  // Nothing is formatted for a line that would be dropped anyway.
  if (!logger || level > logger->level_) return;
  char buffer[kBufferSize] = {};
  if (vsnprintf(buffer, sizeof(buffer), fmt ? fmt : "", args) < 0) {
    logger->WriteLine(level, "message truncated", "SYSTEM");
  }
  // Messages carry client strings (symbols, logins): a line end inside one
  // must not start a line of the client's making.
  for (char* p = buffer; *p; ++p)
    if (*p == '\r' || *p == '\n') *p = ' ';
  logger->WriteLine(level, buffer, tag);
}

void Logger::Write(int level, const char* message, const char* tag) {
  if (Logger* logger = Instance()) logger->WriteLine(level, message, tag);
}

void Logger::WriteLine(int level, const char* message, const char* tag) {
  if (level > level_) return;
  platform::RecursiveMutexLock guard(lock_);
  if (!file_) return;
  char timestamp[64];
  FormatTimestamp(timestamp, sizeof(timestamp));
  fprintf(file_, format_, timestamp, static_cast<unsigned>(platform::CurrentThreadId()), tag ? tag : "",
          message ? message : "");
  fflush(file_);
}

void Logger::CloseFile() {
  platform::RecursiveMutexLock guard(lock_);
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
}

bool Logger::IsOpenLogFile(const std::string& path) {
  platform::RecursiveMutexLock guard(lock_);
  if (!file_) return false;
  return platform::IsSameFile(file_, path.c_str());
}

bool RotateLogFile(const std::string& path) {
  if (!PathFileExistsA(path.c_str())) return false;
  // On Windows the open log cannot be moved; here it could, and the
  // process would go on writing into the renamed file.
  if (Logger* logger = Logger::Instance(); logger && logger->IsOpenLogFile(path)) return false;
  char suffix[40] = {};
  time_t now = time(nullptr);
  struct tm local;
  platform::ToLocalTime(now, &local);
  if (strftime(suffix, sizeof(suffix), ".%Y-%m-%d_%H%M%S", &local) == 0) return false;
  std::string target = path + suffix;
  // MoveFileA never replaces an existing file.
  return MoveFileA(path.c_str(), target.c_str()) != FALSE;
}

}  // namespace Utils

namespace ContextHelper {

void NativeLogger::Write(const std::string& line) { Utils::Logger::Write(0, line.c_str(), "tessel: "); }

}  // namespace ContextHelper

bool CleanupAtExit() {
  // Other threads may still be running and logging: the logger is closed
  // but never destroyed, and the library stays up while an instance lives.
  if (Utils::Logger* logger = Utils::Logger::Instance()) logger->CloseFile();
  if (Utils::g_liveLibraryInstances.load() > 0) return false;
  return tessel::Shutdown();
}

namespace {

void RunCleanupAtExit() { CleanupAtExit(); }

// Registered when the module's static objects are built, so it runs at
// process exit or when the module is unloaded.
const int kCleanupRegistered = atexit(RunCleanupAtExit);

}  // namespace
