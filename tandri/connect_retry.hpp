// Which failures of a connection attempt are worth another attempt in the background.
//
// Rules, first that decides wins, each looking through every wrapped cause:
//   1. a system error number inside: EPIPE, ENETDOWN, ENETUNREACH, ENETRESET, ECONNABORTED,
//      ECONNRESET, ENOBUFS, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH → true; another
//      number does not decide. No number but a failure of the network layer itself → true.
//   2. the WebSocket upgrade answered with an HTTP status: true exactly for 408 and 500-504.
//   3. ErrDialFailed, ErrSocketClosed or ErrHandshakeTimeout inside → true; anything else false.
// So a connection reset while the handshake's messages are written retries, while a refused
// upgrade (403) or a refused certificate chain does not.
#pragma once

#include "common/error.hpp"

namespace tandri {

bool isRetryableConnectError(const pv::Error& err);

}  // namespace tandri
