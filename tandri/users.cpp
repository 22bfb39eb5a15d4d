// Queries about other users: the number check and user details (both user-sync queries) and profile pictures ("w:profile:picture", or "w:g2" for a
// community). Every LID/phone-number pair an answer reveals is stored.
#include "tandri/client.hpp"
#include "tandri/vname_notice.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "tandri/tctoken.hpp"
#include "tandri/usync.hpp"

namespace tandri {

namespace {

// The pointer refers into the node, so it is valid only while the node lives. An attribute stored
// as plain text gives null even if its text spells an address, because only the JID alternative of
// the value counts.
const JID* jidAttr(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  return v ? std::get_if<JID>(v) : nullptr;
}

const Node* child(const Node& n, std::string_view tag) {
  auto [c, found] = n.GetOptionalChildByTag({tag});
  return found ? c : nullptr;
}

// Takes null so that it can be chained onto child(). A missing element, an empty one and one whose
// content is not bytes all give the same empty string.
std::string byteText(const Node* n) {
  const auto* b = n ? std::get_if<Blob>(&n->Content) : nullptr;
  return b ? std::string(reinterpret_cast<const char*>(b->data()), b->size()) : std::string();
}

// Standard padded Base64; on a fault, the whole groups of four before it.
pv::Bytes lenientBase64(std::string_view text) {
  if (auto all = pv::base64Decode(text)) return std::move(*all);
  pv::Bytes out;
  // Only full groups are tried, so one to three trailing characters are dropped. With "QUJDRE!F"
  // the first group gives the three bytes "ABC", the second fails on "!", and those three bytes
  // are the result.
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    auto part = pv::base64Decode(text.substr(i, 4));
    if (!part) break;
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

// Both kinds of failure end as null, so a bad certificate costs the caller only the name and the
// rest of the user entry is still used.
std::shared_ptr<const VerifiedName> verifiedNameOf(Client& c, const Node& user, const JID& who) {
  auto vn = parseVerifiedName(child(user, "business"));
  if (vn) return *vn;
  // A certificate that decoded but that no trusted issuer signed is no parse failure: the
  // product trusts no issuer key, so that is every certificate, and it is said once.
  if (pv::is(vn.error(), ErrVerifiedNameUnchecked)) {
    if (takeUncheckedVerifiedNameNotice())
      c.Log->Infof("Not using verified business names from user queries: %v", vn.error());
    return nullptr;
  }
  c.Log->Warnf("Failed to parse %s's verified name details: %v", who, vn.error());
  return nullptr;
}

}  // namespace

// The responses follow the order of the server's list, not of `phones`, and entries can be
// skipped, so callers must match them by Query and not by position.
pv::Result<Client::IsOnWhatsAppResult> Client::IsOnWhatsApp(const Context& ctx, const std::vector<std::string>& phones) {
  std::vector<JID> jids;
  // The server chosen here decides the form of the request: usync() sends addresses on
  // LegacyUserServer as the text of a "contact" element, and other accepted ones as a "jid"
  // attribute.
  for (const auto& p : phones) jids.push_back(NewJID(p, LegacyUserServer));
  NodeList query{
      Node{"contact", AttrMap{{"addressing_mode", "lid"}}, {}},
      Node{"business", std::nullopt, NodeList{Node{"verified_name", std::nullopt, {}}}},
      Node{"disappearing_mode", std::nullopt, {}},
      Node{"username", std::nullopt, {}},
  };
  auto list = usync(ctx, jids, "query", "interactive", query);
  if (!list) return pv::fail(list.error());
  IsOnWhatsAppResult out;
  std::vector<store::LIDMapping> pairs;
  const std::string legacySuffix = "@" + std::string(LegacyUserServer);
  for (const Node& user : list->GetChildren()) {
    AttrUtility ag = user.AttrGetter();
    JID jid = ag.OptionalJIDOrEmpty("jid");
    JID pn = ag.OptionalJIDOrEmpty("pn_jid");
    // An entry needs at least one of the two addresses, since r.JID below is taken from whichever
    // is present.
    if (user.Tag != "user" || (jid.isEmpty() && pn.isEmpty())) continue;
    IsOnWhatsAppResponse r;
    r.JID = jid.isEmpty() ? pn : jid;
    r.PhoneNumber = pn;
    // Both servers are checked because r.JID may be the phone-number address itself, when "jid"
    // was absent. That would pair a number with itself instead of with a LID.
    if (r.JID.Server == HiddenUserServer && r.PhoneNumber.Server == DefaultUserServer) {
      pairs.push_back({r.JID, r.PhoneNumber});
    }
    r.VerifiedName = verifiedNameOf(*this, user, jid);
    const Node* contact = child(user, "contact");
    // A number that is not registered still yields a response, with IsIn false. A missing
    // "contact" element counts the same way.
    r.IsIn = contact && contact->AttrGetter().OptionalString("type") == "in";
    r.Query = byteText(contact);
    // The contact text comes back in the address form that usync() sent, so "12345" followed by
    // "@" and the legacy server name is cut back to "12345". Text without that suffix is kept as
    // it is.
    if (r.Query.ends_with(legacySuffix)) r.Query.resize(r.Query.size() - legacySuffix.size());
    out.responses.push_back(std::move(r));
  }
  // Pairs are collected over the loop and written in one call. A failed write goes into storeErr
  // beside the responses, so the answers are not lost with it.
  if (!pairs.empty() && Store && Store->LIDs) {
    if (auto st = Store->LIDs->PutManyLIDMappings(ctx, pairs); !st) {
      out.storeErr = pv::errorf("failed to store LID mappings: %w", st.error());
    }
  }
  return out;
}

// The map is keyed by the address in the answer. Users the server leaves out have no entry, and if
// one address is listed twice the later entry replaces the earlier.
pv::Result<std::unordered_map<JID, UserInfo, JIDHash>> Client::GetUserInfo(const Context& ctx, const std::vector<JID>& jids) {
  NodeList query{
      Node{"business", std::nullopt, NodeList{Node{"verified_name", std::nullopt, {}}}},
      Node{"status", std::nullopt, {}},
      Node{"picture", std::nullopt, {}},
      Node{"devices", AttrMap{{"version", "2"}}, {}},
      Node{"lid", std::nullopt, {}},
  };
  UsyncQueryExtras extras;
  // Makes usync() attach a stored or fetched "tctoken" to each user that is neither a bot nor on
  // the legacy server.
  extras.IncludePrivacyToken = true;
  auto list = usync(ctx, jids, "full", "background", query, {extras});
  if (!list) return pv::fail(list.error());
  std::unordered_map<JID, UserInfo, JIDHash> out;
  std::vector<store::LIDMapping> pairs;
  for (const Node& user : list->GetChildren()) {
    const JID* jid = user.Tag == "user" ? jidAttr(user, "jid") : nullptr;
    if (!jid) continue;
    UserInfo info;
    info.VerifiedName = verifiedNameOf(*this, user, *jid);
    info.Status = byteText(child(user, "status"));
    // PictureID stays empty when the element, its attributes or a text "id" is missing.
    if (const Node* pic = child(user, "picture"); pic && pic->Attrs) {
      const AttrValue* v = pic->Attrs->find("id");
      if (const auto* id = v ? std::get_if<std::string>(v) : nullptr) info.PictureID = *id;
    }
    // These devices go only into the result; the cache that GetUserDevices reads is not updated
    // here.
    if (const Node* devices = child(user, "devices")) info.Devices = parseDeviceList(*jid, *devices);
    if (const Node* lid = child(user, "lid")) {
      info.LID = lid->AttrGetter().OptionalJIDOrEmpty("val");
      if (!info.LID.isEmpty()) pairs.push_back({info.LID, *jid});
    }
    // Runs after the LID has been read, because the update is given both addresses. A certificate
    // without details passes an empty name.
    if (info.VerifiedName) {
      const auto& d = info.VerifiedName->Details;
      updateBusinessName(ctx, *jid, info.LID, nullptr, d ? d->verifiedname() : std::string());
    }
    out[*jid] = std::move(info);
  }
  if (!pairs.empty() && Store && Store->LIDs) {
    if (auto st = Store->LIDs->PutManyLIDMappings(ctx, pairs); !st) {
      // Unlike IsOnWhatsApp, the result has no field for a storage error, so it is logged and the
      // user details are still returned.
      Log->Errorf("Failed to place LID mappings from USync call");
    }
  }
  return out;
}

// There are three outcomes: a filled record, an error, or success holding a null pointer, which
// means there is no new picture to report. Callers must test the pointer as well as the result.
pv::Result<std::shared_ptr<const ProfilePictureInfo>> Client::GetProfilePictureInfo(const Context& ctx, const JID& jid,
                                                                                   const GetProfilePictureParams& params) {
  using Info = std::shared_ptr<const ProfilePictureInfo>;
  AttrMap attrs{{"query", "url"}, {"type", params.Preview ? "preview" : "image"}};
  if (!params.ExistingID.empty()) attrs.set("id", params.ExistingID);
  if (!params.InviteCode.empty()) attrs.set("invite", params.InviteCode);
  infoQuery q;
  q.Type = "get";
  if (params.IsCommunity) {
    // A community is asked directly, with the picture request nested in "pictures". For other
    // addresses the query goes to the default user server, and the address asked about travels in
    // Target.
    attrs.set("parent_group_jid", jid);
    q.Namespace = "w:g2";
    q.To = jid;
    q.Content = NodeList{Node{"pictures", std::nullopt, NodeList{Node{"picture", std::move(attrs), {}}}}};
  } else {
    if (!params.CommonGID.Server.empty()) attrs.set("common_gid", params.CommonGID);
    if (!params.PersonaID.empty()) attrs.set("persona_id", params.PersonaID);
    NodeContent content;
    // A token that can't be obtained does not stop the query; it is then sent without the
    // "tctoken" child.
    auto token = ensureTCToken(*this, ctx, jid);
    if (token && !token->empty()) content = NodeList{Node{"tctoken", std::nullopt, Blob(std::move(*token))}};
    q.Namespace = "w:profile:picture";
    q.To = JID{"", 0, 0, 0, std::string(DefaultUserServer)};
    q.Target = jid;
    q.Content = NodeList{Node{"picture", std::move(attrs), std::move(content)}};
  }
  auto res = sendIQ(ctx, std::move(q));
  if (!res) {
    if (matches(res.error(), ErrIQNotAuthorized)) return pv::fail(wrapIQError(ErrProfilePictureUnauthorized, res.error()));
    if (matches(res.error(), ErrIQNotFound)) return pv::fail(wrapIQError(ErrProfilePictureNotSet, res.error()));
    return pv::fail(res.error());
  }
  const Node* answer = res->get();
  if (params.IsCommunity) {
    // The community answer has the same extra "pictures" level as its request, so it is unwrapped
    // before the shared code looks for "picture".
    answer = child(*answer, "pictures");
    if (!answer) return pv::fail(makeElementMissingError("pictures", "response to profile picture query"));
  }
  const Node* pic = child(*answer, "picture");
  if (!pic) {
    // With an ExistingID, a missing element is read as "unchanged" and gives the null result.
    // Without one there was nothing to compare against, so it is an error.
    if (!params.ExistingID.empty()) return Info();
    return pv::fail(makeElementMissingError("picture", "response to profile picture query"));
  }
  AttrUtility ag = pic->AttrGetter();
  int64_t status = ag.OptionalInt("status");
  // Both status checks come before the required attributes are read, so these answers end here
  // even if they carry no "id" or "url".
  if (status == 304) return Info();
  if (status == 204) return pv::fail(ErrProfilePictureNotSet);
  auto info = std::make_shared<ProfilePictureInfo>();
  // The getter remembers a missing or mistyped attribute, so the four required fields are read in
  // a row and checked once with ok() below.
  info->ID = ag.string("id");
  info->URL = ag.string("url");
  info->Type = ag.string("type");
  info->DirectPath = ag.string("direct_path");
  // The hash is optional and decoded leniently: a damaged one comes out shorter or empty and does
  // not reject the picture.
  info->Hash = lenientBase64(ag.OptionalString("hash"));
  // A partly filled record would be mistaken for a picture, so a faulty one is an error alone.
  if (!ag.ok()) return pv::fail(ag.error());
  return Info(std::move(info));
}

}  // namespace tandri
