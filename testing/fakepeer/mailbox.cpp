// Mailbox (see mailbox.hpp).
#include "testing/fakepeer/mailbox.hpp"

#include "tandri/binary/attrs.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace tandri::testing {

// `mu` guards every field here, since deliver() and the readers can run while the server's handler
// is in onStanza. An id held in `placeOf` has its stanza in `kept` under that place, and both
// entries go together when it is answered.
struct Mailbox::State {
  mutable std::mutex mu;
  std::condition_variable changed;
  // Kept stanzas in first-delivery order (the key is that order), and each id's place.
  std::map<uint64_t, Node> kept;
  std::map<std::string, uint64_t> placeOf;
  // Released ids stay here, so a later deliver() of the same id sends the stanza but does not keep
  // it again.
  std::set<std::string> answered;
  uint64_t nextPlace = 0;
  uint64_t redeliveries = 0;
  int newestConnection = -1;

  // The kept stanzas to send again when `connection` is new; marks an answer as releasing.
  std::vector<Node> onStanza(int connection, const Node& n) {
    std::lock_guard lk(mu);
    std::vector<Node> again;
    // Strictly greater, so only the first stanza of a newer connection triggers the resend: with 0
    // seen, connection 1 does so once. The copy is taken before the answer below is handled, so a
    // stanza answered by that very first node is still sent once more.
    if (connection > newestConnection) {
      newestConnection = connection;
      for (const auto& [place, stanza] : kept) again.push_back(stanza);
      redeliveries += again.size();
    }
    if (n.Tag == "ack" || (n.Tag == "receipt" && n.AttrGetter().OptionalString("type") != "retry")) {
      auto it = placeOf.find(n.AttrGetter().OptionalString("id"));
      if (it != placeOf.end()) {
        kept.erase(it->second);
        answered.insert(it->first);
        // Erased last, because the two lines above still read the place and the id through `it`.
        placeOf.erase(it);
        changed.notify_all();
      }
    }
    return again;
  }
};

Mailbox::Mailbox(FakeWA& server) : server_(server), state_(std::make_shared<State>()) {
  auto conns = server.connections();
  // A connection already open counts as seen, so its next stanza does not cause a resend.
  if (!conns.empty()) state_->newestConnection = conns.back().index;
  // Captures the shared state rather than `this`, which may be gone when the handler runs.
  // onStanza returns copies and has released the mutex by the time they are sent.
  server.addStanzaHandler([state = state_, srv = &server](int connection, const Node& n) {
    for (const Node& stanza : state->onStanza(connection, n)) (void)srv->send(stanza);
    return IqReply::builtin();
  });
}

Mailbox::~Mailbox() = default;

void Mailbox::deliver(const Node& stanza) {
  {
    // The stanza is recorded before it is sent, so an answer that arrives at once finds its id.
    std::lock_guard lk(state_->mu);
    std::string id = stanza.AttrGetter().OptionalString("id");
    if (!state_->placeOf.count(id) && !state_->answered.count(id)) {
      state_->placeOf[id] = state_->nextPlace;
      state_->kept[state_->nextPlace++] = stanza;
    }
  }
  (void)server_.send(stanza);  // without a connection it waits for the next login
}

std::set<std::string> Mailbox::answered() const {
  std::lock_guard lk(state_->mu);
  return state_->answered;
}

size_t Mailbox::kept() const {
  std::lock_guard lk(state_->mu);
  return state_->kept.size();
}

uint64_t Mailbox::redeliveries() const {
  std::lock_guard lk(state_->mu);
  return state_->redeliveries;
}

bool Mailbox::waitKeptAtMost(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_->mu);
  return state_->changed.wait_for(lk, timeout, [&] { return state_->kept.size() <= n; });
}

}  // namespace tandri::testing
