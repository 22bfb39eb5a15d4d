// LID ↔ phone-number pairs seen on the connection, and the unified-session telemetry stanza.
//
// Unified-session id: (Unix ms of now + server time offset + 72 h) mod one week in ms, in decimal;
// the stanza is <ib><unified_session id="…"/></ib>, sent without waiting for an answer.
#include "tandri/client.hpp"

#include "tandri/types/jid.hpp"

namespace tandri {

void Client::StoreLIDPNMapping(const Context& ctx, const JID& first, const JID& second) {
  JID lid, pn;
  if (first.Server == HiddenUserServer && second.Server == DefaultUserServer) {
    lid = first;
    pn = second;
  } else if (first.Server == DefaultUserServer && second.Server == HiddenUserServer) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  if (auto st = Store->LIDs->PutLIDMapping(ctx, lid, pn); !st) {
    Log->Errorf("Failed to store LID-PN mapping for %s -> %s: %v", lid.toString(), pn.toString(), st.error());
  }
}

std::string Client::getUnifiedSessionID() {
  using namespace std::chrono;
  constexpr int64_t week = duration_cast<milliseconds>(hours(24 * 7)).count();
  constexpr int64_t offset = duration_cast<milliseconds>(hours(72)).count();
  int64_t nowMs = duration_cast<milliseconds>(clock_.now().time_since_epoch()).count();
  int64_t skew = duration_cast<milliseconds>(Duration(serverTimeOffset_.load())).count();
  int64_t id = (nowMs + skew + offset) % week;
  if (id < 0) id += week;
  return std::to_string(id);
}

void Client::sendUnifiedSession(bool checkLastSend) {
  {
    std::lock_guard l(unifiedSessionLock_);
    TimePoint now = clock_.now();
    if (checkLastSend && now - lastUnifiedSessionSend_ < UnifiedSessionInterval) return;
    lastUnifiedSessionSend_ = now;
  }
  Node stanza{"ib", std::nullopt, NodeList{Node{"unified_session", AttrMap{{"id", getUnifiedSessionID()}}, {}}}};
  if (auto st = sendNode(BackgroundEventCtx, stanza); !st) {
    Log->Debugf("Failed to send unified_session telemetry: %v", st.error());
  }
}

}  // namespace tandri
