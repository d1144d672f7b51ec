// Result codes the library passes to the error operations of listeners.
//
// Besides these, a listener may receive a socket error number; those use the
// numbering of the original platform's socket layer (10035, 10054, 10061,
// ...) so that they never collide with the library's own codes.
#pragma once

#include "tessel/types.h"

namespace tessel {

enum : i32 {
  TesselError_ClosedByServer = 0,        // "Connection closed by server"
  TesselError_ConnectionTimeout = -1,    // "Connection timeout.."
  TesselError_BadResponse = -1001,       // bad, unparsable or error answer
  TesselError_NotAuthorized = -1002,     // "Not authorized.."
  TesselError_TransmitError = -1006,     // "Request transmit error, network problem"
  TesselError_SslFailure = 100,          // TLS session or transfer failure
  TesselError_DnsLookup = 1000,          // "DNS lookup error"
};

}  // namespace tessel
