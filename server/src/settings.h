// Client settings: the defaults a new server object starts with and the
// "key=value;key=value" text a client merges into them.
#pragma once

#include <map>
#include <string>

namespace quarnet4::settings {

using SettingsMap = std::map<std::string, std::string>;

constexpr int kDefaultLogLevel = 4;
constexpr int kDefaultWorkerThreads = 7;
constexpr int kMaxWorkerThreads = 255;

// The six defaults: "logFilePath" (the profile folder), "logLevel" (as
// decimal text), "CalcPlannedPos", "maxWorkerThreads",
// "asyncSocketConnectionMode" and "useOrderStreaming".
void StoreDefaults(SettingsMap& settings, const std::string& profileFolder, int logLevel);

// Splits text at every ";"; a piece that splits at "=" into exactly two
// parts sets key = value, both trimmed of white space (empty ones
// included). Other pieces are skipped without a word.
void Merge(SettingsMap& settings, const std::string& text);

// The worker-thread count of a "maxWorkerThreads" text, kept within 1 to
// 255: above 255 gives 255; 0, a negative value or a text that is not a
// number gives the default 7. *adjusted tells whether the text was changed.
int WorkerThreads(const std::string& text, bool* adjusted);

}  // namespace quarnet4::settings
