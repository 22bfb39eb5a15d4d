#include "testing/fakewa/world.hpp"

#include "tandri/binary/attrs.hpp"

#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/retry.hpp"
#include "testing/fakepeer/stanzas.hpp"
#include "testing/fakewa/directory.hpp"
#include "testing/fakewa/lookups.hpp"
#include "testing/mediahost/media_host.hpp"
#include "testing/peermedia/peer_media.hpp"
#include "tandri/proto/runtime.hpp"
#include "waE2E/WAWebProtobufsE2E.pb.h"

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace tandri::testing {
namespace {

JID jid(std::string_view s) { return ParseJID(s).value(); }

// What a contact prints for a decrypted message, after "got ": a text in quotes, and a line for
// each other kind a user sends through the API (an edit, a reaction, a revoke, a shared contact
// or location); none for a part without content (the sender key alone).
std::optional<std::string> describe(const WAWebProtobufsE2E::Message& m) {
  using Proto = WAWebProtobufsE2E::ProtocolMessage;
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  auto textOf = [](const WAWebProtobufsE2E::Message& c) {
    return c.has_extendedtextmessage() ? c.extendedtextmessage().text() : c.conversation();
  };
  const Proto* pm = m.has_protocolmessage() ? &m.protocolmessage() : nullptr;
  if (m.has_editedmessage() && m.editedmessage().message().has_protocolmessage())
    pm = &m.editedmessage().message().protocolmessage();
  if (pm && pm->type() == Proto::MESSAGE_EDIT)
    return "an edit of " + pm->key().id() + ": " + quoted(textOf(pm->editedmessage()));
  if (pm && pm->type() == Proto::REVOKE) return "a revoke of " + pm->key().id();
  if (m.has_reactionmessage()) {
    const auto& r = m.reactionmessage();
    return r.text().empty() ? "a reaction removed from " + r.key().id()
                            : "a reaction " + r.text() + " to " + r.key().id();
  }
  if (m.has_contactmessage()) return "a contact " + quoted(m.contactmessage().displayname());
  if (m.has_locationmessage()) {
    const auto& l = m.locationmessage();
    char at[64];
    std::snprintf(at, sizeof at, "%g,%g", l.degreeslatitude(), l.degreeslongitude());
    return "a location " + std::string(at) + (l.name().empty() ? "" : " " + quoted(l.name()));
  }
  std::string text = textOf(m);
  if (text.empty()) return std::nullopt;
  return quoted(text);
}

struct Contact {
  std::string user;
  JID pn, lid;
  std::unique_ptr<FakePeer> peer;
};

}  // namespace

struct LoopbackWorld::State {
  FakeWA* server = nullptr;
  MediaReceiver onMedia;
  std::vector<Contact> contacts;
  JID group = jid(kLoopbackGroup);
  std::map<std::string, int> retries;  // retry receipts sent per message id
  std::optional<FakeDirectory> directory;
  std::optional<LookupsServer> lookups;

  // The sender device of a stanza the client sent on connection `conn`.
  JID senderOf(int conn) const {
    for (const auto& c : server->connections())
      if (c.index == conn && c.handshake)
        return JID{std::to_string(c.handshake->username), 0, static_cast<uint16_t>(c.handshake->device), 0, "s.whatsapp.net"};
    return {};
  }

  // `c` reads its parts of `n`; true when it had any.
  void receive(Contact& c, const Node& n, const JID& from, bool inGroup) {
    auto parts = c.peer->decryptStanza(n, from);
    if (!parts) {
      std::string id = n.AttrGetter().OptionalString("id");
      int count = id.empty() ? 5 : ++retries[c.user + " " + id];
      std::fprintf(stderr, "peer %s: cannot decrypt: %s%s\n", c.user.c_str(), parts.error().message().c_str(),
                   count < 5 ? "; asking for it again" : "");
      if (count < 5) {
        std::optional<PeerBundle> keys;
        if (count > 1) keys = c.peer->makeBundle();
        // From a group, the receipt names the member's device that asks, as a phone's does;
        // without it the sender cannot tell whose copy to encrypt again.
        Node r = retryReceiptStanza(inGroup ? group : c.lid, id, unixNow(), count, c.peer->registrationID(),
                                    keys ? &*keys : nullptr);
        if (inGroup) r.Attrs->set("participant", c.peer->jid());
        (void)server->send(std::move(r));
      }
      return;
    }
    for (const auto& p : *parts) {
      WAWebProtobufsE2E::Message m;
      if (!proto::decode(p.plaintext, m)) continue;
      if (onMedia && onMedia(c.user, p.plaintext)) continue;
      auto what = describe(m);
      if (!what) continue;  // a part with only the sender key
      std::fprintf(stderr, "peer %s: got %s%s\n", c.user.c_str(), what->c_str(),
                   inGroup ? (std::string(" in ") + kLoopbackGroup).c_str() : "");
    }
  }

  // A read receipt, whoever it goes to (a contact, or the peer that sends the typed texts):
  // "peer <user>: read <id> [<id>…]".
  static void printRead(const Node& n) {
    auto attrs = n.AttrGetter();
    if (attrs.OptionalString("type") != "read") return;
    std::string ids = attrs.OptionalString("id");
    for (const Node& ch : n.GetChildren())
      if (ch.Tag == "list")
        for (const Node& item : ch.GetChildren()) ids += " " + item.AttrGetter().OptionalString("id");
    std::fprintf(stderr, "peer %s: read %s\n", attrs.OptionalJIDOrEmpty("to").User.c_str(), ids.c_str());
  }

  IqReply onStanza(int conn, const Node& n) {
    if (n.Tag == "receipt") printRead(n);
    if (n.Tag != "message") return IqReply::builtin();
    JID to = n.AttrGetter().OptionalJIDOrEmpty("to");
    if (to == group) {
      JID from = senderOf(conn);
      for (auto& c : contacts) {
        // Only the member whose device the stanza addresses has a part: one of its participants,
        // or the participant a retried copy is sent to.
        bool addressed = n.AttrGetter().OptionalJIDOrEmpty("participant") == c.peer->jid();
        for (const Node& ch : n.GetChildren())
          if (ch.Tag == "participants")
            for (const Node& t : ch.GetChildren()) addressed |= t.AttrGetter().OptionalJIDOrEmpty("jid") == c.peer->jid();
        if (addressed) receive(c, n, from, true);
      }
      return IqReply::builtin();
    }
    for (auto& c : contacts) {
      if (to.ToNonAD() == c.lid) {
        receive(c, n, senderOf(conn), false);
        break;
      }
    }
    return IqReply::builtin();
  }
};

LoopbackWorld::LoopbackWorld(FakeWA& server, MediaHost& media, MediaReceiver onMedia) : s_(std::make_shared<State>()) {
  s_->server = &server;
  s_->onMedia = std::move(onMedia);
  for (const char* user : {"15550001234", "15550005678"}) {
    Contact c;
    c.user = user;
    c.pn = jid(std::string(user) + "@s.whatsapp.net");
    c.lid = jid(std::string(user) + "000@lid");
    c.peer = std::make_unique<FakePeer>(c.lid);
    c.peer->publishBundle(server);
    s_->contacts.push_back(std::move(c));
  }
  server.addStanzaHandler([s = s_](int conn, const Node& n) { return s->onStanza(conn, n); });

  // Handlers are asked in the order they were added: the directory takes every usync query and
  // acknowledges the messages the handler above has read.
  s_->directory.emplace(server);
  s_->lookups.emplace(server);
  for (const auto& c : s_->contacts) {
    s_->directory->setLID(c.pn, c.lid);
    s_->directory->setDevices(c.lid, {{0, false}});
  }

  // The group: both contacts by LID with their numbers, the first one its creator and admin.
  const Contact& first = s_->contacts[0];
  NodeList members;
  for (const auto& c : s_->contacts) {
    AttrMap a{{"jid", c.lid}, {"phone_number", c.pn}};
    if (&c == &first) a.set("type", "superadmin");
    members.push_back(Node{"participant", std::move(a), {}});
  }
  std::string groupUser = s_->group.User;
  s_->lookups->answer("w:g2", kLoopbackGroup,
                      Node{"group", AttrMap{{"id", groupUser}, {"subject", "Loopback Club"}, {"s_t", "1700000000"},
                                            {"s_o", first.lid}, {"creator", first.lid}, {"creation", "1700000000"}},
                           std::move(members)});

  // Pictures: the first contact's on the media host (by number and by LID), none for the group.
  std::string path = "/pp/loop1.jpg";
  media.put(path, pv::toBytes(jpegLike(2000)));
  Node picture{"picture",
               AttrMap{{"id", "LOOP1"}, {"type", "image"}, {"url", "https://" + media.hostname() + path}, {"direct_path", path}},
               {}};
  s_->lookups->answer("w:profile:picture", first.pn.toString(), picture);
  s_->lookups->answer("w:profile:picture", first.lid.toString(), picture);

  // The account's privacy settings, as a new account has them; a send reads them (read receipts).
  NodeList categories;
  for (auto [name, value] : {std::pair{"readreceipts", "all"}, {"last", "all"}, {"online", "all"}, {"profile", "all"},
                             {"status", "contacts"}, {"groupadd", "all"}, {"calladd", "all"}, {"messages", "all"}})
    categories.push_back(Node{"category", AttrMap{{"name", name}, {"value", value}}, {}});
  s_->lookups->answer("privacy", "s.whatsapp.net", Node{"privacy", std::nullopt, std::move(categories)});
}

LoopbackWorld::~LoopbackWorld() = default;

}  // namespace tandri::testing
