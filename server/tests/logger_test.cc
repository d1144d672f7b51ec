/*
 * Tests the logger by initializing it against a temporary home folder, writing through the level
 * functions and the library sink, and reading the file back. Cases cover level filtering, the line
 * layout, truncation of long messages, joining folder and file name, a refused second init,
 * truncation on open, whole lines under concurrent writers, rotation of an old log to a
 * timestamped name, and exit cleanup. Log lines are parsed with a regex that pulls out the tag
 * between the thread id and the message.
 */
#include "logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "test_support.h"

namespace {

using server_test::Exists;
using server_test::ReadFile;
using server_test::ReadLines;

constexpr const char* kLogName = "quarnet4-cli.log";

class LoggerTest : public testing::Test {
 protected:
  std::string Folder() const { return home_.root(); }
  std::string LogPath() const { return home_.root() + "/" + kLogName; }
  server_test::TempHome home_;
};

// The tag of each line, in order.
std::vector<std::string> Tags(const std::string& path) {
  // The greedy group stops at the last " : ", so a library line "- tessel:  : abc " yields the tag
  // "tessel: " and "- INFO : x 5% " yields "INFO". Lines that do not match are skipped, not
  // reported.
  static const std::regex line(R"(^.* \[TID=[0-9a-f]+\] - (.*) : .* $)");
  std::vector<std::string> tags;
  for (const std::string& l : ReadLines(path)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) tags.push_back(m[1]);
  }
  return tags;
}

// One call per level function, from most to least severe, then one through the library sink. The
// level cases show the sink line appears at every level from 0 up.
void WriteOneOfEach() {
  Utils::Logger::Error("e");
  Utils::Logger::Warn("w");
  Utils::Logger::Info("i");
  Utils::Logger::Trace("t");
  ContextHelper::NativeLogger sink;
  sink.Write("lib");
}

struct LevelCase {
  int level;
  std::vector<std::string> tags;
};

// Lets gtest print a failing case as "level N" instead of raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << "level " << c.level; }

class LoggerLevel : public LoggerTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(LoggerLevel, WritesLinesAtOrBelowTheConfiguredLevel) {
  ASSERT_NE(Utils::Logger::Init(GetParam().level, Folder().c_str(), kLogName), nullptr);
  WriteOneOfEach();
  EXPECT_EQ(Tags(LogPath()), GetParam().tags);
}

// Level -1 writes nothing and 0 writes only the library line. Each level from 2 to 5 adds one tag,
// in the order ERROR, WARN, INFO, TRACE; level 1 is not exercised.
INSTANTIATE_TEST_SUITE_P(Levels, LoggerLevel,
                         testing::Values(LevelCase{-1, {}}, LevelCase{0, {"tessel: "}},
                                         LevelCase{2, {"ERROR", "tessel: "}},
                                         LevelCase{3, {"ERROR", "WARN", "tessel: "}},
                                         LevelCase{4, {"ERROR", "WARN", "INFO", "tessel: "}},
                                         LevelCase{5, {"ERROR", "WARN", "INFO", "TRACE", "tessel: "}}),
                         [](const testing::TestParamInfo<LevelCase>& info) {
                           int level = info.param.level;
                           // gtest names may not contain '-', so -1 becomes "LevelMinus1".
                           return level < 0 ? "LevelMinus" + std::to_string(-level) : "Level" + std::to_string(level);
                         });

