// waClient's lookups: Check, Resolve, ChatInfo and Picture, with the group cache that answers
// their group questions, and RequestHistory, the phone's older messages of a chat.
#include "services/wa/lookups.hpp"

#include "services/wa/address.hpp"
#include "services/wa/waclient.hpp"
#include "tandri/builders.hpp"
#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace pv::wa {

using tandri::JID;

namespace {

// Keeps user, integrator and server and zeroes the two fields between them, so that stored and
// configured addresses come out in one plain form per user.
JID nonAD(const JID& j) { return JID{j.User, 0, 0, j.Integrator, j.Server}; }

// Empty and unparsable text both become the empty JID, so callers test isEmpty() and have no error
// to handle.
JID parsedOrEmpty(const std::string& text) {
  if (text.empty()) return {};
  auto j = tandri::ParseJID(text);
  return j ? nonAD(*j) : JID{};
}

// Over the device store of the running client: the LID store for other-form addresses, the
// contact store for names.
class StorePeople final : public People {
 public:
  StorePeople(std::function<std::shared_ptr<tandri::Client>()> client, std::function<selfIDs()> self)
      : client_(std::move(client)), self_(std::move(self)) {}

  // The server of `j` decides which way the LID store is asked. A failed lookup and an unknown
  // address both come back as an empty string.
  std::string alt(const tandri::Context& ctx, const JID& j) override {
    auto store = device();
    if (!store || !store->LIDs) return {};
    JID user = nonAD(j);
    // Stays a failure for a server that is neither of the two below, such as a group's, which then
    // ends in the empty return.
    pv::Result<JID> other = pv::fail(errNotFound);
    if (user.Server == tandri::HiddenUserServer) {
      other = store->LIDs->GetPNForLID(ctx, user);
    } else if (user.Server == tandri::DefaultUserServer) {
      other = store->LIDs->GetLIDForPN(ctx, user);
    }
    if (!other || other->isEmpty()) return {};
    return nonAD(*other).toString();
  }

  std::string name(const tandri::Context& ctx, const JID& j) override {
    auto store = device();
    if (!store || !store->Contacts) return {};
    auto c = store->Contacts->GetContact(ctx, j);
    if (!c || !c->Found) return {};
    // The first non-empty name in this order wins: with no FullName, a FirstName "Ann" is returned
    // even if PushName is "annie".
    for (const std::string* n : {&c->FullName, &c->FirstName, &c->BusinessName, &c->PushName}) {
      if (!n->empty()) return *n;
    }
    return {};
  }

  // Fills in only what the caller left empty; an `alt` or `name` passed in is kept. An address
  // that does not parse returns both as given, with `me` false.
  Person person(const tandri::Context& ctx, const std::string& address, std::string alt, std::string name) override {
    auto j = tandri::ParseJID(address);
    if (!j) return {std::move(alt), std::move(name), false};
    if (alt.empty()) alt = this->alt(ctx, *j);
    if (name.empty()) name = this->name(ctx, *j);
    JID altJID = parsedOrEmpty(alt);
    // A contact may be stored under just one of its two addresses, so the other form gets a second
    // try.
    if (!altJID.isEmpty() && name.empty()) name = this->name(ctx, altJID);
    selfIDs self = self_();
    bool me = self.is(*j) || self.is(altJID);
    return {std::move(alt), std::move(name), me};
  }

