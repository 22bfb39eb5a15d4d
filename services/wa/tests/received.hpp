// Shared pieces of the received-content tests: a directory of tables (LID pairs, contacts, message
// secrets, with failure switches), a group cache of fixed groups that counts its calls, hand-built
// Message events, and a receiver on a temporary service database.
#pragma once

#include "services/wa/receiver.hpp"
#include "services/wa/tests/fixture.hpp"
#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/types/events/events.hpp"

#include <concepts>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace pv::wa::test {

// Builds the surroundings a Receiver needs and exposes what comes out of it. A test fills the
// directory's and group cache's maps, shapes an event by hand or with message(), passes it to
// ReceiverRig::handle, then compares the queued bodies, log lines, recorded group calls and phone
// counter. The fakes answer from plain maps keyed by address text, so a key must be spelled
// exactly as toString() gives it. Test addresses go through jid(), which expects text that parses.
inline tandri::JID jid(const std::string& text) { return tandri::ParseJID(text).value(); }

// Own account: 4915100000001 / 123456789@lid.
class FakeDirectory final : public Directory {
 public:
  selfIDs me{jid("4915100000001@s.whatsapp.net"), jid("123456789@lid")};
  // Both directions are separate maps, and pair() keeps them in step; an entry made in one alone
  // is found in that direction only.
  std::map<std::string, std::string> pnOfLID, lidOfPN;  // user addresses without device
  std::map<std::string, tandri::ContactInfo> contacts;
  std::set<std::string> secrets;  // "chat|sender|id"
  bool failLookups = false, failPutPushName = false;
  std::vector<std::string> putPushNames;  // "jid=name"
  // A real client, used here just for ParseWebMessage. Its device belongs to the same own account
  // as `me`, so a test that changes one identity has to change the other as well.
  std::shared_ptr<tandri::Client> parser = [] {
    auto dev = std::make_shared<tandri::store::Device>();
    dev->ID = jid("4915100000001:7@s.whatsapp.net");
    dev->LID = jid("123456789:7@lid");
    return tandri::Client::NewClient(dev, nullptr);
  }();

  void pair(const std::string& pn, const std::string& lid) {
    pnOfLID[lid] = pn;
    lidOfPN[pn] = lid;
  }

  selfIDs self() override { return me; }
  pv::Result<tandri::JID> GetPNForLID(const tandri::Context&, const tandri::JID& lid) override {
    return lookup(pnOfLID, lid);
  }
  pv::Result<tandri::JID> GetLIDForPN(const tandri::Context&, const tandri::JID& pn) override {
    return lookup(lidOfPN, pn);
  }
  pv::Result<tandri::ContactInfo> GetContact(const tandri::Context&, const tandri::JID& user) override {
    // The lock covers the contact lookup and the recorded push names. The address and secret
    // lookups only read their containers, so a test fills those before it delivers from several
    // threads.
    std::lock_guard lk(mu_);
    if (failLookups) return pv::fail("contact store down");
    auto it = contacts.find(user.toString());
    // An unknown user is a success with an empty ContactInfo; an error comes only from
    // failLookups.
    return it == contacts.end() ? tandri::ContactInfo{} : it->second;
  }
  pv::Status PutPushName(const tandri::Context&, const tandri::JID& user, const std::string& name) override {
    std::lock_guard lk(mu_);
    // A refused name is not recorded, so putPushNames lists just the accepted ones.
    if (failPutPushName) return pv::fail("disk full at 4915100000001");
    putPushNames.push_back(user.toString() + "=" + name);
    return {};
  }
  pv::Result<bool> HasMessageSecret(const tandri::Context&, const tandri::JID& chat, const tandri::JID& sender,
                                    const std::string& id) override {
    if (failLookups) return pv::fail("secret store down");
    return secrets.count(chat.toString() + "|" + sender.toString() + "|" + id) > 0;
  }
  pv::Result<std::shared_ptr<tandri::events::Message>> ParseWebMessage(
      const tandri::JID& chat, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& msg) override {
    return parser->ParseWebMessage(chat, msg);
  }

 private:
  pv::Result<tandri::JID> lookup(const std::map<std::string, std::string>& m, const tandri::JID& j) {
    if (failLookups) return pv::fail("lid store down");
    auto it = m.find(j.toString());
    // No mapping is a success with an empty JID, which keeps "unknown" apart from "the store
    // failed".
    if (it == m.end()) return tandri::JID{};
    return jid(it->second);
  }
  std::mutex mu_;
};

// Notes its calls in order and changes no state: after remember or apply, get still answers from
// what the test put in `groups`. No lock guards `calls`, so group events are to be delivered by
// one thread at a time.
class FakeGroups final : public GroupLookup {
 public:
  std::map<std::string, std::shared_ptr<const tandri::GroupInfo>> groups;
  std::vector<std::string> calls;  // "get g fetch", "remember g", "stale g", "apply g"

