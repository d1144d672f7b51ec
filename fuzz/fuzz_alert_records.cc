// The alert list's record parser on arbitrary decoded bytes.
//
// Input: one byte telling how the data arrives (pieces of 1 to 255 bytes,
// or 0: all at once), then the data. The parser runs as the decoder drives
// it: each call sees exactly the bytes pending (in a buffer of that size,
// so any read past them is caught), and more arrive only when it waits.
// Checked: a call never consumes more than it was given, waits only below
// the parser's largest legal record, every alert it delivers has its texts
// terminated, and the listener hears at most one report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tessel_alerts.h"

using namespace tessel;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

// Reads every field of what it gets, so that anything uninitialised or out
// of bounds shows.
struct Sink : TesselAlertsListener {
  u64 sum = 0;
  int reports = 0;
  template <typename T>
  void Touch(const T& value) {
    unsigned char bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes) sum += b;
  }
  void OnAlerts(u64 reserved, std::vector<JAlert>& alerts, u64 cookie) override {
    Check(reserved == 0 && cookie == 7, "reserved and cookie");
    for (const JAlert& a : alerts) {
      for (const char* text : {a.text1, a.text2, a.text3}) Check(memchr(text, 0, 64) != nullptr, "text terminated");
      for (const char* text : {a.longText1, a.longText2, a.longText3})
        Check(memchr(text, 0, 256) != nullptr, "long text terminated");
      Touch(a);
      sum += strlen(a.text1) + strlen(a.longText3);
    }
    ++reports;
  }
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    Check(cookie == 7, "cookie");
    Check(code == TesselError_BadResponse, "error code");
    Check(!text.empty(), "error text");
    ++reports;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0];  // 0: all at once
  ++data;
  --size;
  Sink sink;
  JResultLatch latch;
  JAlertsParser parser(&sink, 7);
  parser.SetResultLatch(&latch);

  std::vector<uint8_t> pending;
  size_t fed = 0;
  size_t consumed = 0;
  for (;;) {
    const size_t available = pending.size() - consumed;
    i32 r = 0;
    if (available > 0) {
      std::vector<uint8_t> exact(pending.begin() + static_cast<std::ptrdiff_t>(consumed), pending.end());
      r = parser.ParseBlock(exact.data(), exact.size());
      Check(r <= static_cast<i32>(exact.size()), "consumed more than given");
      Check(r != 0 || exact.size() < parser.recordWaitLimit(), "waits only below its largest legal record");
    }
    if (r < 0) {
      // As the channel does: the parser reports, the answer ends.
      parser.OnError(r, "Parse error");
      break;
    }
    if (r > 0) {
      consumed += static_cast<size_t>(r);
      continue;
    }
    if (fed == size) break;
    const size_t n = step ? std::min(step, size - fed) : size - fed;
    pending.insert(pending.end(), data + fed, data + fed + n);
    fed += n;
  }
  Check(sink.reports <= 1, "at most one report");
  return 0;
}