TEST_F(LoggerTest, LineFormat) {
  Utils::Logger::Init(4, Folder().c_str(), kLogName);
  Utils::Logger::Info("x %d%%", 5);
  ContextHelper::NativeLogger sink;
  sink.Write("abc");
  std::string text = ReadFile(LogPath());
  char tid[32];
  // The writes happen on this thread, so its kernel thread id in lowercase hex is what each line
  // must carry.
  snprintf(tid, sizeof(tid), "%x", static_cast<unsigned>(syscall(SYS_gettid)));
  std::string stamp = R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
  std::regex expected("^" + stamp + R"( \[TID=)" + tid + R"(\] - INFO : x 5% \n)" + stamp + R"( \[TID=)" + tid +
                      R"(\] - tessel:  : abc \n$)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  // The timestamp is the local time of the write.
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char year[8];
  strftime(year, sizeof(year), "%Y-", &local);
  // rfind with position 0 only matches at the start, so the file must begin with the local year.
  EXPECT_EQ(text.rfind(year, 0), 0u) << text;
}

TEST_F(LoggerTest, LongMessagesAreCutButLibraryLinesAreNot) {
  Utils::Logger::Init(4, Folder().c_str(), kLogName);
  std::string longText(2000, 'a');
  Utils::Logger::Info("%s", longText.c_str());
  ContextHelper::NativeLogger sink;
  sink.Write(std::string(2000, 'b'));
  std::vector<std::string> lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 2u);
  // A 2000-character leveled message keeps exactly 1023 characters; the next check rules out a
  // 1024th.
  EXPECT_NE(lines[0].find(" - INFO : " + std::string(1023, 'a') + " "), std::string::npos);
  EXPECT_EQ(lines[0].find(std::string(1024, 'a')), std::string::npos);
  // The sink line keeps all 2000 characters.
  EXPECT_NE(lines[1].find(" : " + std::string(2000, 'b') + " "), std::string::npos);
}

struct PathCase {
  const char* folderSuffix;  // appended to the test's folder
  const char* file;          // where the log must appear, below the test's folder
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << "folder +\"" << c.folderSuffix << "\""; }

class LoggerPath : public LoggerTest, public testing::WithParamInterface<PathCase> {};

std::string PathCaseName(const testing::TestParamInfo<PathCase>& info) {
  // Names are chosen by index, so this table must follow the order of the Values list below.
  static const char* const kNames[] = {"NoSeparator", "Slash", "Backslash"};
  return kNames[info.index];
}

