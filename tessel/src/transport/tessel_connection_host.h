// What a connection manager asks of the session that owns it.
//
// The manager lives below the session: it knows its owner only through this
// interface. Every call comes from the manager's own threads (the network
// thread, or a worker building a request); the manager stops calling before
// its Stop returns, so the host may be destroyed afterwards.
#pragma once

#include <string>

#include "tessel/types.h"

namespace tessel {

class JConnectionHost {
 public:
  // The session cookie that requests append to their url ("" before logon).
  virtual std::string cookie() = 0;
  // The periodic tick: about every 5 ms while sockets are registered, every
  // 100 ms without. Must not block on the network.
  virtual void Heartbeat() = 0;
  // How long an exchange may wait for its answer with nothing moving, when
  // the manager has no setting of its own.
  virtual u32 answerTimeoutMs() const = 0;

 protected:
  virtual ~JConnectionHost() = default;
};

}  // namespace tessel
