// The server's log file: one per process, created by the first connect,
// written from every thread. Until it exists every log call writes nothing.
//
//   Utils::Logger::Init(4, "/home/u/.local/share/Orvalis", "quarnet4-cli.log");
//   Utils::Logger::Info("Using maximum %d worker threads to process data.", 7);
//
// A line reads "2024-Jan-05 13:04:05.123456 [TID=1a2b] - INFO : text \n" and
// is flushed at once. Levels: ERROR 2, WARN 3, INFO 4, TRACE 5; the
// library's own lines come in at level 0 with the tag "tessel: ". A line is
// written when its level is at most the configured one.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/recursive_mutex.h"
#include "tessel/listeners.h"

namespace Utils {

class Logger {
 public:
  // Creates the logger once per process and opens folder/fileName for
  // writing (truncated). Later calls only log "Reinitializing logger.
  // command ignored" at WARN: level and file stay as the first call set
  // them. A path that does not fit in 1024 bytes, or a file that does not
  // open, leaves a logger that writes nothing.
  static Logger* Init(int level, const char* folder, const char* fileName);
  // The logger, or null before Init.
  static Logger* Instance() { return instance_.load(std::memory_order_acquire); }

  static void Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void Warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void Info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  // Formats into 1024 bytes (a longer message is cut to 1023 characters)
  // and writes the line.
  static void LogV(int level, const char* fmt, const char* tag, va_list args);
  // Writes one finished message, whatever its length.
  static void Write(int level, const char* message, const char* tag);

  int level() const { return level_; }
  // Closes the file under the writing lock; later lines are dropped. The
  // object stays, so threads that still log never touch freed memory.
  void CloseFile();
  // True when path names the file this logger writes to.
  bool IsOpenLogFile(const std::string& path);

  virtual ~Logger() = default;

 private:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void WriteLine(int level, const char* message, const char* tag);

  static std::atomic<Logger*> instance_;

  int level_ = 3;
  const char* format_ = "%s [TID=%x] - %s : %s \n";
  platform::RecursiveMutex lock_;
  FILE* file_ GUARDED_BY(lock_) = nullptr;
};

// Moves an existing log file out of the way before a connect starts a new
// one: to the same name followed by the local time ".%Y-%m-%d_%H%M%S".
// Nothing moves when a file of that name exists already (an existing file
// is never replaced) or when path is the file this process logs to. True
// when the file was moved.
bool RotateLogFile(const std::string& path);

// Library instances alive in the process. The connection code counts them;
// the exit clean-up shuts the library down only when none is left.
extern std::atomic<int> g_liveLibraryInstances;

}  // namespace Utils

namespace ContextHelper {

// The library's log sink: every library line goes to the server's log at
// level 0 with the tag "tessel: ".
class NativeLogger : public tessel::TesselLogger {
 public:
  void Write(const std::string& line) override;
};

}  // namespace ContextHelper

// Run by the process's exit handlers: closes the log file and shuts the
// library down when no library instance is alive any more.
bool CleanupAtExit();
