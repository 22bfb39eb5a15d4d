// Connect attempts and the stops that end them.
//
// A connect holds socketLock_ for its whole dial and handshake, so a stop that first waited for
// that lock would wait out a server that accepts and then says nothing (a broken proxy, a
// captive portal). Each attempt therefore registers the cancel function of its own context here,
// and Disconnect and StopConnecting end the attempt through it before they take socketLock_.
//
// The registration and a stop are ordered by attemptMu_: an attempt that registers after a stop
// began holding attempts off fails at once with ErrCanceled instead of dialling, and the
// attempt's clearing of the expected-disconnect mark happens in the same step as its
// registration, so a stop's mark is never cleared by an attempt it then fails to end.
#include "tandri/client.hpp"

namespace tandri {

pv::Status Client::beginAttempt(Context::CancelFunc abort) {
  std::lock_guard l(attemptMu_);
  if (attemptsStopped_ || attemptHolds_ > 0) return pv::fail(pv::errorf("connect stopped: %w", ErrCanceled));
  resetExpectedDisconnect();
  abortAttempt_ = std::move(abort);
  return {};
}

void Client::endAttempt() {
  std::lock_guard l(attemptMu_);
  abortAttempt_ = nullptr;
}

void Client::holdAttempts(bool forGood) {
  std::lock_guard l(attemptMu_);
  if (forGood) {
    attemptsStopped_ = true;
  } else {
    ++attemptHolds_;
  }
  expectDisconnect();
  if (abortAttempt_) abortAttempt_();
}

void Client::releaseAttempts() {
  std::lock_guard l(attemptMu_);
  --attemptHolds_;
}

void Client::StopConnecting() {
  holdAttempts(true);
}

}  // namespace tandri
