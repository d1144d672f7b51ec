// The real positions' snapshot.
#include <cstring>

#include "log.h"
#include "tessel_get_portfolio.h"
#include "tessel_instance.h"
#include "tessel_portfolio_read.h"
#include "tessel_portfolio_request.h"
#include "tessel_record_reader.h"

namespace tessel {
namespace {

constexpr const char* kSource = "tessel_get_real_pos";
constexpr u32 kSocketErrorLine = 23;  // the line a socket error's log names
constexpr const char* kRealPosPath = "/kv2/get-portfolio-rp-zbin.php";
constexpr u32 kListEnd = 14;

}  // namespace

// Each call takes one unit from the front of the block and returns the bytes it used: a kind
// value, the list's end mark, or one real position item.
i32 JRealPosParser::ParseBlock(const u8* data, u64 size) {
  if (size == 0) return -1;
  if (LogEnabled(LogLevel_Verbose)) {
    LogVerbose("RealPos data ready, available %d bytes", static_cast<int>(size));
    LogDump(data, size);
  }
  JRecordReader rd(*this, kSource, data, size);
  u32 section = 0;
  // A result above 0 means a kind value was read. It only sets section_, which later calls check.
  const i32 e = rd.ReadSmallValue(section);
  if (e > 0) {
    section_ = static_cast<i32>(section);
    return rd.Consumed();
  }
  // A value cut short returns 0 to wait while the record may still arrive, and otherwise fails as
  // a parse error.
  if (e == 0) return portfolio_read::Failed(rd, 0, __LINE__);
  // After a kListEnd kind, the next non-kind value must be the end mark. The gathered list goes to
  // the listener in one call, and section_ and records_ reset so a later list starts fresh.
  if (section_ == static_cast<i32>(kListEnd)) {
    PORTFOLIO_READ(rd, rd.ReadEnd());
    if (TesselGetRealPosListener* l = Final()) l->OnRealPos(cookie_, portfolio_, records_);
    section_ = -1;
    records_.clear();
    return rd.Consumed();
  }
  // Items may come before any kind value.
  JRealPos p;
  // Zeroed first so that fields the reads do not fill stay 0.
  memset(&p, 0, sizeof p);
  PORTFOLIO_READ(rd, portfolio_read::ReadRealPos(rd, p));
  // Any values after text1, symbol and amount are skipped up to the record's end.
  PORTFOLIO_READ(rd, rd.SkipRecord());
  if (!Append(records_, p)) return TesselError_BadResponse;
  return rd.Consumed();
}

bool JInstance::GetRealPos(const std::string& portfolio, u64 cookie, TesselGetRealPosListener* listener) {
  return SendSnapshot<TesselGetRealPosListener, JRealPosParser>(*this, portfolio, listener, cookie, kRealPosPath,
                                                                kSource, kSocketErrorLine);
}

}  // namespace tessel
