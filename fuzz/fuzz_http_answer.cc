// The response parser base on arbitrary answers: the status line, the
// header fields and the body as it arrives, on one connection or on a
// kept-alive one carrying answers in a row.
//
// Input: one byte choosing the parser's ways (bit 0: every status accepted
// rather than refused unless 200; bit 1: a body line "END" ends the answer
// and the next bytes start a new one; the rest: pieces of 1 to 63 bytes,
// or 0: cuts derived from the data), then the bytes. The body parser under
// the base takes whole lines, waits for a line's end and fails on a line
// starting with '!'. Checked: the same bytes whole and in pieces give the
// same statuses, fields, lines, end and bytes left; Feed never consumes
// more than the buffer holds; nothing is heard after a failure, which is
// reported once.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "tessel/errors.h"
#include "tessel_parser.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

class LineParser : public TesselParser {
 public:
  LineParser(Trace& trace, bool acceptAll, bool keepAlive)
      : trace_(trace), acceptAll_(acceptAll), keepAlive_(keepAlive) {}

  i32 OnStatus(const char* data, u64 size, const char* status, const char* reason) override {
    Check(strlen(status) == 3, "a three-digit status");
    trace_.Deliver('S');
    trace_.AddText(status);
    trace_.AddText(reason);
    return acceptAll_ ? 0 : TesselParser::OnStatus(data, size, status, reason);
  }
  i32 OnHeader(const char* name, const char* value) override {
    Check(strchr(name, ':') == nullptr, "a field name holds no colon");
    Check(strstr(value, "\r\n") == nullptr, "a field value holds no line end");
    trace_.Deliver('H');
    trace_.AddText(name);
    trace_.AddText(value);
    return 0;
  }
  i32 ParseBody(const char* data, u64 size) override {
    const void* end = memchr(data, '\n', size);
    if (!end) return 0;
    const std::string_view line(data, static_cast<size_t>(static_cast<const char*>(end) - data));
    if (!line.empty() && line[0] == '!') {
      SetErrorText("Bad line");
      return TesselError_BadResponse;
    }
    trace_.Deliver('B');
    trace_.AddText(line);
    if (keepAlive_ && line == "END") ClearHeaderParsed();
    return static_cast<i32>(line.size() + 1);
  }
  i32 OnError(i32 code, const char* text) override {
    TesselParser::OnError(code, text);
    trace_.Fail(code, text);
    return code;
  }

 private:
  Trace& trace_;
  bool acceptAll_;
  bool keepAlive_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool acceptAll = data[0] & 1;
  const bool keepAlive = data[0] & 2;
  const size_t step = data[0] >> 2;
  ++data;
  --size;
  CheckSplitInvariance(
      [&](Trace& trace, Pieces pieces) {
        LineParser parser(trace, acceptAll, keepAlive);
        const i32 r = FeedAnswer(parser, data, size, pieces);
        if (r >= 0) {
          // How the answers left the connection, and what waits unparsed.
          trace.Add(parser.keepAliveMax());
          trace.Add(parser.connectionClose());
          trace.Add(parser.headerCount());
          trace.Add(parser.headerParsed());
          trace.Add(parser.fill());
        }
        return r;
      },
      Pieces::StepOrData(step, data, size));
  return 0;
}