  pv::Result<std::shared_ptr<const tandri::GroupInfo>> get(const tandri::Context&, const tandri::JID& g, bool fetch,
                                                           bool automatic) override {
    calls.push_back("get " + g.toString() + (fetch ? " fetch" : "") + (automatic ? " auto" : ""));
    auto it = groups.find(g.toString());
    // The call is noted even when the group is unknown; the answer is then a success holding a
    // null pointer.
    return it == groups.end() ? nullptr : it->second;
  }
  // A group it does not hold is fetched (and the fake answers nothing).
  bool wouldWait(const tandri::JID& g, bool) override { return !groups.count(g.toString()); }
  void remember(const tandri::Context&, std::shared_ptr<const tandri::GroupInfo> info) override {
    calls.push_back("remember " + info->JID.toString() + " " + std::to_string(info->Participants.size()));
  }
  void markStale(const tandri::JID& g) override { calls.push_back("stale " + g.toString()); }
  void apply(const tandri::events::GroupInfo& change, const selfIDs&) override {
    calls.push_back("apply " + change.JID.toString());
  }
};

inline tandri::GroupParticipant member(const std::string& address, const std::string& pn, const std::string& lid,
                                       const std::string& display = "") {
  // An empty `pn` or `lid` leaves that address unset, while `address` must be given.
  tandri::GroupParticipant p;
  p.JID = jid(address);
  if (!pn.empty()) p.PhoneNumber = jid(pn);
  if (!lid.empty()) p.LID = jid(lid);
  p.DisplayName = display;
  return p;
}

using Content = WAWebProtobufsE2E::Message;

// A received message: 1:1 chat 4915111 from its device 3, 2023-11-14T22:13:20.123Z, push name "Ann".
inline tandri::events::Message message(const std::function<void(Content&)>& fill,
                                       const std::function<void(tandri::events::Message&)>& adjust = nullptr) {
  tandri::events::Message e;
  auto& i = e.Info;
  i.ID = "ID1";
  i.Chat = jid("4915111@s.whatsapp.net");
  i.Sender = jid("4915111:3@s.whatsapp.net");
  i.Timestamp = tandri::TimePoint(std::chrono::milliseconds(1700000000123));
  i.PushName = "Ann";
  if (fill) {
    auto c = std::make_shared<Content>();
    fill(*c);
    // Both fields share one content object, so changing it through one pointer shows through the
    // other.
    e.Msg = c;
    e.RawMessage = c;
  }
  // Runs last, so it can override any default above, the content pointers included.
  if (adjust) adjust(e);
  return e;
}

inline void inGroup(tandri::events::Message& e) {
  e.Info.Chat = jid("120363000000000001@g.us");
  e.Info.IsGroup = true;
}

// A receiver on a fresh service database with the fake directory and groups.
struct ReceiverRig {
  // Members are built in this order and destroyed in reverse. `recv` is constructed from the ones
  // above it, so it must stay last.
  TempDir dir;
  std::shared_ptr<tandri::sqldb::DB> db = openTestDB(dir);
  Queue q{*db};
  CapturedLog cap;
  FakeDirectory names;
  FakeGroups groups;
  int phoneSeen = 0;
  tandri::ManualClock clock;
  // The callback captures this rig's address, so a rig must stay where it was built.
  Receiver recv{*db, q, *cap.log, names, &groups, [this] { ++phoneSeen; }, clock,
                ReceiverSettings{.historyAttempts = 3, .historyRetryPause = {}, .groupWait = std::chrono::seconds(5)}};

  bool handle(std::shared_ptr<const tandri::events::Event> e) { return recv.handle(e); }
  // The constraint keeps shared pointers out of this overload; a shared_ptr<PushName> would
  // otherwise match it better than the one above. The event is copied with its own type, so a
  // temporary can be passed.
  template <class E>
    requires std::derived_from<E, tandri::events::Event>
  bool handle(const E& e) {
    return recv.handle(std::make_shared<const E>(e));
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    // Reads from the start of the queue without acknowledging, so a later call returns the earlier
    // records again, up to 10000.
    auto events = q.After(0, 10000);
    for (const auto& e : *events) out.push_back(e.Body);
    return out;
  }
  // The log lines whose "msg" is `msg`.
  std::vector<std::string> logged(const std::string& msg) {
    // The closing quote is part of the searched text, so a longer message that merely starts with
    // `msg` does not match.
    std::vector<std::string> out;
    for (auto& l : cap.lines())
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) out.push_back(l);
    return out;
  }
};

}  // namespace pv::wa::test
