// The securities reference list: one GET of "/kv2/get-symbols-zbin.php?"
// whose compressed answer holds up to four lists. Kind 4 holds the
// securities, kinds 1 to 3 short code-and-text records; all four reach the
// listener together when the securities list ends.
#pragma once

#include <vector>

#include "tessel/listeners.h"
#include "tessel/security_records.h"
#include "tessel_lz77_parser.h"
#include "tessel_request_framework.h"

namespace tessel {

class JRecordReader;

// The lists of one answer are bounded: records beyond kDefaultMaxAnswerBytes
// (or the bound set) fail the answer with "Securities list too large" and
// -1001 to the listener, instead of taking whatever memory a small,
// highly compressed answer can expand to.
class JGuideParser : public JLZ77Parser {
 public:
  // About 270,000 securities (or 800,000 short records): many times the
  // largest real list, which holds tens of thousands.
  static constexpr u64 kDefaultMaxAnswerBytes = u64{256} << 20;

  explicit JGuideParser(TesselReferenceSecuritiesListener* listener);

  i32 ParseBlock(const u8* data, u64 size) override;
  i32 OnError(i32 code, const char* text) override;

  void SetResultLatch(JResultLatch* latch) { latch_ = latch; }

  // The bound on the records the four lists hold together, in bytes; no
  // list reserves storage past it.
  void SetMaxAnswerBytes(u64 bytes) { maxAnswerBytes_ = bytes; }
  // The bytes of the records held now.
  u64 heldBytes() const;

 private:
  // One record of the open list, as ParseBlock returns it.
  i32 ReadSecurity(JRecordReader& rd);
  i32 ReadEntry(JRecordReader& rd);
  // Appends the record when the bound allows it; false, with the error text
  // set, when not.
  template <typename Record>
  bool Append(std::vector<Record>& list, const Record& record);

  // Securities are collected in blocks of this many, so a long list is
  // never copied to grow: at its end the blocks go into one list of the
  // exact size, each let go of once copied, and the memory a list takes
  // while it is handed over is little more than the list itself.
  static constexpr size_t kSecurityBlock = 1024;

  TesselReferenceSecuritiesListener* listener_;
  u32 kind_ = 0;  // 0: no list open
  std::vector<std::vector<JSecurity>> securityBlocks_;
  u64 securityCount_ = 0;
  std::vector<JGuideEntry> lists_[3];
  JResultLatch* latch_ = nullptr;
  u64 maxAnswerBytes_ = kDefaultMaxAnswerBytes;
};

class JGetGuideRequest : public JOneShotRequest<Http> {
 public:
  JGetGuideRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                   TesselReferenceSecuritiesListener* listener);

 protected:
  void ReportError(const std::string& text, i32 code) override;

 private:
  TesselReferenceSecuritiesListener* listener_;
};

class JGetGuideFactory : public JHttpRequestFactory {
 public:
  JGetGuideFactory(TesselReferenceSecuritiesListener* listener, const sockaddr_in& server)
      : listener_(listener), server_(server) {}
  JHttpRequest* Create(JConnectionManager* manager) override;

 private:
  TesselReferenceSecuritiesListener* listener_;
  sockaddr_in server_;
};

}  // namespace tessel
