// A long-lived channel: one HTTP/1.0 GET sent once and kept open, the
// server's answer an endless body read as it arrives, and one-line commands
// written over the same socket (the streaming feeds, the portfolio streams).
// The stream knows nothing of what its commands mean: a class on top keeps
// its users (subscriptions, listeners) and the commands' texts.
//
// Order on the wire. Commands written before the server's response header
// has been parsed are held in the stream's command queue and go out, in
// order, right after it (AfterReceive); from then on they go to the
// channel's outgoing queue at once (written without waiting, the rest by
// the network thread), so no command blocks its caller. A class on top
// decides between the two, changes its own table and queues the command
// under the send lock as one step (WriteCommandLocked), so a later command
// never overtakes an earlier one and the GET always goes first. A command
// for a closed socket fails quietly.
//
// End. A stream that ends (closed by the server, a socket error, an HTTP or
// parse error) marks itself failed and tells its users once, through
// ReportToListeners, with the code (0 for a close). failed_ is set under
// usersLock_, which the class on top also takes to change its users, so a
// user added after the end is refused rather than left unheard. The owner
// then replaces the stream at its next use (tessel_channel_slot.h).
//
// Lifetime. The owner keeps the stream (IsAutoRelease is false) in a slot
// and gives it back to the connection manager with DeleteLater.
#pragma once

#include <atomic>
#include <string>

#include "platform/mutex.h"
#include "tessel_http_request.h"

namespace tessel {

class JStreamChannel : public JHttpRequest {
 public:
  // path: the stream's URL path; query: the session cookie, written after
  // "?"; sourceFile and errorLine: what the log names for a socket error.
  JStreamChannel(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server, const char* path,
                 std::string query, const char* sourceFile, u32 errorLine);

  // "GET <path>?<cookie> HTTP/1.0" with the User-Agent and Host. A cookie
  // that cannot go into a request line fails the stream (-1001).
  bool BuildRequest() override;
  // Sends the held commands once the response header has been parsed.
  void AfterReceive() override;
  // Only the response header is waited for: an established stream may stay
  // quiet (the heartbeat looks after it).
  bool AwaitsAnswer() override { return !parser() || !parser()->headerParsed(); }
  // The owner keeps its streams and gives them back with DeleteLater.
  bool IsAutoRelease() override { return false; }
  // Also drops the commands still waiting for the response header.
  bool Close() override;
  void OnSocketError(i32 code, const std::string& text) override;

  // "PING 1\n".
  bool Ping();
  // The stream has ended and carries nothing any more.
  bool failed() const { return failed_.load(); }
  // The parser's error (a bad record or HTTP answer) ends the stream.
  void OnParserError(i32 code, const char* text);

  // A key may go into a command line: no CR, LF or NUL.
  static bool IsCommandKeySafe(const std::string& key);

 protected:
  // Under the send lock: holds the command until the header flush, then
  // writes it. kGone for a stream whose socket is closed.
  SendStatus WriteCommandLocked(const std::string& line, i32* code, std::string* text) REQUIRES(sendLock_);
  // Marks the stream failed; the first call tells every user.
  void Fail(i32 code, const std::string& text);
  // Tells each distinct user once; called without any lock held.
  virtual void ReportToListeners(const std::string& text, i32 code) = 0;

  // Set by Fail under usersLock_, tested there before a user is added;
  // atomic, so failed() may read it without the lock.
  std::atomic<bool> failed_{false};
  // Guards failed_ together with the users' table of the class on top.
  // Taken inside the send lock when both are held, never the other way.
  platform::Mutex usersLock_;

 private:
  const char* path_;
  std::string query_;
  const char* sourceFile_;
  u32 errorLine_;
  std::atomic<bool> flushed_{false};
  PendingQueue commands_{this};
};

}  // namespace tessel
