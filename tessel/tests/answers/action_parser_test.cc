/*
 * These tests check the parser that reads HTTP answers to order actions. For each answer it
 * reports to a listener either a result or an error. A result holds the action name from the
 * body's markup, the order number and ext id from headers, and the message converted to CP1251.
 * Each answer is fed through the parser's own receive buffer by FeedText in several piece sizes,
 * so each expectation must hold however the bytes arrive. Describe flattens reports into strings,
 * so a whole sequence is compared at once. A one-shot parser carries the request's names, order,
 * ext id and tag; one made with only a listener shows zeros and empty names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/errors.h"
#include "tessel_action_parser.h"
#include "testing/support/action_results.h"

using namespace tessel;
using testing_support::ActionReport;
using testing_support::ActionResultRecorder;

namespace {

// CP1251 "Заявка будет снята" and its UTF-8 form.
const std::string kWillBeCancelled1251 = "\xC7\xE0\xFF\xE2\xEA\xE0\x20\xE1\xF3\xE4\xE5\xF2\x20\xF1\xED\xFF\xF2\xE0";
const std::string kWillBeCancelledUtf8 =
    "\xD0\x97\xD0\xB0\xD1\x8F\xD0\xB2\xD0\xBA\xD0\xB0 \xD0\xB1\xD1\x83\xD0\xB4\xD0\xB5\xD1\x82 "
    "\xD1\x81\xD0\xBD\xD1\x8F\xD1\x82\xD0\xB0";

// Feeds text in pieces of step bytes (0: at once), never more than the
// parser's free space, like a receive. Returns the last result; checks that
// no call consumes more than the parser holds.
i32 FeedText(TesselParser& parser, const std::string& text, size_t step = 0) {
  // A step of 0 feeds the whole text in one piece, still capped by the parser's free space.
  if (step == 0) step = text.size();
  i32 r = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t n = std::min<size_t>({step, text.size() - at, parser.GetFreeSpace()});
    // Bytes the parser holds after this write; Feed's result may not exceed it, e.g. fill 3 and n
    // 7 allow at most 10.
    const u64 before = parser.fill() + n;
    memcpy(parser.GetWritePointer(), text.data() + at, n);
    r = parser.Feed(static_cast<i64>(n));
    // A negative result stops feeding and is returned as it is.
    if (r < 0) return r;
    EXPECT_LE(static_cast<u64>(r), before);
    at += n;
  }
  return r;
}

std::string Answer(const std::string& statusLine, const std::string& headers, const std::string& body) {
  // The headers text ends with its own CR LF, so the added CR LF makes the blank line, e.g.
  // ("HTTP/1.0 200 OK", "", "x") gives "HTTP/1.0 200 OK\r\n\r\nx".
  return statusLine + "\r\n" + headers + "\r\n" + body;
}

std::string Describe(const ActionReport& r) {
  // An error shows only code, message and ext id; a result shows every field, so a wrong field
  // appears in the diff.
  if (r.error) return "error " + std::to_string(r.code) + " '" + r.message + "' ext " + std::to_string(r.extOrderId);
  return "result " + r.action + " no " + std::to_string(r.orderNo) + " '" + r.message + "' ext " +
         std::to_string(r.extOrderId) + " tag " + std::to_string(r.tag) + " " + r.portfolio + "/" + r.exchange + "/" +
         r.security;
}

std::vector<std::string> Describe(const std::vector<ActionReport>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(Describe(r));
  return out;
}

// A one-shot parser for P/E/S, order 0, ext 7, tag 9, as a place request
// makes it.
struct OneShot {
  ActionResultRecorder listener;
  JActionParser parser{&listener, "P", "E", "S", 0, 7, 9};
};

// Lets only the first claim through, as a one-shot request's latch does.
class OnceGate : public JActionResultGate {
 public:
  // exchange returns the old value, so only the first call sees false and is let through.
  bool TryClaim() override { return !claimed_.exchange(true); }

 private:
  std::atomic<bool> claimed_{false};
};

}  // namespace

// Each case must give exactly one report. Example: with Content-Length 6, the body of "the markup
// is looked for inside the body only" is "<a>msg", which holds no '<' after the message, so the
// "<b>" beyond the length is not read and the answer fails.
TEST(ActionParser, OneAnswerWholeOrByteByByte) {
  struct Case {
    const char* what;
    std::string answer;
    std::string report;
  } cases[] = {
      {"accepted", Answer("HTTP/1.1 200 OK", "X-Order-NO: 123\r\n", "<place-order></place-order>"),
       "result place-order no 123 '' ext 7 tag 9 P/E/S"},
      {"headers name order and ext id",
       Answer("HTTP/1.0 200 OK", "X-Order-NO: -42\r\nX-Order-NO-EXT: 4294967295\r\nContent-Length: 27\r\n",
              "<place-order></place-order>"),
       "result place-order no -42 '' ext 4294967295 tag 9 P/E/S"},
      {"refused with a reason in CP1251",
       Answer("HTTP/1.0 500 Internal", "Content-Type: text/html; charset=windows-1251\r\n",
              "<place-order>\xCD\xE5\xF2 \xE4\xE5\xED\xE5\xE3</place-order>"),
       "result place-order no 0 '\xCD\xE5\xF2 \xE4\xE5\xED\xE5\xE3' ext 7 tag 9 P/E/S"},
      {"refused without a message carries the reason phrase",
       Answer("HTTP/1.0 500 Order refused", "", "<place-order></place-order>"),
       "result place-order no 0 'Order refused' ext 7 tag 9 P/E/S"},
      {"refused without message nor reason", Answer("HTTP/1.0 500 ", "", "<place-order></place-order>"),
       "result place-order no 0 'Http status 500' ext 7 tag 9 P/E/S"},
      {"utf-8 converted to CP1251",
       Answer("HTTP/1.0 200 OK", "Content-Type: text/html;charset=utf-8\r\n",
              "<cancel-order>" + kWillBeCancelledUtf8 + "</cancel-order>"),
       "result cancel-order no 0 '" + kWillBeCancelled1251 + "' ext 7 tag 9 P/E/S"},
      {"unknown charset: raw bytes",
       Answer("HTTP/1.0 200 OK", "Content-Type: text/html; charset=no-such-set\r\n",
              "<move-order>\xC0\xC1</move-order>"),
       "result move-order no 0 '\xC0\xC1' ext 7 tag 9 P/E/S"},
      {"a character CP1251 lacks: raw bytes",
       Answer("HTTP/1.0 200 OK", "Content-Type: text/html; charset=UTF-8\r\n",
              "<move-order>a\xE4\xB8\xAD?</move-order>"),
       "result move-order no 0 'a\xE4\xB8\xAD?' ext 7 tag 9 P/E/S"},
      {"line feeds go, carriage returns stay", Answer("HTTP/1.0 200 OK", "", "<place-order>a\r\nb\n</x>"),
       "result place-order no 0 'a\rb' ext 7 tag 9 P/E/S"},
      {"'>' first: empty action", Answer("HTTP/1.0 200 OK", "", ">msg<"), "result  no 0 'msg' ext 7 tag 9 P/E/S"},
      {"'>' second: empty action", Answer("HTTP/1.0 200 OK", "", "<>msg<"), "result  no 0 'msg' ext 7 tag 9 P/E/S"},
      {"header names are exact", Answer("HTTP/1.0 200 OK", "x-order-no: 5\r\nX-Order-No: 6\r\n", "<a>b<"),
       "result a no 0 'b' ext 7 tag 9 P/E/S"},
      {"unreadable and overflowing numbers leave the request's values",
       Answer("HTTP/1.0 200 OK", "X-Order-NO: 99999999999999999999\r\nX-Order-NO-EXT: 4294967296\r\n", "<a>b<"),
       "result a no 0 'b' ext 7 tag 9 P/E/S"},
      {"not found", Answer("HTTP/1.0 404 Not Found", "", "<place-order></place-order>"),
       "error -1001 'Not Found' ext 7"},
      {"unauthorised", Answer("HTTP/1.0 401 Unauthorized", "", ""), "error -1001 'Unauthorized' ext 7"},
      {"forbidden", Answer("HTTP/1.0 403 Forbidden", "", ""), "error -1001 'Forbidden' ext 7"},
      {"status without blank", Answer("HTTP/1.0 200", "", "<a>b<"), "error -1001 'Bad http response' ext 7"},
      {"a whole body without a message", Answer("HTTP/1.0 200 OK", "Content-Length: 12\r\n", "<place-order"),
       "error -1001 'Bad order answer' ext 7"},
      {"the markup is looked for inside the body only", Answer("HTTP/1.0 200 OK", "Content-Length: 6\r\n", "<a>msg<b>"),
       "error -1001 'Bad order answer' ext 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each answer is fed whole (0), byte by byte (1) and in 7-byte pieces.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(step);
      // Each split gets a fresh parser and listener, so reports from an earlier run are not
      // counted.
      OneShot s;
      FeedText(s.parser, c.answer, step);
      EXPECT_EQ(Describe(s.listener.reports()), std::vector<std::string>{c.report});
    }
  }
}

TEST(ActionParser, NoResultUntilTheMessageEnds) {
  OneShot s;
  const std::string answer = Answer("HTTP/1.0 200 OK", "X-Order-NO: 1\r\n", "<place-order>done</place-order>");
  // The first "place-" is the one in the body's markup, so cut lands after "pla", inside the
  // action name.
  const size_t cut = answer.find("place-") + 3;  // inside the action name
  FeedText(s.parser, answer.substr(0, cut));
  EXPECT_EQ(s.listener.count(), 0u);
  FeedText(s.parser, answer.substr(cut));
  EXPECT_EQ(Describe(s.listener.reports()),
            std::vector<std::string>{"result place-order no 1 'done' ext 7 tag 9 P/E/S"});
}

// A parser made with only a listener reports ext 0, tag 0 and empty names ("//"). The ext id 3 of
// the first answer is not carried into the second. Content-Length 33 is the 29 bytes of markup
// plus the 4 trailing CR LF bytes.
TEST(ActionParser, AnswersInARowOnOneConnection) {
  // Each answer stands on its own headers: the second has no ext id and no
  // charset, the first a body longer than its markup, the third a body
  // without markup.
  const std::string stream =
      Answer("HTTP/1.1 200 OK",
             "X-Order-NO: 11\r\nX-Order-NO-EXT: 3\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 33\r\n",
             "<place-order>OK</place-order>\r\n\r\n") +
      Answer("HTTP/1.1 500 Refused", "X-Order-NO: 12\r\nContent-Length: 14\r\n", "<move-order>\xC0<") +
      Answer("HTTP/1.1 200 OK", "X-Order-NO-EXT: 5\r\nContent-Length: 5\r\n", "hello") +
      Answer("HTTP/1.1 200 OK", "Content-Length: 29\r\n", "<cancel-order></cancel-order>");
  // The third answer's failure does not end the stream: the fourth is still read and reported.
  const std::vector<std::string> expected = {
      "result place-order no 11 'OK' ext 3 tag 0 //",
      "result move-order no 12 '\xC0' ext 0 tag 0 //",
      "error -1001 'Bad order answer' ext 5",
      "result cancel-order no 0 '' ext 0 tag 0 //",
  };
  // Steps 0 to 39 are tried one by one, then in jumps of 37 up to the whole stream; step 0 feeds
  // it all at once.
  for (size_t step = 0; step <= stream.size(); step += (step < 40 ? 1 : 37)) {
    SCOPED_TRACE(step);
    ActionResultRecorder listener;
    JActionParser parser(&listener);
    ASSERT_GE(FeedText(parser, stream, step), 0);
    EXPECT_EQ(Describe(listener.reports()), expected);
    // A fill of 0 shows that every byte was consumed, including the first body's trailing CR LF
    // pairs.
    EXPECT_EQ(parser.fill(), 0u);
    EXPECT_EQ(parser.headerCount(), 4u);
  }
}

TEST(ActionParser, AnAnswerWithoutLengthRunsToTheClose) {
  // Whatever follows its message is still its body, wherever the reads are
  // cut: here a next answer's bytes, which never fail the connection.
  const std::string stream = Answer("HTTP/1.1 200 OK", "X-Order-NO: 4\r\n", "<place-order>done</place-order>") +
                             Answer("HTTP/1.1 200 OK", "Content-Length: 25\r\n", "<move-order></move-order>");
  // Without a Content-Length, the second answer's bytes count as the first one's body, so only one
  // header is parsed and only one report is made.
  for (size_t step = 0; step <= stream.size(); ++step) {
    SCOPED_TRACE(step);
    ActionResultRecorder listener;
    JActionParser parser(&listener);
    ASSERT_GE(FeedText(parser, stream, step), 0);
    EXPECT_EQ(Describe(listener.reports()), std::vector<std::string>{"result place-order no 4 'done' ext 0 tag 0 //"});
    EXPECT_EQ(parser.headerCount(), 1u);
  }
}

TEST(ActionParser, RestartDropsAnAnswerCutShort) {
  ActionResultRecorder listener;
  JActionParser parser(&listener);
  FeedText(parser, Answer("HTTP/1.1 200 OK", "X-Order-NO: 1\r\nContent-Length: 40\r\n", "<place-order>hal"));
  EXPECT_TRUE(parser.headerParsed());
  // The half-read answer, which declared 40 bytes, is dropped without a report, and the next bytes
  // are read from a status line again.
  parser.RestartAnswer();
  EXPECT_FALSE(parser.headerParsed());
  // (The connection's own buffer is the stream's to reset: here it is empty.)
  FeedText(parser, Answer("HTTP/1.1 200 OK", "Content-Length: 27\r\n", "<place-order></place-order>"));
  EXPECT_EQ(Describe(listener.reports()), std::vector<std::string>{"result place-order no 0 '' ext 0 tag 0 //"});
}

TEST(ActionParser, AnAnswerTextHasABound) {
  OneShot s;
  const std::string header = Answer("HTTP/1.0 200 OK", "", "");
  // One byte over kMaxAnswerBytes and no Content-Length, so the whole body counts toward the
  // bound.
  const std::string body(JActionParser::kMaxAnswerBytes + 1, 'x');
  EXPECT_LT(FeedText(s.parser, header + body, 4096), 0);
  EXPECT_EQ(Describe(s.listener.reports()), std::vector<std::string>{"error -1001 'Order answer too long' ext 7"});
}

TEST(ActionParser, GateLetsOneReportThrough) {
  OneShot s;
  OnceGate gate;
  s.parser.SetResultGate(&gate);
  // A result, then bytes that fail as a second answer: only the result.
  FeedText(s.parser, Answer("HTTP/1.0 200 OK", "", "<place-order></place-order>"));
  // "garbage" has no valid status line and fails as a second answer, but the gate was already
  // claimed by the result, so that error is not reported.
  FeedText(s.parser, "garbage\r\n\r\n");
  ASSERT_EQ(s.listener.count(), 1u);
  EXPECT_FALSE(s.listener.reports()[0].error);
}

TEST(ActionParser, NoListenerNoCalls) {
  // With a null listener, the parser still returns its results: positive for an answer read,
  // negative for a refused one.
  JActionParser parser(nullptr, "P", "E", "S", 1, 2, 3);
  EXPECT_GT(FeedText(parser, Answer("HTTP/1.0 200 OK", "", "<place-order></place-order>")), 0);
  JActionParser refused(nullptr);
  EXPECT_LT(FeedText(refused, Answer("HTTP/1.0 404 Not Found", "", "")), 0);
}

TEST(ActionParser, HeaderValues) {
  struct CharsetCase {
    const char* value;
    bool found;
    const char* charset;
  } charsets[] = {
      {"text/html;charset=windows-1251;x=y", true, "windows-1251"},
      {"text/html; charset=UTF-8", true, "UTF-8"},
      {"text/html; charset = \"koi8-r\" ", true, " \"koi8-r\" "},
      {"text/html; charset", false, ""},
      {"text/html; Charset=utf-8", false, ""},
      {"text/html", false, ""},
  };
  // The charset name is matched case-sensitively and needs an '='. The value runs to ';' or to the
  // end, with its blanks and quotes kept. When nothing is found, out keeps its old value.
  for (const auto& c : charsets) {
    SCOPED_TRACE(c.value);
    std::string out = "kept";
    EXPECT_EQ(JActionParser::ReadCharset(c.value, out), c.found);
    EXPECT_EQ(out, c.found ? c.charset : "kept");
  }
  struct NumberCase {
    const char* text;
    bool ok64;
    i64 v64;
    bool ok32;
    u32 v32;
  } numbers[] = {
      {"123", true, 123, true, 123},
      {"  +7xyz", true, 7, true, 7},
      {"-9223372036854775808", true, INT64_MIN, false, 0},
      {"9223372036854775807", true, INT64_MAX, false, 0},
      {"9223372036854775808", false, 0, false, 0},
      {"4294967295", true, 4294967295, true, 4294967295u},
      {"4294967296", true, 4294967296, false, 0},
      {"", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {"x1", false, 0, false, 0},
  };
  // Leading blanks and '+' are accepted and trailing text is ignored. ReadUInt32 refuses negatives
  // and anything above 4294967295, while ReadInt64 refuses values beyond its range. Empty text, a
  // lone '-' and a leading letter fail both.
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.text);
    i64 v64 = 0;
    u32 v32 = 0;
    EXPECT_EQ(JActionParser::ReadInt64(c.text, v64), c.ok64);
    // The values are compared only when the read succeeds.
    if (c.ok64) {
      EXPECT_EQ(v64, c.v64);
    }
    EXPECT_EQ(JActionParser::ReadUInt32(c.text, v32), c.ok32);
    if (c.ok32) {
      EXPECT_EQ(v32, c.v32);
    }
  }
}
