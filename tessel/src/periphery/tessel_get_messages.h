// Message history: one GET of "/kv2/get-messages-zbin.php" for the past
// messages of a channel, by message number or by time. The compressed
// answer is a list of records, each a number, a date-time and three texts
// sent as raw zero-terminated bytes; the whole list reaches the listener at
// its end mark.
#pragma once

#include <string>
#include <vector>

#include "tessel/listeners.h"
#include "tessel/message_history_records.h"
#include "tessel_lz77_parser.h"
#include "tessel_request_framework.h"

namespace tessel {

// The query of a history request, the channel percent-encoded and never
// cut. By number: from (and to, unless 0). By time: since (and till, unless
// 0), each JDateTime printed as its digits YYYYMMDDhhmmss.
std::string GetMessagesUrl(const std::string& channel, i64 from, i64 to, bool byTime);

// A state machine over the record stream, one step per ParseBlock call:
// the head of a record (number, time and the first text's tag), a text's
// bytes up to its zero byte (appended across calls, as the bytes arrive),
// the next text's tag, and the rest of the record after the third text.
// A text that grows past the bound without its zero byte fails the answer
// with "Message text too long" and -1001.
class JGetMessagesParser : public JLZ77Parser {
 public:
  static constexpr u64 kDefaultMaxTextBytes = u64{1} << 20;

  JGetMessagesParser(TesselGetMessagesListener* listener, std::string channel, u64 cookie);

  i32 ParseBlock(const u8* data, u64 size) override;
  i32 OnError(i32 code, const char* text) override;

  void SetResultLatch(JResultLatch* latch) { latch_ = latch; }
  void SetMaxTextBytes(u64 bytes) { maxTextBytes_ = bytes; }

 private:
  i32 ReadHead(const u8* data, u64 size);
  i32 ReadText(std::string& text, const u8* data, u64 size);
  i32 ReadTag(const u8* data, u64 size);
  i32 SkipRest(const u8* data, u64 size);

  TesselGetMessagesListener* listener_;
  std::vector<JHistoryMessage> records_;
  u64 cookie_;
  std::string channel_;
  // 0: a record's head or the list's end; 2, 4, 6: the bytes of text 1, 2,
  // 3; 3, 5: the tag of text 2, 3; 7: the rest of the record.
  u32 state_ = 0;
  u64 maxTextBytes_ = kDefaultMaxTextBytes;
  JResultLatch* latch_ = nullptr;
};

class JGetMessagesRequest : public JOneShotRequest<Http> {
 public:
  JGetMessagesRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                      TesselGetMessagesListener* listener, u64 cookie, std::string url);

 protected:
  void ReportError(const std::string& text, i32 code) override;

 private:
  TesselGetMessagesListener* listener_;
  u64 cookie_;
};

class JGetMessagesFactory : public JHttpRequestFactory {
 public:
  // from and to are the since and till times when byTime is set.
  JGetMessagesFactory(TesselGetMessagesListener* listener, const sockaddr_in& server, u64 cookie,
                      std::string channel, i64 from, i64 to, bool byTime)
      : listener_(listener), server_(server), cookie_(cookie), channel_(std::move(channel)), from_(from), to_(to),
        byTime_(byTime) {}
  JHttpRequest* Create(JConnectionManager* manager) override;

 private:
  TesselGetMessagesListener* listener_;
  sockaddr_in server_;
  u64 cookie_;
  std::string channel_;
  i64 from_;
  i64 to_;
  bool byTime_;
};

}  // namespace tessel
