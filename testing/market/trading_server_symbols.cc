// "/kv2/get-symbols-zbin.php": the securities reference list, compressed.
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"

namespace testing_support {

// Replacing the rows empties the cached compressed body, so the next guide request rebuilds it
// from the new list.
void TradingServer::SetSecurities(std::vector<SecurityRow> rows) {
  std::lock_guard<std::mutex> lock(mu_);
  securities_ = std::move(rows);
  guideCache_.clear();
}

// The block size changes how the payload is split into compressed blocks, so the cached body is
// dropped here too.
void TradingServer::SetGuideBlockSize(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  guideBlockSize_ = bytes;
  guideCache_.clear();
}

std::vector<uint8_t> TradingServer::GuidePayload() {
  std::lock_guard<std::mutex> lock(mu_);
  NibbleWriter w;
  WriteSecurities(w, securities_);
  return w.bytes();
}

void TradingServer::HandleGuide(const LoopbackRequest&, LoopbackConnection& conn) {
  std::vector<uint8_t> body;
  {
    std::lock_guard<std::mutex> lock(mu_);
    body = guideCache_;
  }
  // An empty copy means no body is cached yet. GuidePayload takes mu_ itself, so it runs after the
  // first lock is released, and the compressed result is stored under a second lock.
  if (body.empty()) {
    std::vector<uint8_t> payload = GuidePayload();
    std::lock_guard<std::mutex> lock(mu_);
    body = guideCache_ = ZbinEncoder::Compress(payload, guideBlockSize_);
  }
  conn.Write(HttpResponse(200, "OK", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                          {{"Content-Type", "application/octet-stream"}}, false));
}

}  // namespace testing_support
