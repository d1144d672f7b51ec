// IQuarNetVersion: the versions of the trading server and of this module.
//
// The module's version is fixed. The server's is the short text the
// library keeps in its statistics record (the logon answer fills it), of
// the form name-a.b.c.d; the number methods read the dotted part. A method
// given a null out-pointer writes nothing.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "field_text.h"
#include "kv_server.h"
#include "tessel/statistics.h"

using quarnet4::kNullParameter;

namespace {

constexpr INT kClientVersion[4] = {4, 0, 14415, 0};
constexpr const char* kClientVersionText = "4,0,14415,0";
constexpr const char* kNotConnected = "Not connected..";

// The server's version text as the statistics record holds it: at most
// 30 characters, fewer when it ends earlier.
std::string StatisticsText(const tessel::NetStatistics& statistics) {
  size_t limit = std::min<size_t>(30, sizeof(statistics.text));
  return std::string(statistics.text, strnlen(statistics.text, limit));
}

// A whole piece as a decimal int (an optional "+" first); false for
// anything else, including a number out of the int range.
bool PieceNumber(std::string_view piece, INT* value) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '+' || piece.front() == '-') return false;
  INT v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || end != piece.data() + piece.size()) return false;
  *value = v;
  return true;
}

// Fills numbers[0..3] from "name-a.b.c.d": the second "-"-piece split at
// "."; a piece that is no number, or missing, stays 0.
void ParseServerVersion(const std::string& text, INT numbers[4]) {
  size_t dash = text.find('-');
  if (dash == std::string::npos) return;
  size_t start = dash + 1;
  size_t stop = text.find('-', start);
  std::string_view dotted = std::string_view(text).substr(start, stop == std::string::npos ? std::string::npos : stop - start);
  for (int i = 0; i < 4; ++i) {
    size_t dot = dotted.find('.');
    INT value = 0;
    if (PieceNumber(dotted.substr(0, dot), &value)) numbers[i] = value;
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
}

}  // namespace

HRESULT KvServer::ReadServerStatistics(tessel::NetStatistics* statistics) {
  InstanceRef instance = Instance();
  if (!instance) {
    ReportError("%s", kNotConnected);
    return KvErrorCode_InternalError;
  }
  instance->library->GetStatistics(statistics);
  return S_OK;
}

HRESULT KvServer::GetServerVersionString(BSTR* kvversion) {
  if (!kvversion) {
    ReportError("%s", kNullParameter);
    return KvErrorCode_BadParameters;
  }
  try {
    tessel::NetStatistics statistics;
    if (HRESULT hr = ReadServerStatistics(&statistics); FAILED(hr)) return hr;
    BSTR text = comrt::AnsiToBstr(StatisticsText(statistics));
    if (!text) return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
    *kvversion = text;
    return S_OK;
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::GetServerVersion(INT* major, INT* minor, INT* build, INT* rev) {
  if (!major || !minor || !build || !rev) {
    ReportError("%s", kNullParameter);
    return KvErrorCode_BadParameters;
  }
  *major = *minor = *build = *rev = 0;
  try {
    tessel::NetStatistics statistics;
    if (HRESULT hr = ReadServerStatistics(&statistics); FAILED(hr)) return hr;
    INT numbers[4] = {0, 0, 0, 0};
    ParseServerVersion(StatisticsText(statistics), numbers);
    *major = numbers[0];
    *minor = numbers[1];
    *build = numbers[2];
    *rev = numbers[3];
    return S_OK;
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::GetKvClientVersionString(BSTR* kvversion) {
  if (!kvversion) {
    ReportError("%s", kNullParameter);
    return KvErrorCode_BadParameters;
  }
  BSTR text = comrt::AnsiToBstr(kClientVersionText);
  if (!text) return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  *kvversion = text;
  return S_OK;
}

HRESULT KvServer::GetKvClientVersion(INT* major, INT* minor, INT* build, INT* rev) {
  if (!major || !minor || !build || !rev) {
    ReportError("%s", kNullParameter);
    return KvErrorCode_BadParameters;
  }
  *major = kClientVersion[0];
  *minor = kClientVersion[1];
  *build = kClientVersion[2];
  *rev = kClientVersion[3];
  return S_OK;
}
