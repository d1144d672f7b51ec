// The portfolio family's state in a session: the portfolio streams, one
// slot per key (portfolio name, "_", the mode as a signed decimal: "ABC_0").
//
// A key's stream is made by ListenPortfolio only while its slot is empty:
// a second listen of a live stream, and any listen after the stream ended
// on its own (it then stays in the slot, failed), is refused until
// CancelPortfolio empties the slot. The slots follow the liveness rule of
// tessel_channel_slot.h, so neither a cancel nor a disconnect ever touches
// a stream the connection manager has already let go of. The heartbeat
// pings every live stream.
//
// The instance holds it through a forward declaration: made with the
// instance, given back to the connection manager by Disconnect's first
// step, deleted with the instance.
#pragma once

#include <string>

#include "tessel_channel_slot_map.h"
#include "tessel_get_portfolio.h"

namespace tessel {

// The key of a portfolio's stream in a mode.
std::string PortfolioStreamKey(const std::string& portfolio, u32 mode);

class JPortfolioStreams {
 public:
  explicit JPortfolioStreams(JStreamHeartbeat& heartbeat) { streams.PingWithHeartbeat(heartbeat); }
  // Gives every stream back to the manager.
  void Release(JConnectionManager* manager) { streams.Release(manager); }

  JChannelSlotMap<std::string, JPortfolioStream> streams;
};

}  // namespace tessel
