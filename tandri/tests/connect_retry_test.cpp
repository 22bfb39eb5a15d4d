// Which failed connection attempts reconnect in the background: the errors are built the way the
// socket layer and the handshake build them, wrapped as the connect path wraps them.
#include "tandri/connect_retry.hpp"

#include "common/format.hpp"

#include "tandri/errors.hpp"
#include "tandri/socket/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tandri {
namespace {

pv::Error handshakeSend(pv::Error cause) {
  return pv::errorf("noise handshake failed: %w", pv::errorf("failed to send handshake message: %w", cause));
}

TEST(ConnectRetry, RulesInTheirOrder) {
  struct Case {
    const char* name;
    pv::Error err;
    bool retry;
  } cases[] = {
      // A reset while the handshake's first message is written: the system error number decides.
      {"reset while sending the hello", handshakeSend(networkError("connection reset by peer", ECONNRESET)), true},
      {"broken pipe at the finish", pv::errorf("noise handshake failed: %w",
                                               pv::errorf("failed to send handshake finish message: %w",
                                                          networkError("broken pipe", EPIPE))), true},
      {"timed out read", networkError("connection timed out", ETIMEDOUT), true},
      {"host unreachable", networkError("no route to host", EHOSTUNREACH), true},
      // A number outside the list does not decide; nothing else here retries.
      {"permission denied", handshakeSend(networkError("permission denied", EACCES)), false},
      {"permission denied at the dial", pv::errorf("%w: %w", ErrDialFailed, networkError("permission denied", EACCES)), true},
      // A network failure without a number (a TLS or WebSocket protocol fault).
      {"network failure without a number", handshakeSend(networkError("stream truncated", 0)), true},
      // The upgrade answered with a status.
      {"upgrade 503", pv::errorf("%w: %w", ErrDialFailed, withStatusCode(pv::Error::make("bad status"), 503)), true},
      {"upgrade 408", pv::errorf("%w: %w", ErrDialFailed, withStatusCode(pv::Error::make("bad status"), 408)), true},
      {"upgrade 403", pv::errorf("%w: %w", ErrDialFailed, withStatusCode(pv::Error::make("bad status"), 403)), false},
      {"upgrade 505", pv::errorf("%w: %w", ErrDialFailed, withStatusCode(pv::Error::make("bad status"), 505)), false},
      // Named errors.
      {"socket closed while waiting",
       pv::errorf("noise handshake failed: %w", pv::errorf("%w while waiting for handshake response", ErrSocketClosed)), true},
      {"hello time-out", pv::errorf("noise handshake failed: %w", ErrHandshakeTimeout), true},
      {"refused certificate", pv::errorf("noise handshake failed: %w",
                                         pv::errorf("failed to verify server cert: %w",
                                                    pv::Error::make("cert key doesn't match decrypted static"))), false},
      {"deleted device", pv::Error::make("device was deleted"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRetryableConnectError(c.err), c.retry) << c.err.message();
  }
}

}  // namespace
}  // namespace tandri