 private:
  // Asks for the client at each call, so a lookup uses the store of the client running now, or
  // gets null when there is none.
  std::shared_ptr<tandri::store::Device> device() {
    auto c = client_();
    return c ? c->Store : nullptr;
  }
  std::function<std::shared_ptr<tandri::Client>()> client_;
  std::function<selfIDs()> self_;
};

std::string roleOf(const tandri::GroupParticipant& p) {
  // Tested first so that a participant with both flags set is reported as "superadmin".
  if (p.IsSuperAdmin) return "superadmin";
  if (p.IsAdmin) return "admin";
  return "";
}

int64_t unixSeconds(tandri::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Has to run before Resolve, ChatInfo or RequestHistory's sibling lookups use `groups_` and
// `people_`, which they dereference untested. A People set through setPeople earlier would be
// replaced here.
void waClient::initLookups() {
  auto fetch = [this](const Context& ctx, const JID& group) -> pv::Result<GroupRef> {
    // Must come before the next line, which uses `link_` without a null test.
    if (auto st = ready(); !st) return pv::fail(st.error());
    auto cli = link_->client();
    if (!cli) return pv::fail(errNotConnected);
    return cli->GetGroupInfo(ctx, group);
  };
  // Storing the address pairs is best effort: without a store they are dropped, and a failed write
  // is logged but not reported to the cache.
  auto learn = [this](const Context& ctx, const std::vector<tandri::store::LIDMapping>& pairs) {
    auto cli = link_ ? link_->client() : nullptr;
    if (!cli || !cli->Store || !cli->Store->LIDs) return;
    if (auto st = cli->Store->LIDs->PutManyLIDMappings(ctx, pairs); !st) {
      log_.Warn("lid_store_failed", {{"error", safeErr(st.error())}});
    }
  };
  groups_ = std::make_unique<groupCache>(clock_, fetch, learn);
  people_ = std::make_unique<StorePeople>([this] { return link_ ? link_->client() : nullptr; }, [this] { return self(); });
}

// Gives two empty addresses while not linked, so users of the result test isEmpty() before
// comparing.
selfIDs waClient::self() {
  if (!link_ || !link_->linked()) return {};
  return {parsedOrEmpty(link_->me()), parsedOrEmpty(link_->meLID())};
}

void waClient::setPeople(std::unique_ptr<People> p) { people_ = std::move(p); }
void waClient::setPictureHTTP(PictureHTTP h) { pictureHTTP_ = std::move(h); }

pv::Result<std::vector<CheckResult>> waClient::Check(const Context& ctx, const std::vector<std::string>& phones) {
  if (auto st = ready(); !st) return pv::fail(st.error());
  auto cli = link_->client();
  if (!cli) return pv::fail(errNotConnected);
  auto res = cli->IsOnWhatsApp(ctx, phones);
  if (!res) return pv::fail(res.error());
  // An error of the store fails the whole call, even though responses are there.
  if (res->storeErr) return pv::fail(res->storeErr);
  std::vector<CheckResult> out;
  for (const auto& r : res->responses) out.push_back({r.Query, r.IsIn, r.IsIn ? r.JID.toString() : ""});
  return out;
}

// Gives one entry per requested user, in order and with duplicates kept; a user nobody knows has
// an empty `jid`. The sources are tried in turn: own addresses, LID store, group participants,
// contact names.
pv::Result<std::vector<Resolved>> waClient::Resolve(const Context& ctx, const std::string& chat,
                                                    const std::vector<std::string>& users) {
  GroupRef group;
  if (auto j = tandri::ParseJID(chat); j && j->Server == tandri::GroupServer) {
    auto g = groups_->get(ctx, *j, true, false);
    // A failed group lookup is not an error here: `group` stays null and the users are resolved
    // without membership.
    if (g) group = *g;
  }
  selfIDs me = self();
  auto cli = link_ ? link_->client() : nullptr;
  auto lids = cli && cli->Store ? cli->Store->LIDs : nullptr;
  std::vector<Resolved> out;
  for (const std::string& u : users) {
    Resolved r;
    r.user = u;
    bool fromLookup = false;
    // Without the isEmpty() test, an empty `u` would equal the User of an unset own address and be
    // reported as the account itself.
    if (!me.lid.isEmpty() && u == me.lid.User) {
      r.jid = me.lid.toString();
      r.me = true;
      if (!me.pn.isEmpty()) r.alt = me.pn.toString();
    } else if (!me.pn.isEmpty() && u == me.pn.User) {
      r.jid = me.pn.toString();
      r.me = true;
      if (!me.lid.isEmpty()) r.alt = me.lid.toString();
    } else if (lids) {
      // A bare user part does not say which form it is, so it is tried as a LID first and as a
      // phone number second; a stored counterpart settles it.
      const JID asLID = tandri::NewJID(u, tandri::HiddenUserServer), asPN = tandri::NewJID(u, tandri::DefaultUserServer);
      if (auto pn = lids->GetPNForLID(ctx, asLID); pn && !pn->isEmpty()) {
        r.jid = asLID.toString();
        r.alt = nonAD(*pn).toString();
        fromLookup = true;
      } else if (auto lid = lids->GetLIDForPN(ctx, asPN); lid && !lid->isEmpty()) {
        r.jid = asPN.toString();
        r.alt = nonAD(*lid).toString();
        fromLookup = true;
      }
    }
    std::string displayName;
    // Runs even when the address is already known, because membership and the display name come
    // only from here. An empty `u` would match participants whose LID or number is unset.
    if (group && !u.empty()) {
      for (const auto& p : group->Participants) {
        if (p.LID.User != u && p.PhoneNumber.User != u && p.JID.User != u) continue;
        r.member = true;
        displayName = p.DisplayName;
        if (r.jid.empty()) {
          // The form that matched becomes `jid` and the other `alt`: for a participant with LID
          // user 100 and number 200, `u` "200" gives the phone address as `jid` and the LID as
          // `alt`.
          if (p.LID.User == u) {
            r.jid = nonAD(p.LID).toString();
            if (!p.PhoneNumber.isEmpty()) r.alt = nonAD(p.PhoneNumber).toString();
          } else {
            r.jid = tandri::NewJID(u, tandri::DefaultUserServer).toString();
            if (!p.LID.isEmpty()) r.alt = nonAD(p.LID).toString();
          }
          fromLookup = true;
        }
        break;
      }
    }
    // Last resort: a contact name under either form shows which one exists. With no name either,
    // `jid` stays empty.
    if (r.jid.empty()) {
      const JID asLID = tandri::NewJID(u, tandri::HiddenUserServer), asPN = tandri::NewJID(u, tandri::DefaultUserServer);
      if (auto n = people_->name(ctx, asLID); !n.empty()) {
        r.jid = asLID.toString();
        r.name = n;
      } else if (auto m = people_->name(ctx, asPN); !m.empty()) {
        r.jid = asPN.toString();
        r.name = m;
      }
    }
    // Addresses from the store or the group still lack a contact name and the check for the
    // account itself. Entries already marked `me` skip this, so their name can only come from the
    // group below.
    if (fromLookup && !r.me) {
      auto p = people_->person(ctx, r.jid, r.alt, "");
      r.alt = p.alt;
      r.name = p.name;
      r.me = p.me;
    }
    // The group's display name is only a fallback; a contact name wins.
    if (r.name.empty() && !displayName.empty()) r.name = displayName;
    out.push_back(std::move(r));
  }
  return out;
}

void groupFacts(wa::ChatInfo& c, const tandri::GroupInfo& g) {
  c.announce = g.IsAnnounce;
  if (!g.TopicDeleted) c.topic = g.Topic;
  // A default time point means the group gave no creation time, so `created` is left alone instead
  // of being set to 0.
  if (g.GroupCreated != tandri::TimePoint{}) c.created = unixSeconds(g.GroupCreated);
  if (!g.OwnerJID.isEmpty()) {
    c.creator = g.OwnerJID.toString();
    if (!g.OwnerPN.isEmpty() && g.OwnerPN != g.OwnerJID) c.creatorAlt = g.OwnerPN.toString();
  }
}

pv::Result<wa::ChatInfo> waClient::ChatInfo(const Context& ctx, const std::string& chat) {
  auto addr = parseChat(chat, ChatUse::lookup);
  if (!addr) return pv::fail(addr.error());
  wa::ChatInfo c;
  c.jid = addr->toString();
  c.alt = people_->alt(ctx, *addr);
  c.isGroup = addr->Server == tandri::GroupServer;
  // A person's chat is answered from `people_` alone, with no ready() check, so it does not need a
  // connection.
  if (!c.isGroup) {
    c.name = people_->name(ctx, *addr);
    if (c.name.empty() && !c.alt.empty()) {
      if (auto a = tandri::ParseJID(c.alt)) c.name = people_->name(ctx, *a);
    }
    return c;
  }
  auto g = groups_->get(ctx, *addr, true, false);
  if (!g) return pv::fail(g.error());
  // The cache can succeed without a group. A connection problem is then reported as such, and
  // errNotFound is left for when the service is ready.
  if (!*g) {
    if (auto st = ready(); !st) return pv::fail(st.error());
    return pv::fail(errNotFound);
  }
  const tandri::GroupInfo& info = **g;
  c.name = info.Name;
  groupFacts(c, info);
  if (!c.creator.empty() && c.creatorAlt.empty()) {
    if (auto j = tandri::ParseJID(c.creator)) c.creatorAlt = people_->alt(ctx, *j);
  }
  for (const auto& p : info.Participants) {
    ChatMember m;
    m.jid = p.JID.toString();
    m.role = roleOf(p);
    // Picks the address that differs from `p.JID`: a member listed by LID gets the phone number,
    // one listed by number fails this test and gets the LID.
    if (!p.PhoneNumber.isEmpty() && p.PhoneNumber != p.JID) {
      m.alt = p.PhoneNumber.toString();
    } else if (!p.LID.isEmpty() && p.LID != p.JID) {
      m.alt = p.LID.toString();
    }
    m.name = people_->name(ctx, p.JID);
    c.members.push_back(std::move(m));
  }
  return c;
}

pv::Result<wa::Picture> waClient::Picture(const Context& ctx, const std::string& chat, const std::string& known) {
  auto addr = parseChat(chat, ChatUse::lookup);
  if (!addr) return pv::fail(addr.error());
  if (auto st = ready(); !st) return pv::fail(st.error());
  auto cli = link_->client();
  if (!cli) return pv::fail(errNotConnected);
  // Captures the shared pointer by value, so the client lives as long as the getter does.
  pictureGetter get = [cli](const Context& c, const JID& j, const tandri::GetProfilePictureParams& p) {
    return cli->GetProfilePictureInfo(c, j, p);
  };
  return fetchPicture(ctx, get, *addr, known, pictureHTTP_);
}

pv::Status waClient::RequestHistory(const Context& ctx, const std::string& chat, const Ref& oldest, TimePoint at,
                                    int count) {
  if (auto st = ready(); !st) return st;
  auto addr = parseChat(chat, ChatUse::conversation);
  if (!addr) return pv::fail(addr.error());
  auto cli = link_->client();
  if (!cli) return pv::fail(errNotConnected);
  // Describes the oldest message the caller has, as the point from which the request asks the
  // phone for older ones.
  tandri::MessageInfo info;
  info.Chat = *addr;
  info.IsFromMe = oldest.fromMe;
  info.IsGroup = addr->Server == tandri::GroupServer;
  info.ID = oldest.id;
  info.Timestamp = at;
  auto msg = tandri::BuildHistorySyncRequest(info, count);
  // The messages come later, if at all, as an on-demand history sync.
  auto sent = cli->SendPeerMessage(ctx, msg);
  if (!sent) return pv::fail(settle(sent.error()));
  return {};
}

}  // namespace pv::wa