TEST_P(LoggerPath, JoinsFolderAndFileName) {
  std::string folder = Folder() + GetParam().folderSuffix;
  Utils::Logger::Init(4, folder.c_str(), kLogName);
  Utils::Logger::Info("here");
  // An empty suffix gets a '/' inserted, a trailing '/' is not doubled, and a trailing backslash
  // counts as the separator, so no '/' is added after it.
  EXPECT_NE(ReadFile(Folder() + GetParam().file).find("here"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Separators, LoggerPath,
                         testing::Values(PathCase{"", "/quarnet4-cli.log"}, PathCase{"/", "/quarnet4-cli.log"},
                                         // "\" ends the folder as on Windows; here it is part of a file name.
                                         PathCase{"/d\\", "/d\\quarnet4-cli.log"}),
                         PathCaseName);

TEST_F(LoggerTest, PathTooLongOpensNothing) {
  // The folder is always 1021 characters, whatever the root's length; for example a 20-character
  // root plus "/" plus 1000 'x'. Adding the file name makes a path Init will not open, yet it
  // still returns a logger.
  std::string folder = Folder() + "/" + std::string(1020 - Folder().size(), 'x');
  Utils::Logger* logger = Utils::Logger::Init(4, folder.c_str(), kLogName);
  ASSERT_NE(logger, nullptr);
  Utils::Logger::Error("dropped");
  EXPECT_FALSE(logger->IsOpenLogFile(folder + "/" + kLogName));
}

TEST_F(LoggerTest, LogCallsBeforeInitWriteNothing) {
  EXPECT_EQ(Utils::Logger::Instance(), nullptr);
  WriteOneOfEach();
  // A direct Write at level 0 also creates no instance.
  Utils::Logger::Write(0, "x", "tessel: ");
  EXPECT_EQ(Utils::Logger::Instance(), nullptr);
}

TEST_F(LoggerTest, SecondInitOnlyWarns) {
  std::string other = Folder() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  Utils::Logger* first = Utils::Logger::Init(4, Folder().c_str(), kLogName);
  // The second call returns the first logger unchanged. It keeps level 4, so the Trace is dropped,
  // writes a single WARN, and creates nothing in other.
  EXPECT_EQ(Utils::Logger::Init(5, other.c_str(), kLogName), first);
  Utils::Logger::Trace("not at level 4");
  EXPECT_EQ(Tags(LogPath()), std::vector<std::string>{"WARN"});
  EXPECT_NE(ReadFile(LogPath()).find("WARN : Reinitializing logger. command ignored \n"), std::string::npos);
  EXPECT_FALSE(Exists(other + "/" + kLogName));
}

TEST_F(LoggerTest, InitTruncatesAnExistingFile) {
  { std::ofstream(LogPath()) << "old content\n"; }
  Utils::Logger::Init(4, Folder().c_str(), kLogName);
  EXPECT_EQ(ReadFile(LogPath()), "");
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  Utils::Logger::Init(4, Folder().c_str(), kLogName);
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Utils::Logger::Info("thread %d line %d %s", t, i, std::string(100, 'z').c_str());
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> lines = ReadLines(LogPath());
  // 8 threads times 1000 lines: any lost or merged line changes the count or fails the regex
  // below.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  static const std::regex whole(R"(^.* \[TID=[0-9a-f]+\] - INFO : thread \d line \d+ z{100} $)");
  std::set<std::string> seen;
  for (const std::string& l : lines) {
    ASSERT_TRUE(std::regex_match(l, whole)) << l;
    // Cutting at "thread" drops the timestamp and thread id, so 8000 distinct entries mean no line
    // was written twice.
    seen.insert(l.substr(l.find("thread")));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(LoggerTest, RotationMovesTheOldLogAside) {
  // With no file present, rotation reports false.
  EXPECT_FALSE(Utils::RotateLogFile(LogPath()));  // nothing to move
  { std::ofstream(LogPath()) << "previous run\n"; }
  ASSERT_TRUE(Utils::RotateLogFile(LogPath()));
  EXPECT_FALSE(Exists(LogPath()));
  std::regex dated(R"(quarnet4-cli\.log\.\d{4}-\d{2}-\d{2}_\d{6})");
  std::vector<std::string> moved;
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, dated)) moved.push_back(name);
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(ReadFile(Folder() + "/" + moved[0]), "previous run\n");
}

TEST_F(LoggerTest, RotationNeverReplacesAFile) {
  { std::ofstream(LogPath()) << "current\n"; }
  // The names the next seconds would give are all taken.
  time_t now = time(nullptr);
  // Takes the names for this second and the next two, assuming the rotation call falls within that
  // window.
  for (int s = 0; s < 3; ++s) {
    time_t t = now + s;
    struct tm local;
    localtime_r(&t, &local);
    char suffix[40];
    strftime(suffix, sizeof(suffix), ".%Y-%m-%d_%H%M%S", &local);
    std::ofstream(LogPath() + suffix) << "kept\n";
  }
  // Every candidate name exists, so rotation fails rather than overwrite one and leaves the
  // current log in place.
  EXPECT_FALSE(Utils::RotateLogFile(LogPath()));
  EXPECT_EQ(ReadFile(LogPath()), "current\n");
}

TEST_F(LoggerTest, RotationLeavesTheOpenLogAlone) {
  Utils::Logger::Init(4, Folder().c_str(), kLogName);
  Utils::Logger::Info("first");
  // The file the logger holds open is not moved, so "second" lands in the same file.
  EXPECT_FALSE(Utils::RotateLogFile(LogPath()));
  Utils::Logger::Info("second");
  std::vector<std::string> lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("second"), std::string::npos);
}

TEST_F(LoggerTest, ExitCleanupClosesTheFileAndKeepsTheLogger) {
  Utils::Logger* logger = Utils::Logger::Init(4, Folder().c_str(), kLogName);
  Utils::Logger::Info("before");
  ++Utils::g_liveLibraryInstances;
  // The raised count stands for an instance still alive. Cleanup then reports false but still
  // closes the file, which is why "after" is never written.
  EXPECT_FALSE(CleanupAtExit());  // an instance still lives: the library stays up
  --Utils::g_liveLibraryInstances;
  EXPECT_EQ(Utils::Logger::Instance(), logger);
  Utils::Logger::Info("after");  // a thread still logging touches nothing freed
  std::vector<std::string> lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("before"), std::string::npos);
  // With the count back to zero, cleanup reports true.
  EXPECT_TRUE(CleanupAtExit());
}

}  // namespace
