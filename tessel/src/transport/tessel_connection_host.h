// What a connection manager asks of the session that owns it.
//
// The manager lives below the session: it knows its owner only through this
// interface. Every call comes from the manager's own threads (the network
// thread, or a worker leading the network loop or building a request); the
// manager stops calling before its Stop returns, so the host may be
// destroyed afterwards.
#pragma once

#include <string>

#include "tessel/types.h"

namespace tessel {

class JConnectionHost {
 public:
  // The session cookie that requests append to their url ("" before logon).
  virtual std::string cookie() = 0;
  // The periodic tick, called by the thread leading the network loop once
  // NextHeartbeatMs has come (and never twice within 5 ms). Must not block
  // on the network.
  virtual void Heartbeat() = 0;
  // When the next Heartbeat is due, on sys::GetTickMs's clock; a time
  // already past asks for a tick now. The network loop sleeps until then
  // when nothing else happens: a host whose due time moves earlier tells
  // the manager (JConnectionManager::Reschedule).
  virtual double NextHeartbeatMs() = 0;
  // How long an exchange may wait for its answer with nothing moving, when
  // the manager has no setting of its own.
  virtual u32 answerTimeoutMs() const = 0;

 protected:
  virtual ~JConnectionHost() = default;
};

}  // namespace tessel
