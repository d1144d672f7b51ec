/*
 * Tests the process-wide log. LogInit installs a sink and a level only once, and LogShutdown
 * removes them. Messages are filtered by level and cut to 2047 characters, hex dumps follow a
 * fixed layout, and lines from many threads arrive whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "testing/support/recording_logger.h"

using namespace tessel;
using testing_support::RecordingLogger;

namespace {
class LogTest : public ::testing::Test {
 protected:
  // Shutting down after every test lets the next one start with no sink; the result is ignored
  // because some tests have already shut down.
  void TearDown() override { LogShutdown(); }
  RecordingLogger sink;
};
}  // namespace

TEST_F(LogTest, DroppedBeforeInitAndAfterShutdown) {
  LogError("early");
  LogDump("x", 1);
  ASSERT_TRUE(LogInit(&sink, 7));
  ASSERT_TRUE(LogShutdown());
  // A second shutdown reports false. Messages and dumps before init and after shutdown are dropped
  // without reaching the sink.
  EXPECT_FALSE(LogShutdown());
  LogError("late");
  LogDump("x", 1);
  EXPECT_TRUE(sink.lines().empty());
}

TEST_F(LogTest, SecondInitKeepsFirstSinkAndLevel) {
  RecordingLogger other;
  ASSERT_TRUE(LogInit(&sink, 2));
  // The second init is refused, so level 2 from the first init still holds and LogInfo is filtered
  // out.
  EXPECT_FALSE(LogInit(&other, 7));
  LogError("e %d", 1);
  LogInfo("i");
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"e 1"});
  EXPECT_TRUE(other.lines().empty());
}

TEST_F(LogTest, LevelFilter) {
  ASSERT_TRUE(LogInit(&sink, 2));
  LogFatal("1");
  LogError("2");
  LogWarn("3");
  LogInfo("4");
  LogTrace("5");
  LogVerbose("6");
  LogDump("abc", 3);
  // Level 2 passes only Fatal and Error; Warn, Info, Trace, Verbose and Dump are all dropped.
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(LogTest, LongMessageIsCutTo2047) {
  ASSERT_TRUE(LogInit(&sink, 4));
  std::string big(3000, 'q');
  LogError("%s", big.c_str());
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_EQ(sink.lines()[0], std::string(2047, 'q'));
}

TEST_F(LogTest, HexDumpLayout) {
  ASSERT_TRUE(LogInit(&sink, 7));
  const std::string data = "HTTP/1.0 200 OK\r\n";
  LogDump(data.data(), data.size());
  ASSERT_EQ(sink.lines().size(), 1u);
  // A short last line is padded so its text column lines up. One byte "0a" is followed by 15 × 3
  // missing hex cells plus the 3-space gap, which makes 48 spaces. The text column is then padded
  // with 15 spaces to 16.
  std::string second = "+0010   0a" + std::string(48, ' ') + "." + std::string(15, ' ') + "\n";
  EXPECT_EQ(sink.lines()[0],
            "Begin dump of 17 bytes:\n"
            "+0000   48 54 54 50 2f 31 2e 30 20 32 30 30 20 4f 4b 0d   HTTP/1.0 200 OK.\n" +
                second);
  // Both lines are 75 characters: an 8-character offset, 47 hex characters, a 3-space gap, 16 text
  // characters and a newline.
  EXPECT_EQ(second.size(), 75u);
}

TEST_F(LogTest, HexDumpPrintableColumn) {
  ASSERT_TRUE(LogInit(&sink, 7));
  const unsigned char data[] = {0x1f, 0x20, 0x7e, 0x7f, 0xff};
  FormatHexDump(data, sizeof data);
  std::string text = sink.lines().at(0);
  std::string line = text.substr(text.find('\n') + 1);
  // Column 58 is where the text column starts (8 + 47 + 3). Only 0x20 to 0x7e print as themselves;
  // 0x1f, 0x7f and 0xff print as '.'.
  EXPECT_EQ(line.substr(58, 5), ". ~..");
  EXPECT_EQ(line.substr(8, 14), "1f 20 7e 7f ff");

  sink.lines();
  FormatHexDump(data, 0);
  // Zero bytes produce only the "Begin dump" line.
  EXPECT_EQ(sink.lines().back(), "Begin dump of 0 bytes:\n");
}

TEST_F(LogTest, HexDumpWithoutSinkDoesNothing) {
  const unsigned char data[] = {1, 2, 3};
  FormatHexDump(data, sizeof data);  // before init: no sink, no crash
  // Init with a null sink still succeeds; the dump and the error after it must simply return.
  ASSERT_TRUE(LogInit(nullptr, 7));
  FormatHexDump(data, sizeof data);
  LogError("nowhere");
}

TEST_F(LogTest, ConcurrentLinesArriveIntact) {
  ASSERT_TRUE(LogInit(&sink, 4));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LogInfo("thread %d line %d %s", t, i, "payload-payload-payload");
    });
  for (auto& th : threads) th.join();
  auto lines = sink.lines();
  // 8 threads × 200 lines = 1600. The payload check shows that no line was cut or mixed with
  // another.
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) EXPECT_NE(l.find(" payload-payload-payload"), std::string::npos) << l;
}
