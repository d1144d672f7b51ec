/*
 * Builds the default settings, merges "key=value" pieces from client text into the settings map,
 * and turns the worker-thread text into a bounded count, using Trim and Split as helpers.
 */
#include "settings.h"

#include <cstdlib>
#include <vector>

namespace quarnet4::settings {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string Trim(const std::string& s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::vector<std::string> Split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // Every separator cuts, so "a;;b" gives "a", "" and "b", and empty text gives one empty piece.
    size_t at = s.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

void StoreDefaults(SettingsMap& settings, const std::string& profileFolder, int logLevel) {
  settings["logFilePath"] = profileFolder;
  settings["logLevel"] = std::to_string(logLevel);
  settings["CalcPlannedPos"] = "yes";
  settings["maxWorkerThreads"] = std::to_string(kDefaultWorkerThreads);
  settings["asyncSocketConnectionMode"] = "yes";
  settings["useOrderStreaming"] = "no";
}

void Merge(SettingsMap& settings, const std::string& text) {
  for (const std::string& raw : Split(text, ';')) {
    std::vector<std::string> parts = Split(Trim(raw), '=');
    // A piece such as "a=b=c", or one without "=", is skipped.
    if (parts.size() != 2) continue;
    settings[Trim(parts[0])] = Trim(parts[1]);
  }
}

int WorkerThreads(const std::string& text, bool* adjusted) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll skips leading white space and stops at the first non-digit, so "12abc" reads as 12
  // with *adjusted false.
  long long value = strtoll(begin, &end, 10);
  // Out-of-range numbers saturate and are then kept within bounds below.
  bool number = end != begin;
  int result;
  if (!number || value < 1) {
    result = kDefaultWorkerThreads;
  } else if (value > kMaxWorkerThreads) {
    result = kMaxWorkerThreads;
  } else {
    result = static_cast<int>(value);
  }
  // "300" gives 255 and "abc" gives 7, both with *adjusted true.
  if (adjusted) *adjusted = !number || value != result;
  return result;
}

}  // namespace quarnet4::settings
