/*
 * Answers the event handlers' lookups from the device stores of the client that `ClientLink`
 * currently holds. The client is fetched anew on each call, so nothing is cached here and a
 * replaced client takes effect with the next lookup. Without a client, or without its store where
 * one is needed, lookups fail with `errNotPaired`, while store failures are passed on as they are.
 * The own addresses come from the link itself and do not need the client.
 */
#include "services/wa/directory.hpp"

#include "services/wa/clientlink.hpp"
#include "tandri/types/events/events.hpp"

namespace pv::wa {

// Users are compared only within their own server, since the same digits may name someone else on
// the other one: with pn user "111" and lid user "222", "222" on the phone-number server is not
// the own account.
bool selfIDs::is(const tandri::JID& j) const {
  if (j.User.empty()) return false;
  if (j.Server == tandri::HiddenUserServer) return !lid.isEmpty() && lid.User == j.User;
  if (j.Server == tandri::DefaultUserServer) return !pn.isEmpty() && pn.User == j.User;
  return false;
}

namespace {

// Text that does not parse gives the empty JID, which `selfIDs::is` never matches.
tandri::JID parsedOrEmpty(const std::string& text) {
  auto j = tandri::ParseJID(text);
  return j ? j->ToNonAD() : tandri::JID{};
}

// The device of the link's current client, or the failure that stands for "no device".
pv::Result<std::shared_ptr<tandri::store::Device>> deviceOf(ClientLink& link) {
  auto c = link.client();
  if (!c || !c->Store) return pv::fail(errNotPaired);
  return c->Store;
}

}  // namespace

// Without a link both addresses are empty, so `is` answers false for every address.
selfIDs DeviceDirectory::self() {
  if (!link_.linked()) return {};
  return selfIDs{parsedOrEmpty(link_.me()), parsedOrEmpty(link_.meLID())};
}

pv::Result<tandri::JID> DeviceDirectory::GetPNForLID(const tandri::Context& ctx, const tandri::JID& lid) {
  auto d = deviceOf(link_);
  if (!d) return pv::fail(d.error());
  return (*d)->LIDs->GetPNForLID(ctx, lid);
}

pv::Result<tandri::JID> DeviceDirectory::GetLIDForPN(const tandri::Context& ctx, const tandri::JID& pn) {
  auto d = deviceOf(link_);
  if (!d) return pv::fail(d.error());
  return (*d)->LIDs->GetLIDForPN(ctx, pn);
}

pv::Result<tandri::ContactInfo> DeviceDirectory::GetContact(const tandri::Context& ctx, const tandri::JID& user) {
  auto d = deviceOf(link_);
  if (!d) return pv::fail(d.error());
  return (*d)->Contacts->GetContact(ctx, user);
}

pv::Status DeviceDirectory::PutPushName(const tandri::Context& ctx, const tandri::JID& user, const std::string& name) {
  auto d = deviceOf(link_);
  if (!d) return pv::fail(d.error());
  // Only success or failure is passed on; the value that the store returns with a success is
  // dropped.
  auto r = (*d)->Contacts->PutPushName(ctx, user, name);
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Result<bool> DeviceDirectory::HasMessageSecret(const tandri::Context& ctx, const tandri::JID& chat,
                                                   const tandri::JID& sender, const std::string& id) {
  auto d = deviceOf(link_);
  if (!d) return pv::fail(d.error());
  auto s = (*d)->MsgSecrets->GetMessageSecret(ctx, chat, sender, id);
  if (!s) return pv::fail(s.error());
  // An empty secret means that none is held. A store failure was returned above as an error, so
  // callers can tell "no secret" from "could not look".
  return !s->secret.empty();
}

pv::Result<std::shared_ptr<tandri::events::Message>> DeviceDirectory::ParseWebMessage(
    const tandri::JID& chat, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& msg) {
  // Parsing goes through the client itself, so unlike the lookups above this checks only for a
  // client and not for its store.
  auto c = link_.client();
  if (!c) return pv::fail(errNotPaired);
  return c->ParseWebMessage(chat, msg);
}

}  // namespace pv::wa
