/*
 * Builds user-sync and Messenger device queries, turns the answers into device addresses and keeps
 * them in a cache per user. GetUserDevices answers from the cache where it can, sends the
 * remaining users through usync() or getFBIDDevices(), and stores what comes back. usync() is also
 * the general query behind the user lookups elsewhere in the client; it returns the raw "list"
 * element and leaves parsing to its caller. The cache in sendState is shared and guarded by
 * userDevicesCacheLock, which must be held around the Messenger lookup because that code writes
 * the cache without locking.
 */
#include "tandri/usync.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/tctoken.hpp"
#include "tandri/util/hkdfutil.hpp"

#include <algorithm>

namespace tandri {

std::string participantListHashV2(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  // The texts are sorted in a separate vector, so the result does not depend on the order of
  // `devices` and the caller's list is left alone.
  for (const JID& d : devices) texts.push_back(d.adString());
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  // Six bytes are exactly 48 bits, or eight Base64 characters, so with the "2:" prefix the result
  // has ten characters for any input.
  auto sum = sha256(pv::view(joined));
  return "2:" + pv::base64Encode(pv::ByteView(sum.data(), 6), pv::B64::StdRaw);
}

namespace {

const AttrValue* attr(const Node& n, std::string_view key) { return n.Attrs ? n.Attrs->find(key) : nullptr; }

// The "jid" attribute as an address, when it is one.
std::optional<JID> jidAttr(const Node& n) {
  const AttrValue* v = attr(n, "jid");
  if (!v) return std::nullopt;
  if (const auto* j = std::get_if<JID>(v)) return *j;
  return std::nullopt;
}

// The device number of a "device" child: its "id" as an integer (low 16 bits), when it is one.
std::optional<uint16_t> deviceID(const Node& n) {
  // A getter made for this one child keeps its parse error from spilling over to its siblings.
  auto ag = n.AttrGetter();
  auto [id, ok] = ag.GetInt64("id", true);
  if (!ok || !ag.ok()) return std::nullopt;
  return static_cast<uint16_t>(id);
}

}  // namespace

std::vector<JID> parseDeviceList(const JID& user, const Node& devices) {
  std::vector<JID> out;
  // GetUserDevices passes the "devices" child without testing that it was found, so the tag is
  // checked here.
  if (devices.Tag != "devices") return out;
  auto [list, found] = devices.GetOptionalChildByTag({"device-list"});
  if (!found) return out;
  for (const Node& child : list->GetChildren()) {
    if (child.Tag != "device") continue;
    auto id = deviceID(child);
    // A device without a usable id is skipped alone; the others in the list are kept.
    if (!id) continue;
    auto ag = child.AttrGetter();
    bool hosted = ag.GetBool("is_hosted", false).first;
    // Starting from a copy of the user keeps every other address field, so only the device number
    // and, for hosted devices, the server differ.
    JID d = user;
    d.Device = *id;
    if (hosted) d.Server = user.Server == HiddenUserServer ? std::string(HostedLIDServer) : std::string(HostedServer);
    out.push_back(std::move(d));
  }
  return out;
}

// Here the "device" children sit directly under the element, with no "device-list" between. The
// hash is taken from the answer, whereas GetUserDevices computes it with participantListHashV2 for
// other users.
deviceCache parseFBDeviceList(const JID& user, const Node& devices) {
  deviceCache out;
  for (const Node& child : devices.GetChildren()) {
    if (child.Tag != "device") continue;
    auto id = deviceID(child);
    if (!id) continue;
    JID d = user;
    d.Device = *id;
    out.devices.push_back(std::move(d));
  }
  out.dhash = devices.AttrGetter().OptionalString("dhash");
  return out;
}

// One address on an unsupported server fails the whole call before the query is sent, so callers
// must sort out such addresses first, as GetUserDevices does with Messenger users.
pv::Result<Node> Client::usync(const Context& ctx, const std::vector<JID>& jids, const std::string& mode,
                               const std::string& context, const NodeList& query,
                               const std::vector<UsyncQueryExtras>& extra) {
  // The vector stands in for an optional argument: empty means defaults.
  if (extra.size() > 1) return pv::fail("only one extra parameter may be provided to usync()");
  UsyncQueryExtras ex = extra.empty() ? UsyncQueryExtras{} : extra[0];
  NodeList users;
  users.reserve(jids.size());
  for (const JID& j : jids) {
    // Agent and device are stripped because the query is about users. Duplicates are not removed,
    // so two devices of one user give two equal entries.
    JID u = j.ToNonAD();
    if (u.Server == LegacyUserServer) {
      users.push_back(Node{"user", std::nullopt, NodeList{Node{"contact", std::nullopt, u.toString()}}});
    } else if (u.Server == DefaultUserServer || u.Server == HiddenUserServer) {
      Node user{"user", AttrMap{{"jid", u}}, std::monostate{}};
      if (u.IsBot()) {
        std::string persona;
        // If no BotListInfo entry matches the bot, persona stays empty and the profile is
        // requested without "persona_id".
        for (const auto& b : ex.BotListInfo)
          if (b.BotJID.User == u.User) persona = b.PersonaID;
        AttrMap profile;
        if (!persona.empty()) profile.set("persona_id", persona);
        user.Content = NodeList{Node{"bot", std::nullopt, NodeList{Node{"profile", std::move(profile), std::monostate{}}}}};
      } else if (ex.IncludePrivacyToken) {
        auto token = ensureTCToken(*this, ctx, u);
        // A token error is only logged and the user is still asked about without one, so one bad
        // token does not fail the query for all the others.
        if (!token) {
          Log->Warnf("Failed to get privacy token for usync status query to %s: %v", u, token.error());
        } else if (!token->empty()) {
          user.Content = NodeList{Node{"tctoken", std::nullopt, Blob(*token)}};
        }
      }
      users.push_back(std::move(user));
    } else {
      return pv::fail(pv::format("unknown user server '%s'", u.Server));
    }
  }
  infoQuery q;
  q.Namespace = "usync";
  q.Type = "get";
  q.To = ServerJID;
  q.Content = NodeList{Node{"usync",
                            AttrMap{{"sid", generateRequestID()},
                                    {"mode", mode},
                                    {"last", "true"},
                                    {"index", "0"},
                                    {"context", context}},
                            NodeList{Node{"query", std::nullopt, query}, Node{"list", std::nullopt, std::move(users)}}}};
  auto res = sendIQ(ctx, std::move(q));
  if (!res) return pv::fail(pv::errorf("failed to send usync query: %w", res.error()));
  auto [list, found] = (*res)->GetOptionalChildByTag({"usync", "list"});
  if (!found) return pv::fail(makeElementMissingError("list", "response to usync query"));
  // `list` points into the response held by `res`, so the element is returned as a copy that
  // outlives it.
  return *list;
}

// The result is grouped, not in input order: cached users and bots first, then user-sync answers,
// then Messenger ones. If a later query fails the call returns only the error, but lists already
// cached by an earlier query stay.
pv::Result<std::vector<JID>> Client::GetUserDevices(const Context& ctx, const std::vector<JID>& jids) {
  SendState& st = sendState;
  std::lock_guard lock(st.userDevicesCacheLock);
  std::vector<JID> out, forUsync, forFB;
  for (const JID& j : jids) {
    auto it = st.userDevicesCache.find(j);
    // The test order matters: a non-empty cache entry wins over everything, and Messenger
    // addresses are split off before the bot test. A bot counts as its own single device and is
    // not cached.
    if (it != st.userDevicesCache.end() && !it->second.devices.empty()) {
      out.insert(out.end(), it->second.devices.begin(), it->second.devices.end());
    } else if (j.Server == MessengerServer) {
      forFB.push_back(j);
    } else if (j.IsBot()) {
      out.push_back(j);
    } else {
      forUsync.push_back(j);
    }
  }
  if (!forUsync.empty()) {
    NodeList query{Node{"devices", AttrMap{{"version", "2"}}, std::monostate{}}};
    auto list = usync(ctx, forUsync, "query", "message", query);
    if (!list) return pv::fail(list.error());
    for (const Node& user : list->GetChildren()) {
      if (user.Tag != "user") continue;
      auto jid = jidAttr(user);
      if (!jid) continue;
      auto devices = parseDeviceList(*jid, user.GetChildByTag({"devices"}));
      // Stored under the address the server returned. An empty list is stored too, but the test
      // above treats it as missing, so that user is asked about again next time.
      st.userDevicesCache[*jid] = deviceCache{devices, participantListHashV2(devices)};
      out.insert(out.end(), devices.begin(), devices.end());
    }
  }
  if (!forFB.empty()) {
    // Writes its results into the same cache, relying on the lock taken at the top of this method.
    auto fb = getFBIDDevices(*this, ctx, forFB);
    if (!fb) return pv::fail(fb.error());
    out.insert(out.end(), fb->begin(), fb->end());
  }
  return out;
}

// Sends one query for all of `jids` with the addresses exactly as given; keeping to the chunk size
// is left to getFBIDDevices.
pv::Result<Node> getFBIDDevicesInternal(Client& cli, const Context& ctx, const std::vector<JID>& jids) {
  NodeList users;
  for (const JID& j : jids) users.push_back(Node{"user", AttrMap{{"jid", j}}, std::monostate{}});
  infoQuery q;
  q.Namespace = "fbid:devices";
  q.Type = "get";
  q.To = ServerJID;
  q.Content = NodeList{Node{"users", std::nullopt, std::move(users)}};
  auto res = cli.sendIQ(ctx, std::move(q));
  if (!res) return pv::fail(pv::errorf("failed to send fbid devices query: %w", res.error()));
  auto [list, found] = (*res)->GetOptionalChildByTag({"users"});
  if (!found) return pv::fail(makeElementMissingError("users", "response to fbid devices query"));
  return *list;
}

pv::Result<std::vector<JID>> getFBIDDevices(Client& cli, const Context& ctx, const std::vector<JID>& jids) {
  constexpr size_t chunk = 15;
  std::vector<JID> out;
  for (size_t i = 0; i < jids.size(); i += chunk) {
    // The end is capped at the list size, so 32 users make chunks of 15, 15 and 2. If a chunk
    // fails, the earlier ones remain cached though the call returns an error.
    std::vector<JID> part(jids.begin() + i, jids.begin() + std::min(jids.size(), i + chunk));
    auto users = getFBIDDevicesInternal(cli, ctx, part);
    if (!users) return pv::fail(users.error());
    for (const Node& user : users->GetChildren()) {
      if (user.Tag != "user") continue;
      auto jid = jidAttr(user);
      if (!jid) continue;
      deviceCache dc = parseFBDeviceList(*jid, user.GetChildByTag({"devices"}));
      // The devices are copied out first, because the next line moves `dc` into the cache.
      out.insert(out.end(), dc.devices.begin(), dc.devices.end());
      cli.sendState.userDevicesCache[*jid] = std::move(dc);
    }
  }
  return out;
}

// Because GetUserDevices keeps this lock during its network calls, the drop can wait for a running
// lookup. An address that is not cached is ignored; after a drop, the next lookup asks the server
// again.
void dropCachedDevices(Client& cli, const JID& user) {
  std::lock_guard lock(cli.sendState.userDevicesCacheLock);
  cli.sendState.userDevicesCache.erase(user);
}

}  // namespace tandri
