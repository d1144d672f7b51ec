/*
 * Parses the compressed answer of the securities reference request, and makes and starts that
 * one-shot request. ParseBlock handles one record at a time. With no list open, a record names the
 * kind of the next list. Kind 4 records go to ReadSecurity and kinds 1 to 3 to ReadEntry, and an
 * end record closes the open list. Securities collect in fixed-size blocks and entries in three
 * lists, and Append checks both against one byte bound through heldBytes. At the end of the kind 4
 * list everything is handed to the listener together, and the latch the factory takes from the
 * request is set.
 */
#include "tessel_get_guide_request.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tessel_connection_manager.h"
#include "tessel_instance.h"
#include "tessel_record_reader.h"

namespace tessel {
namespace {

// The source name given to every record reader and to the request.
constexpr const char* kSource = "tessel_get_guide_request";
// The line a socket error's log names.
constexpr u32 kSocketErrorLine = 21;

// The largest security record: six texts of 64 and two of 256 bytes, the
// two one-character texts, twenty numbers, a date and the end, with room
// for values a newer server may append (skipped).
constexpr u64 kMaxSecurityRecord =
    JRecordSize::Bytes(5 * JRecordSize::String(64) + 2 * JRecordSize::String(256) + 2 * JRecordSize::String(2) +
                       20 * JRecordSize::kNumber + JRecordSize::kDate + JRecordSize::kEnd) +
    JRecordSize::kAppendedBytes;

}  // namespace

JGuideParser::JGuideParser(TesselReferenceSecuritiesListener* listener) : listener_(listener) {
  // Caps the bytes one record may take, so a record claiming to be larger is refused before it is
  // buffered.
  SetMaxRecordSize(kMaxSecurityRecord);
}

u64 JGuideParser::heldBytes() const {
  // Counts securities by securityCount_ rather than by block capacity, so reserved but unused
  // slots do not count against the bound.
  u64 held = securityCount_ * sizeof(JSecurity);
  for (const auto& l : lists_) held += l.size() * sizeof(JGuideEntry);
  return held;
}

template <typename Record>
bool JGuideParser::Append(std::vector<Record>& list, const Record& record) {
  const u64 held = heldBytes();
  // The number of further records of this type that fit under the bound; once held reaches the
  // bound it is 0 rather than a wrapped-around subtraction.
  const u64 room = held < maxAnswerBytes_ ? (maxAnswerBytes_ - held) / sizeof(Record) : 0;
  if (room == 0) {
    SetErrorText("Securities list too large: more than " + std::to_string(maxAnswerBytes_) + " bytes of records");
    return false;
  }
  // Doubling, but never reserving more than the bound leaves room for.
  if (list.size() == list.capacity())
    list.reserve(list.size() + std::min<u64>(std::max<size_t>(list.size(), 16), room));
  list.push_back(record);
  return true;
}

i32 JGuideParser::OnError(i32 code, const char* text) {
  TesselParser::OnError(code, text);
  // The base parser records the error first; the listener hears of it only when there is no latch
  // or TrySet on the shared latch returns true.
  if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnError(text, code);
  return code;
}

// Mandatory values are read through TESSEL_READ: a shortage or a wrong
// value leaves the record parser at once.

i32 JGuideParser::ReadSecurity(JRecordReader& rd) {
  JSecurity s;
  // Zeroing leaves every optional field that is not read at 0.
  memset(&s, 0, sizeof s);
  TESSEL_READ(rd, rd.ReadString(s.exchange, sizeof s.exchange));
  TESSEL_READ(rd, rd.ReadString(s.text2, sizeof s.text2));
  TESSEL_READ(rd, rd.ReadString(s.type, sizeof s.type));
  TESSEL_READ(rd, rd.ReadString(s.symbol, sizeof s.symbol));
  TESSEL_READ(rd, rd.ReadString(s.shortName, sizeof s.shortName));
  TESSEL_READ(rd, rd.ReadString(s.longName, sizeof s.longName));
  TESSEL_READ(rd, rd.ReadInt32(s.int8));
  TESSEL_READ(rd, rd.ReadInt32(s.decimals));
  TESSEL_READ(rd, rd.ReadInt32(s.lotSize));
  TESSEL_READ(rd, rd.ReadInt64(s.int12));
  TESSEL_READ(rd, rd.ReadInt32(s.int9));
  TESSEL_READ(rd, rd.ReadDateTime(s.expiryDate));
  TESSEL_READ(rd, rd.ReadDouble(s.strike));
  TESSEL_READ(rd, rd.ReadDouble(s.punkt));
  // Optional values, each only while every earlier one was there; the first
  // that is missing or does not fit ends them.
  [&] {
    if (rd.ReadString(s.text7, sizeof s.text7) <= 0) return;
    if (rd.ReadDouble(s.step) <= 0) return;
    if (rd.ReadDouble(s.dbl17) <= 0) return;
    if (rd.ReadDouble(s.dbl18) <= 0) return;
    if (rd.ReadString(s.text19, sizeof s.text19) <= 0) return;
    for (i32* v : {&s.int20, &s.int21, &s.int22, &s.int23})
      if (rd.ReadInt32(*v) <= 0) return;
    for (f64* v : {&s.dbl24, &s.dbl25, &s.dbl26})
      if (rd.ReadDouble(*v) <= 0) return;
    for (i32* v : {&s.int27, &s.int28, &s.int29})
      if (rd.ReadInt32(*v) <= 0) return;
    rd.ReadString(s.text30, sizeof s.text30);
  }();
  // Skips whatever the record holds past the values read, including values a newer server appends.
  TESSEL_READ(rd, rd.SkipRecord());
  // Opens a new block when there is none or the last holds kSecurityBlock records, so each block
  // stays at 1024 or fewer and grows through Append 16, 32, ..., 1024.
  if (securityBlocks_.empty() || securityBlocks_.back().size() == kSecurityBlock) securityBlocks_.emplace_back();
  // Append has already set the error text; BadResponse fails the answer.
  if (!Append(securityBlocks_.back(), s)) return TesselError_BadResponse;
  // Counted only after a successful append, because heldBytes and the final reserve rely on this
  // count.
  ++securityCount_;
  return rd.Consumed();
}

i32 JGuideParser::ReadEntry(JRecordReader& rd) {
  JGuideEntry e;
  memset(&e, 0, sizeof e);
  TESSEL_READ(rd, rd.ReadString(e.code, sizeof e.code));
  TESSEL_READ(rd, rd.ReadString(e.text, sizeof e.text));
  TESSEL_READ(rd, rd.SkipRecord());
  // kind_ is 1, 2 or 3 here (ParseBlock's switch), selecting lists_[0] to lists_[2].
  if (!Append(lists_[kind_ - 1], e)) return TesselError_BadResponse;
  return rd.Consumed();
}

i32 JGuideParser::ParseBlock(const u8* data, u64 size) {
  JRecordReader rd(*this, kSource, data, size);
  // An end mark closes the open list; the ends of kinds 1 to 3 only reset kind_, so their entries
  // wait for the end of the securities list.
  if (rd.ReadEnd() > 0) {
    if (kind_ == 4) {
      std::vector<JSecurity> securities;
      // Reserving exactly securityCount_ means the inserts below never reallocate.
      securities.reserve(securityCount_);
      for (auto& block : securityBlocks_) {
        securities.insert(securities.end(), block.begin(), block.end());
        // Swapping with an empty vector releases each block's memory right after it is copied,
        // unlike clear.
        std::vector<JSecurity>().swap(block);
      }
      securityBlocks_.clear();
      securityCount_ = 0;
      if (listener_) listener_->OnSecurities(securities, lists_[0], lists_[1], lists_[2]);
      // The latch is set after the listener returns; a later OnError then goes to the listener
      // only if TrySet still succeeds.
      if (latch_) latch_->Set();
      for (auto& l : lists_) l.clear();
    }
    // Also reached for an end mark when no list was open, which is consumed and ignored.
    kind_ = 0;
    return rd.Consumed();
  }
  switch (kind_) {
    case 4:
      return ReadSecurity(rd);
    case 1:
    case 2:
    case 3:
      return ReadEntry(rd);
    // With no list open, the record is a header: a small value naming the kind, then its own end.
    // A kind outside 1 to 4, for example 5, is stored, but its records fall back here and are read
    // as headers.
    default: {
      u32 kind = 0;
      TESSEL_READ(rd, rd.ReadSmallValue(kind));
      TESSEL_READ(rd, rd.ReadEnd());
      kind_ = kind;
      return rd.Consumed();
    }
  }
}

JGetGuideRequest::JGetGuideRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                   TesselReferenceSecuritiesListener* listener)
    : JOneShotRequest<Http>(manager, parser, server, kSource, kSocketErrorLine), listener_(listener) {
  url_ = "/kv2/get-symbols-zbin.php?";
}

void JGetGuideRequest::ReportError(const std::string& text, i32 code) {
  // Errors reported by the request go straight to the listener, without consulting the latch.
  if (listener_) listener_->OnError(text, code);
}

JHttpRequest* JGetGuideFactory::Create(JConnectionManager* manager) {
  // Built with nothrow, so an allocation failure yields null rather than an exception.
  auto* parser = new (std::nothrow) JGuideParser(listener_);
  auto* request = NewRequest<JGetGuideRequest>(manager, parser, server_, listener_);
  // The latch is wired only when a request exists, giving parser and request the same latch.
  if (request) parser->SetResultLatch(request->resultLatch());
  return request;
}

bool JInstance::GetGuide(TesselReferenceSecuritiesListener* listener) {
  if (!authorized()) {
    NotAuthorized(listener);
    // The listener is told through NotAuthorized; a missing connection manager below returns false
    // without telling it.
    return false;
  }
  JConnectionManager* manager = m_connectionManager;
  if (!manager) return false;
  // The factory lives only for this call; Execute receives its address.
  JGetGuideFactory factory(listener, DataServer());
  return manager->Execute(&factory, nullptr, true);
}

}  // namespace tessel
