/*
 * Decides whether a failed connect deserves a retry: one walk gathers the network errors among all
 * causes, then error numbers, HTTP status and sentinel errors are weighed in turn.
 */
#include "tandri/connect_retry.hpp"

#include "tandri/errors.hpp"
#include "tandri/socket/errors.hpp"

#include <cerrno>
#include <functional>

namespace tandri {

namespace {

bool retryableErrno(int n) {
  switch (n) {
    case EPIPE: case ENETDOWN: case ENETUNREACH: case ENETRESET: case ECONNABORTED: case ECONNRESET:
    case ENOBUFS: case ETIMEDOUT: case ECONNREFUSED: case EHOSTDOWN: case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

// Visits the error and every cause below it, depth first, until `f` answers true.
bool anyOnChain(const pv::Error& err, const std::function<bool(const pv::Error&)>& f) {
  if (f(err)) return true;
  for (const auto& c : err.causes()) {
    if (anyOnChain(c, f)) return true;
  }
  return false;
}

}  // namespace

bool isRetryableConnectError(const pv::Error& err) {
  bool anyNumber = false, retryNumber = false, plainNetwork = false;
  anyOnChain(err, [&](const pv::Error& e) {
    const std::any* p = e.payload();
    if (!p || !p->has_value()) return false;
    if (const auto* ne = std::any_cast<NetworkError>(p)) {
      if (ne->SysErrno != 0) {
        anyNumber = true;
        retryNumber = retryNumber || retryableErrno(ne->SysErrno);
      } else {
        plainNetwork = true;
      }
    }
    // False keeps the walk going, so a retryable number found late still counts.
    return false;
  });
  if (retryNumber) return true;
  // An unlisted number such as EACCES blocks this shortcut, but the checks below can still answer
  // true.
  if (!anyNumber && plainNetwork) return true;
  if (const auto* sc = pv::as<ErrWithStatusCode>(err)) {
    int s = sc->StatusCode;
    // A status settles it: 403 returns false here even when ErrDialFailed is also among the
    // causes.
    return s == 408 || (s >= 500 && s <= 504);
  }
  return pv::is(err, ErrDialFailed) || pv::is(err, ErrSocketClosed) || pv::is(err, ErrHandshakeTimeout);
}

}  // namespace tandri
