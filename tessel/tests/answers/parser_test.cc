/*
 * Drives TesselParser through Recorder, a subclass whose header, body, error and status hooks
 * write what they are handed into vectors. FeedText copies text to the parser's write pointer in
 * pieces no larger than the free space, then calls Feed with the piece's size, so each test
 * controls how an answer arrives. The tests check that a header waits for its empty line and that
 * results do not depend on how the bytes are split. They also cover how status lines become errors
 * and log lines, the Keep-Alive and Connection headers, the stop check, bodies that consume
 * nothing or end early, buffer overflow, tracking events and charset conversion.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tessel/errors.h"
#include "log.h"
#include "tessel_parser.h"
#include "testing/support/recording_logger.h"

using namespace tessel;

namespace {

// Records what the base hands to the overridable operations. The body is
// consumed whole unless told otherwise.
class Recorder : public TesselParser {
 public:
  i32 OnHeader(const char* name, const char* value) override {
    headers.push_back(std::string(name) + "=" + value);
    return 0;
  }
  i32 ParseBody(const char* data, u64 size) override {
    // Returning 0 leaves every byte in the buffer, so the next Feed hands the same bytes back
    // together with the new ones.
    if (consumeNothing) return 0;
    body.append(data, size);
    // Ends the first answer inside this call. ClearHeaderParsed makes the following bytes parse as
    // a new header. `take` counts only the bytes of this call that belong to the first answer.
    // Example: nextAnswerAfter 2, body empty, 29 bytes "abHTTP/1.0 ... cd" arrive, body size
    // becomes 29, and take = 29 - (29 - 2) = 2.
    if (nextAnswerAfter && body.size() >= nextAnswerAfter) {
      ClearHeaderParsed();
      u64 take = size - (body.size() - nextAnswerAfter);
      body.resize(nextAnswerAfter);
      nextAnswerAfter = 0;
      return static_cast<i32>(take);
    }
    return static_cast<i32>(size);
  }
  i32 OnError(i32 code, const char* text) override {
    errors.push_back(std::to_string(code) + ":" + text);
    // The code is returned unchanged, so the error's own code becomes the hook's result.
    return code;
  }
  i32 OnStatus(const char* data, u64 size, const char* status, const char* reason) override {
    statuses.push_back(std::string(status) + "|" + reason);
    // Forwards to the base so its own status handling still runs; the log lines checked in
    // StatusLines come from there.
    return TesselParser::OnStatus(data, size, status, reason);
  }

  // Feeds the text in pieces of `step` bytes; returns the last result.
  i32 FeedText(const std::string& text, size_t step = 0) {
    if (step == 0) step = text.size();
    i32 r = 0;
    for (size_t at = 0; at < text.size();) {
      // Like a receive: never more than the free space.
      size_t n = std::min<size_t>({step, text.size() - at, GetFreeSpace()});
      memcpy(GetWritePointer(), text.data() + at, n);
      r = Feed(static_cast<i64>(n));
      // A negative result ends feeding at once. Otherwise the last Feed's result is returned, so 0
      // means the final piece completed nothing.
      if (r < 0) return r;
      at += n;
    }
    return r;
  }

  // Headers are stored as "name=value", errors as "code:text" and statuses as "status|reason", so
  // tests compare them as plain strings.
  std::vector<std::string> headers, errors, statuses;
  std::string body;
  bool consumeNothing = false;
  // Zero means the body never ends early; a positive value is the body length after which the next
  // bytes start a new answer.
  size_t nextAnswerAfter = 0;
};

}  // namespace

// The line without a colon yields no header, and the tab and spaces after "X-A:" are trimmed from
// the value. Every split from 1 byte up to size-1 must give the same body, the same headers and
// exactly one parsed header.
TEST(Parser, SameResultWholeOrSplitAtEveryByte) {
  const std::string answer =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-A:\t  spaced\r\nno colon line\r\n\r\nbody bytes here";
  Recorder whole;
  ASSERT_GE(whole.FeedText(answer), 0);
  EXPECT_EQ(whole.body, "body bytes here");
  EXPECT_EQ(whole.headers, (std::vector<std::string>{"Content-Type=text/plain", "X-A=spaced"}));
  for (size_t step = 1; step < answer.size(); ++step) {
    Recorder split;
    ASSERT_GE(split.FeedText(answer, step), 0) << step;
    EXPECT_EQ(split.body, whole.body) << step;
    EXPECT_EQ(split.headers, whole.headers) << step;
    EXPECT_EQ(split.headerCount(), 1u);
  }
}

TEST(Parser, HeaderWaitsForTheEmptyLineAndKeepsBytes) {
  Recorder p;
  // "HTTP/1.0 200 OK\r\n" is 17 bytes and "A: b\r\n" is 6, so all 23 stay unconsumed until the
  // empty line arrives.
  EXPECT_EQ(p.FeedText("HTTP/1.0 200 OK\r\nA: b\r\n"), 0);
  EXPECT_EQ(p.fill(), 23u);
  EXPECT_FALSE(p.headerParsed());
  EXPECT_GT(p.FeedText("\r\nX"), 0);
  EXPECT_EQ(p.body, "X");
}

TEST(Parser, StatusLines) {
  struct Case {
    std::string line;
    bool ok;
    const char* status;  // what OnStatus saw, if anything
    const char* error;   // what OnError got, when not the status's reason
  } cases[] = {
      {"HTTP/1.0 200 OK", true, "", nullptr},
      {"HTTP/1.0 200 ", true, "", nullptr},
      {"HTTP/1.0\t200\tOK", true, "", nullptr},
      {"HTTP/1.0 200   two words", true, "", nullptr},
      {"HTTP/1.0 200", false, "", nullptr},
      {"garbage", false, "", nullptr},
      {"HTTP/1.0 404 Not Found", false, "404|Not Found", nullptr},
      {"HTTP/1.0 401 Unauthorized", false, "401|Unauthorized", nullptr},
      {"HTTP/1.0 403 Forbidden", false, "403|Forbidden", nullptr},
      // A reason is readable text or the status's fixed text.
      {"HTTP/1.0 503 ", false, "503|", "-1001:Http status 503"},
      {"HTTP/1.0 503 \t ", false, "503|", "-1001:Http status 503"},
      {"HTTP/1.0 503 Busy  ", false, "503|Busy", nullptr},
      {"HTTP/1.0 404 Not\x01Found", false, "404|", "-1001:Http status 404"},
      // Bytes that are not a status line never pass for a status or reason.
      {"\x8b\x1f\x08 \xff\xfe \x01\x02 random", false, "", nullptr},
      {"XTTP/1.0 404 Not Found", false, "", nullptr},
      {"HTTP/1.0 4040 Not Found", false, "", nullptr},
      {"HTTP/1.0 4x4 Not Found", false, "", nullptr},
      {"HTTP/ 200 OK", false, "", nullptr},
  };
  testing_support::RecordingLogger sink;
  ASSERT_TRUE(LogInit(&sink, 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Recorder p;
    // The "\r\n\r\n" suffix ends both the status line and the header, so each line is judged on
    // its own.
    i32 r = p.FeedText(c.line + "\r\n\r\n");
    EXPECT_EQ(r >= 0, c.ok);
    if (!c.ok) {
      ASSERT_EQ(p.errors.size(), 1u);
      // When OnStatus saw the line, the error text is its reason unless the case gives one.
      // substr(4) drops the three status digits and the '|' separator, so "404|Not Found" yields
      // "Not Found".
      if (*c.status) {
        EXPECT_EQ(p.statuses, std::vector<std::string>{c.status});
        std::string reason = std::string(c.status).substr(4);
        EXPECT_EQ(p.errors[0], c.error ? std::string(c.error) : "-1001:" + reason);
      } else {
        EXPECT_TRUE(p.statuses.empty());
        EXPECT_EQ(p.errors[0], "-1001:Bad http response");
      }
    }
  }
  // The logged code differs by status: 404 logs -1001, 401 logs -1002 and 403 logs -1003, while
  // the error each Recorder received was -1001 in every case.
  EXPECT_TRUE(sink.Contains("Error response: -1001, http code: 404, Not Found"));
  EXPECT_TRUE(sink.Contains("Error response: -1002, http code: 401, Unauthorized"));
  EXPECT_TRUE(sink.Contains("Error response: -1003, http code: 403, Forbidden"));
  EXPECT_TRUE(sink.Contains("Bad http response -1001"));
  LogShutdown();
}

// A parser whose owner has stopped (a disconnect from a listener) parses
// no further: what was parsed stays consumed, the rest is kept unparsed.
TEST(Parser, NothingIsParsedOnceStopped) {
  // Consumes one byte per call and raises `stop` after the second, so the stop check fires in the
  // middle of a body.
  struct OneAtATime : Recorder {
    i32 ParseBody(const char* data, u64 size) override {
      if (size == 0) return 0;
      body.push_back(data[0]);
      if (body.size() == 2) stop = true;
      return 1;
    }
    bool stop = false;
  } p;
  p.SetStopCheck([](const void* self) { return static_cast<const OneAtATime*>(self)->stop; }, &p);
  // 21 is the 19 header bytes ("HTTP/1.0 200 OK\r\n\r\n") plus "ab"; the other four body bytes
  // remain in the buffer.
  EXPECT_EQ(p.FeedText("HTTP/1.0 200 OK\r\n\r\nabcdef"), 21);
  EXPECT_EQ(p.body, "ab");
  EXPECT_EQ(p.fill(), 4u);
  // Once stopped, a new feed parses nothing and reports no error.
  EXPECT_EQ(p.FeedText("gh"), 0);
  EXPECT_EQ(p.body, "ab");
  EXPECT_TRUE(p.errors.empty());
}

TEST(Parser, KeepAliveAndConnectionHeaders) {
  struct Case {
    std::string headers;
    i32 max;
    bool close;
  } cases[] = {
      {"Keep-Alive: timeout=5, max=100\r\n", 100, false},
      {"Keep-Alive: timeout=5, max=100\r\nKeep-Alive: max=7\r\n", 100, false},
      {"Keep-Alive: timeout=5\r\n", TesselParser::kNoKeepAliveMax, false},
      {"Keep-Alive: timeout=5\r\nKeep-Alive: max=8\r\n", 8, false},
      {"Keep-Alive: max 100\r\n", 0, false},
      {"Keep-Alive: max=99999999999999999999\r\n", INT32_MAX, false},
      {"keep-alive: max=3\r\n", TesselParser::kNoKeepAliveMax, false},
      {"Connection: close\r\n", TesselParser::kNoKeepAliveMax, true},
      {"Connection: CLOSE\r\n", TesselParser::kNoKeepAliveMax, true},
      {"Connection: keep-alive, close\r\n", TesselParser::kNoKeepAliveMax, false},
  };
  // In these cases the first Keep-Alive header that has a max wins; a later one is used only when
  // the earlier one lacked it. "max 100" without '=' gives 0, an overflowing number is capped at
  // INT32_MAX, and the lower-case name "keep-alive" is not matched. "Connection" counts as close
  // only when the whole value is "close", in any letter case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    Recorder p;
    ASSERT_GE(p.FeedText("HTTP/1.0 200 OK\r\n" + c.headers + "\r\n"), 0);
    EXPECT_EQ(p.keepAliveMax(), c.max);
    EXPECT_EQ(p.connectionClose(), c.close);
  }
}

TEST(Parser, BodyThatConsumesNothingSeesTheBytesAgain) {
  Recorder p;
  p.consumeNothing = true;
  // 19 is the header alone; the body hook took nothing, so all 3 body bytes stay in the buffer.
  EXPECT_EQ(p.FeedText("HTTP/1.0 200 OK\r\n\r\nabc"), 19);  // the header only
  EXPECT_EQ(p.fill(), 3u);
  p.consumeNothing = false;
  // The kept "abc" is handed back together with "def", so 6 bytes are consumed in one call.
  EXPECT_EQ(p.FeedText("def"), 6);
  EXPECT_EQ(p.body, "abcdef");
}

TEST(Parser, SecondAnswerInOneFeed) {
  Recorder p;
  p.nextAnswerAfter = 2;
  // The first body ends after "ab". The rest of the same feed is parsed as a second status line
  // and header, whose "cd" joins the body.
  ASSERT_GT(p.FeedText("HTTP/1.0 200 OK\r\n\r\nabHTTP/1.0 200 OK\r\nK: v\r\n\r\ncd"), 0);
  EXPECT_EQ(p.headers, std::vector<std::string>{"K=v"});
  EXPECT_EQ(p.body, "abcd");
  EXPECT_EQ(p.headerCount(), 2u);
}

TEST(Parser, StaleBytesBeyondTheFillAreNeverMatched) {
  Recorder p;
  // The first body is exactly 10 bytes long, so it ends at the end of the feed and the buffer
  // holds only the second answer's bytes.
  p.nextAnswerAfter = 10;
  // The first answer leaves "\r\n\r\n" in the buffer past what the second
  // answer has filled so far.
  ASSERT_GT(p.FeedText("HTTP/1.0 200 OK\r\n\r\n0123456789"), 0);
  // The partial header has no empty line within the filled part, so nothing is parsed, even though
  // earlier bytes further along the buffer still read "\r\n\r\n".
  EXPECT_EQ(p.FeedText("HTTP/1.0 200 OK\r\nA: b"), 0);
  EXPECT_FALSE(p.headerParsed());
  EXPECT_TRUE(p.headers.empty());
}

TEST(Parser, FullBufferWithoutProgressIsAnError) {
  Recorder big;
  // 9000 header bytes with no line end, fed 1000 at a time, fill the buffer before the header can
  // finish.
  std::string header = "HTTP/1.0 200 OK\r\nX: " + std::string(9000, 'h');
  EXPECT_EQ(big.FeedText(header, 1000), TesselError_BadResponse);
  EXPECT_EQ(big.errors, std::vector<std::string>{"-1001:Http header too large"});

  Recorder stuck;
  stuck.consumeNothing = true;
  // Here the header completes, but a body hook that never consumes leaves the buffer to fill with
  // body bytes, which gives a different error text.
  EXPECT_EQ(stuck.FeedText("HTTP/1.0 200 OK\r\n\r\n" + std::string(9000, 'b'), 500), TesselError_BadResponse);
  EXPECT_EQ(stuck.errors, std::vector<std::string>{"-1001:Receive buffer overflow"});
}

namespace {
struct Tracker : JParserTracking {
  std::vector<std::string> events;
  // Event codes: P, p and x mean packet parsed, pending and failed; C, c and X mean the same for a
  // chunk. Parsed events carry their byte count.
  void OnPacketParsed(u64 n, i32 b) override { events.push_back("P" + std::to_string(n) + ":" + std::to_string(b)); }
  void OnPacketPending(u64 n) override { events.push_back("p" + std::to_string(n)); }
  void OnPacketFailed(u64 n) override { events.push_back("x" + std::to_string(n)); }
  void OnChunkParsed(u64 n, i32 b) override { events.push_back("C" + std::to_string(n) + ":" + std::to_string(b)); }
  void OnChunkPending(u64 n) override { events.push_back("c" + std::to_string(n)); }
  void OnChunkFailed(u64 n) override { events.push_back("X" + std::to_string(n)); }
};

class Failing : public Recorder {
 public:
  i32 ParseBody(const char* data, u64 size) override {
    // '!' fails through CheckParseResult with a source and line, which become part of the error
    // text; '?' returns a bare -7 with no text.
    if (size && data[0] == '!') return CheckParseResult(-1001, "src\\tessel_test_source", 42);
    if (size && data[0] == '?') return -7;
    return Recorder::ParseBody(data, size);
  }
};
}  // namespace

TEST(Parser, TrackingAndErrorTexts) {
  Tracker t;
  Failing p;
  p.SetTracking(&t);
  EXPECT_EQ(p.FeedText("HTTP/1.0 200 OK\r\n"), 0);
  EXPECT_EQ(p.FeedText("\r\nab"), 21);
  EXPECT_EQ(p.FeedText("!"), -1001);
  // The first feed leaves the header incomplete (c1). The second parses packet 1 with "ab" (P1:2)
  // and chunk 1 with 19 + 2 = 21 bytes (C1:21). The '!' feed fails packet 2 and then chunk 2.
  EXPECT_EQ(t.events, (std::vector<std::string>{"c1", "P1:2", "C1:21", "x2", "X2"}));
  EXPECT_EQ(p.errors.back(), "-1001:Parse error: src\\tessel_test_source, line 42");
  EXPECT_TRUE(p.errorText().empty());  // cleared once reported

  Failing q;
  EXPECT_EQ(q.FeedText("HTTP/1.0 200 OK\r\n\r\n?"), -7);
  // A negative result that carries no text is reported with the generic closing message.
  EXPECT_EQ(q.errors.back(), "-7:Some parse error, closing channel force!");
}

TEST(Parser, ConvertCharset) {
  struct Case {
    std::string in, from, to, out;
  } cases[] = {
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "utf-8", "CP1251", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"\xD0\x9F\xD1\x80", "UTF-8", "windows-1251", "\xCF\xF0"},
      {"a\xF0\x9F\x98\x80z", "utf-8", "CP1251", "a?z"},  // a character the target lacks
      {"plain", "no-such-charset", "CP1251", "plain"},
      {"", "utf-8", "CP1251", ""},
      {"\xCF\xF0", "CP1251", "UTF-8", "\xD0\x9F\xD1\x80"},  // grows
  };
  for (const Case& c : cases) {
    // Starting from "stale" shows that the output is replaced, not appended to. An unknown source
    // charset returns the input unchanged, and an empty input gives an empty output.
    std::string out = "stale";
    TesselParser::ConvertCharset(out, c.in, c.from, c.to);
    EXPECT_EQ(out, c.out) << c.from << " " << c.in;
  }
}
