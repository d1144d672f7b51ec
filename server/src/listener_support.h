// What every library listener of the server shares: the scope that marks a
// thread as running inside a library callback, and RunListener, the frame
// each listener operation runs its body in.
//
// A listener operation is called by library code, on a pool or network
// thread or synchronously on a client thread. It must let no exception out
// (it would end the process on a library thread), and while it runs no
// instance may be stopped and destroyed on this thread, nor a wait for one
// begin (the library would wait for this very thread): ListenerScope tells
// the instance holder so.
//
//   void KvServer::NativeQuotesListener::OnError(const std::string& text, tessel::i32) {
//     RunListener("NativeQuotesListener::OnError", [&] { owner_->FireDisconnected(text, session_->id); });
//   }
//
// Whether the listener's session is still the current one is the body's to
// ask (Current()), since listeners ask at different points: once, per row,
// or not at all when the call they make asks itself.
#pragma once

#include <exception>

#include "logger.h"

namespace quarnet4 {

// Marks the calling thread, for the scope's life, as running inside a
// library callback. Library code is then below on this stack (on a library
// thread, or on a client thread the library called back synchronously), so
// from here an instance must not be stopped and destroyed, and no wait for
// one to go may begin: both are handed to a thread of their own instead.
class ListenerScope {
 public:
  ListenerScope() { ++depth_; }
  ~ListenerScope() { --depth_; }
  ListenerScope(const ListenerScope&) = delete;
  ListenerScope& operator=(const ListenerScope&) = delete;
  static bool Active() { return depth_ > 0; }

 private:
  static thread_local int depth_;
};

// Runs body() inside a ListenerScope. What it throws is caught and logged
// at ERROR with `where` (the listener operation's name); nothing leaves.
template <class Body>
void RunListener(const char* where, Body&& body) noexcept {
  ListenerScope scope;
  try {
    body();
  } catch (const std::exception& e) {
    try {
      Utils::Logger::Error("%s failed: %s", where, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      Utils::Logger::Error("%s failed: unknown exception", where);
    } catch (...) {
    }
  }
}

}  // namespace quarnet4
