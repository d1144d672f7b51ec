// The order answers: the action-answer parser on arbitrary HTTP text, and
// the order-description parser on arbitrary answers and on arbitrary
// decoded records.
//
// Input: one byte choosing the parser (low 2 bits) and how the data arrives
// (the rest: pieces of 1 to 63 bytes, or 0: all at once), then the data.
//   0  action parser of a one-shot request (with its result latch)
//   1  action parser of a kept-alive connection (answers in a row)
//   2  description parser, the data as the whole HTTP answer
//   3  description parser, the data as decoded record bytes, compressed
//      behind a 200 header with a charset
// The data goes through Feed as a channel's receive would. Checked: Feed
// never consumes more than the buffer holds; a one-shot parser reports at
// most once; results carry no line feed and error codes are the parser's;
// a description's text is terminated within its field.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tessel/order_records.h"
#include "tessel_action_parser.h"
#include "tessel_cancel_order_request.h"
#include "tessel_request_framework.h"
#include "testing/market/zbin_encoder.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

struct ActionSink : TesselOrderActionResultListener {
  int reports = 0;
  u64 sum = 0;
  void OnActionResult(u64, const std::string& p, const std::string& e, const std::string& s, i64 orderNo,
                      const std::string& message, const std::string& action, u32 ext, u64 tag) override {
    Check(message.find('\n') == std::string::npos, "no line feed in a message");
    Check(message.size() <= JActionParser::kMaxAnswerBytes, "message bounded");
    sum += p.size() + e.size() + s.size() + static_cast<u64>(orderNo) + action.size() + ext + tag;
    for (char c : message) sum += static_cast<u8>(c);
    ++reports;
  }
  void OnError(u64, u64, const std::string& text, i32 code) override {
    Check(code == -1001, "error code");
    Check(!text.empty(), "error text");
    ++reports;
  }
};

struct DescrSink : TesselCancelOrderDescrListener {
  int reports = 0;
  u64 sum = 0;
  void OnDescription(const JOrderErrorDescr& d, u64) override {
    CheckTerminated(d.text);
    sum += strlen(d.text) + static_cast<u64>(d.orderNo) + static_cast<u64>(d.time);
    ++reports;
  }
  void OnError(u64, const std::string& text, i32 code) override {
    Check(code == -1001, "error code");
    Check(!text.empty(), "error text");
    ++reports;
  }
};

class Latch : public JActionResultGate {
 public:
  bool TryClaim() override { return latch.TrySet(); }
  JResultLatch latch;
};

// Feeds the bytes as receives of at most step bytes (0: as many as fit);
// stops at the first failure, as the channel does.
void FeedAll(TesselParser& parser, const uint8_t* data, size_t size, size_t step) {
  size_t at = 0;
  while (at < size) {
    size_t n = std::min(size - at, static_cast<size_t>(parser.GetFreeSpace()));
    if (step) n = std::min(n, step);
    const u64 held = parser.fill() + n;
    memcpy(parser.GetWritePointer(), data + at, n);
    const i32 r = parser.Feed(static_cast<i64>(n));
    if (r < 0) return;
    Check(static_cast<u64>(r) <= held, "consumed more than held");
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned kind = data[0] & 3;
  const size_t step = data[0] >> 2;
  ++data;
  --size;
  switch (kind) {
    case 0: {
      ActionSink sink;
      Latch latch;
      JActionParser parser(&sink, "P", "E", "S", 5, 6, 7);
      parser.SetResultGate(&latch);
      FeedAll(parser, data, size, step);
      Check(sink.reports <= 1, "one report for a one-shot answer");
      break;
    }
    case 1: {
      ActionSink sink;
      JActionParser parser(&sink);
      FeedAll(parser, data, size, step);
      break;
    }
    case 2: {
      DescrSink sink;
      JResultLatch latch;
      JGetCancelOrderDescrParser parser(&sink, 1);
      parser.SetResultLatch(&latch);
      FeedAll(parser, data, size, step);
      Check(sink.reports <= 1, "one report for a description");
      break;
    }
    default: {
      DescrSink sink;
      JResultLatch latch;
      JGetCancelOrderDescrParser parser(&sink, 1);
      parser.SetResultLatch(&latch);
      const std::vector<uint8_t> body = testing_support::ZbinEncoder::Compress(data, size);
      std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
      answer.append(reinterpret_cast<const char*>(body.data()), body.size());
      FeedAll(parser, reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), step);
      Check(sink.reports <= 1, "one report for a description");
      break;
    }
  }
  return 0;
}
