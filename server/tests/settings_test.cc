/*
 * Tests three settings helpers without a server object. StoreDefaults fills six keys from a log
 * path and a level, and Merge folds semicolon-separated key=value text into an existing map,
 * trimming and overwriting. WorkerThreads parses a thread count into the range 1 to 255 and
 * reports whether it had to change the value.
 */
#include "settings.h"

#include <gtest/gtest.h>

namespace {

using quarnet4::settings::SettingsMap;

TEST(Settings, Defaults) {
  SettingsMap map;
  quarnet4::settings::StoreDefaults(map, "/home/u/.local/share/Orvalis", 5);
  EXPECT_EQ(map, (SettingsMap{{"logFilePath", "/home/u/.local/share/Orvalis"},
                              {"logLevel", "5"},
                              {"CalcPlannedPos", "yes"},
                              {"maxWorkerThreads", "7"},
                              {"asyncSocketConnectionMode", "yes"},
                              {"useOrderStreaming", "no"}}));
}

TEST(Settings, MergeTable) {
  struct Case {
    const char* text;
    SettingsMap stored;  // beyond the one existing entry a=1
  };
  const Case cases[] = {
      {"", {}},
      {" logLevel = 5 ; maxWorkerThreads=3 ", {{"logLevel", "5"}, {"maxWorkerThreads", "3"}}},
      {"x=b=c;noequals", {}},
      {";;", {}},
      {"useOrderStreaming=Yes", {{"useOrderStreaming", "Yes"}}},
      {"k=", {{"k", ""}}},
      {"=v", {{"", "v"}}},
      {"a=2", {{"a", "2"}}},                    // replaces
      {"\ta\t=\t3\r\n;b = x y ", {{"a", "3"}, {"b", "x y"}}},
      {"p=1;p=2", {{"p", "2"}}},                // the last one wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts from a map holding a=1, so the expected map is that entry overlaid with the
    // case's stored pairs.
    SettingsMap map{{"a", "1"}};
    quarnet4::settings::Merge(map, c.text);
    SettingsMap expected{{"a", "1"}};
    for (const auto& [k, v] : c.stored) expected[k] = v;
    EXPECT_EQ(map, expected);
  }
}

TEST(Settings, WorkerThreadsAreKeptInRange) {
  struct Case {
    const char* text;
    int count;
    bool adjusted;
  };
  // Counts above 255, including one that overflows, clamp to 255. Zero, negatives, non-numbers and
  // empty text fall back to 7, and a leading space is accepted.
  const Case cases[] = {
      {"7", 7, false},   {"1", 1, false},    {"255", 255, false}, {"256", 255, true},
      {"0", 7, true},    {"-3", 7, true},    {"abc", 7, true},    {"", 7, true},
      {" 12", 12, false}, {"99999999999999999999", 255, true},
  };
  for (const Case& c : cases) {
    // adjusted starts opposite to the expected value, so the check proves WorkerThreads writes it
    // in every case.
    bool adjusted = !c.adjusted;
    EXPECT_EQ(quarnet4::settings::WorkerThreads(c.text, &adjusted), c.count) << c.text;
    EXPECT_EQ(adjusted, c.adjusted) << c.text;
  }
}

}  // namespace
