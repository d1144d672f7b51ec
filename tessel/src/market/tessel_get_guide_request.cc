#include "tessel_get_guide_request.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tessel_connection_manager.h"
#include "tessel_instance.h"

namespace tessel {
namespace {

constexpr const char* kSource = "tessel_get_guide_request";

// The largest security record: six texts of 64 and two of 256 bytes, the
// two one-character texts, twenty numbers, a date and the end, with room
// for values a newer server may append (skipped).
constexpr u64 kMaxSecurityRecord =
    JRecordSize::Bytes(5 * JRecordSize::String(64) + 2 * JRecordSize::String(256) + 2 * JRecordSize::String(2) +
                       20 * JRecordSize::kNumber + JRecordSize::kDate + JRecordSize::kEnd) +
    JRecordSize::kAppendedBytes;

}  // namespace

JGuideParser::JGuideParser(TesselReferenceSecuritiesListener* listener) : listener_(listener) {
  SetMaxRecordSize(kMaxSecurityRecord);
}

u64 JGuideParser::heldBytes() const {
  u64 held = securities_.size() * sizeof(JSecurity);
  for (const auto& l : lists_) held += l.size() * sizeof(JGuideEntry);
  return held;
}

template <typename Record>
bool JGuideParser::Append(std::vector<Record>& list, const Record& record) {
  const u64 held = heldBytes();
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
  if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnError(text, code);
  return code;
}

// Reads one value through the result check; a shortage or a wrong value
// leaves the record parser at once.
#define GUIDE_READ(expr)                                            \
  do {                                                              \
    i32 r_ = CheckParseResult((expr), kSource, __LINE__);          \
    if (r_ == 0) return Shortage(size);                             \
    if (r_ < 0) return TesselError_BadResponse;                     \
  } while (0)

i32 JGuideParser::ReadSecurity(const u8*& pos, u64& left, u64 size) {
  JSecurity s;
  memset(&s, 0, sizeof s);
  GUIDE_READ(ReadString(pos, left, s.exchange, sizeof s.exchange));
  GUIDE_READ(ReadString(pos, left, s.text2, sizeof s.text2));
  GUIDE_READ(ReadString(pos, left, s.type, sizeof s.type));
  GUIDE_READ(ReadString(pos, left, s.symbol, sizeof s.symbol));
  GUIDE_READ(ReadString(pos, left, s.shortName, sizeof s.shortName));
  GUIDE_READ(ReadString(pos, left, s.longName, sizeof s.longName));
  GUIDE_READ(ReadInt32(pos, left, s.int8));
  GUIDE_READ(ReadInt32(pos, left, s.decimals));
  GUIDE_READ(ReadInt32(pos, left, s.lotSize));
  GUIDE_READ(ReadInt64(pos, left, s.int12));
  GUIDE_READ(ReadInt32(pos, left, s.int9));
  GUIDE_READ(ReadDateTime(pos, left, s.expiryDate));
  GUIDE_READ(ReadDouble(pos, left, s.strike));
  GUIDE_READ(ReadDouble(pos, left, s.punkt));
  // Optional values, each only while every earlier one was there; the first
  // that is missing or does not fit ends them.
  [&] {
    if (ReadString(pos, left, s.text7, sizeof s.text7) <= 0) return;
    if (ReadDouble(pos, left, s.step) <= 0) return;
    if (ReadDouble(pos, left, s.dbl17) <= 0) return;
    if (ReadDouble(pos, left, s.dbl18) <= 0) return;
    if (ReadString(pos, left, s.text19, sizeof s.text19) <= 0) return;
    for (i32* v : {&s.int20, &s.int21, &s.int22, &s.int23})
      if (ReadInt32(pos, left, *v) <= 0) return;
    for (f64* v : {&s.dbl24, &s.dbl25, &s.dbl26})
      if (ReadDouble(pos, left, *v) <= 0) return;
    for (i32* v : {&s.int27, &s.int28, &s.int29})
      if (ReadInt32(pos, left, *v) <= 0) return;
    ReadString(pos, left, s.text30, sizeof s.text30);
  }();
  GUIDE_READ(SkipRecord(pos, left));
  if (!Append(securities_, s)) return TesselError_BadResponse;
  return ConsumedBytes(size, left);
}

i32 JGuideParser::ReadEntry(const u8*& pos, u64& left, u64 size) {
  JGuideEntry e;
  memset(&e, 0, sizeof e);
  GUIDE_READ(ReadString(pos, left, e.code, sizeof e.code));
  GUIDE_READ(ReadString(pos, left, e.text, sizeof e.text));
  GUIDE_READ(SkipRecord(pos, left));
  if (!Append(lists_[kind_ - 1], e)) return TesselError_BadResponse;
  return ConsumedBytes(size, left);
}

i32 JGuideParser::ParseBlock(const u8* data, u64 size) {
  const u8* pos = data;
  u64 left = size * 2;
  if (ReadEnd(pos, left) > 0) {
    if (kind_ == 4) {
      if (listener_) listener_->OnSecurities(securities_, lists_[0], lists_[1], lists_[2]);
      if (latch_) latch_->Set();
      securities_.clear();
      for (auto& l : lists_) l.clear();
    }
    kind_ = 0;
    return ConsumedBytes(size, left);
  }
  switch (kind_) {
    case 4:
      return ReadSecurity(pos, left, size);
    case 1:
    case 2:
    case 3:
      return ReadEntry(pos, left, size);
    default: {
      u32 kind = 0;
      GUIDE_READ(ReadSmallValue(pos, left, kind));
      GUIDE_READ(ReadEnd(pos, left));
      kind_ = kind;
      return ConsumedBytes(size, left);
    }
  }
}

#undef GUIDE_READ

JGetGuideRequest::JGetGuideRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                   TesselReferenceSecuritiesListener* listener)
    : JOneShotRequest<Http>(manager, parser, server, "tessel_get_guide_request", 21), listener_(listener) {
  url_ = "/kv2/get-symbols-zbin.php?";
}

void JGetGuideRequest::ReportError(const std::string& text, i32 code) {
  if (listener_) listener_->OnError(text, code);
}

JHttpRequest* JGetGuideFactory::Create(JConnectionManager* manager) {
  auto* parser = new (std::nothrow) JGuideParser(listener_);
  auto* request = NewRequest<JGetGuideRequest>(manager, parser, server_, listener_);
  if (request) parser->SetResultLatch(request->resultLatch());
  return request;
}

bool JInstance::GetGuide(TesselReferenceSecuritiesListener* listener) {
  if (!authorized()) {
    NotAuthorized(listener);
    return false;
  }
  JConnectionManager* manager = m_connectionManager;
  if (!manager) return false;
  JGetGuideFactory factory(listener, DataServer());
  return manager->Execute(&factory, nullptr, true);
}

}  // namespace tessel
