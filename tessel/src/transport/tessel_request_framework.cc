#include "tessel_request_framework.h"

#include "tessel/errors.h"
#include "log.h"
#include "tessel/tessel.h"

namespace tessel {

bool IsRequestLineSafe(std::string_view text) {
  for (char c : text) {
    u8 b = static_cast<u8>(c);
    if (b < 0x21 || b == 0x7F) return false;
  }
  return true;
}

bool BuildGetRequest(JHttpRequest& request) {
  std::string cookie;
  if (request.manager()) request.manager()->GetCookie(cookie);
  if (!IsRequestLineSafe(request.url()) || !IsRequestLineSafe(cookie)) {
    // A space would split the request line and CR LF would start a header
    // of the caller's choosing: nothing is sent.
    LogError("Channel 0x%llX: request url holds bytes that cannot go into a request line",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&request)));
    if (request.parser()) request.parser()->OnError(TesselError_BadResponse, "Bad request url");
    return false;
  }
  return request.Format("GET %s&%s HTTP/1.0\r\nUser-Agent: %s\r\nHost: %s:%d\r\n%s\r\n", request.url().c_str(),
                        cookie.c_str(), UserAgent().c_str(), request.serverAddress().c_str(), request.serverPort(),
                        request.extraHeader().c_str());
}

void ReportOneShotSocketError(JHttpRequest& request, JResultLatch& latch, i32 code, const std::string& text,
                              const char* sourceFile, u32 sourceLine,
                              void (*report)(JHttpRequest&, const std::string&, i32)) {
  if (code != 0)
    LogError("Channel 0x%llX, sockErr '%s': %d, file: %s, line %d",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&request)), text.c_str(), code,
             sourceFile, static_cast<int>(sourceLine));
  // Only the first report reaches the listener; after the answer's final
  // result nothing does.
  if (!latch.TrySet()) return;
  if (code != 0)
    report(request, text + " (" + request.serverAddress() + ":" + std::to_string(request.serverPort()) + ")", code);
  else
    report(request, text, code);
}

}  // namespace tessel
