// Seed writer of the notification fuzz target: `notif_fuzz_seeds <dir>` writes one input per
// file. Stanzas of every shape the handlers read (each notification type, device-list changes,
// privacy tokens, app-state sync, media-retry answers, a group create, calls, chat states,
// presence), "mex" JSON (a channel join with its whole record; nested right below and above its
// depth bound; a large one), a channel update with many posts, and HistorySync records: plain
// ones behind the flag byte that has the target compress them (one with conversations, secrets
// and tokens, one of every sync type with push names, settings and many conversations), and
// zlib streams (the first record, and one that inflates far past the target's bound).
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/proto/waMmsRetry/WAMmsRetry.pb.h"

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace tandri;
using fuzz::blob;
using fuzz::frame;

namespace {

// The content defaults to empty, so n("update") makes a childless node without attributes. Seeds
// use such bare nodes to show the handlers a child whose expected attributes and children are all
// missing.
Node n(std::string tag, std::vector<std::pair<std::string, std::string>> attrs = {}, NodeContent content = {}) {
  return fuzz::node(std::move(tag), std::move(attrs), std::move(content));
}

// compressBound gives the worst-case size for the input, so compress2 has room even when the data
// does not shrink. compress2 then overwrites len with the number of bytes really written, and the
// buffer is cut to that.
pv::Bytes zlibOf(const std::string& raw) {
  uLongf len = compressBound(raw.size());
  pv::Bytes out(len);
  // Level 9 asks zlib for its smallest output. A failure aborts the program, so no truncated
  // stream can end up among the seeds.
  if (compress2(out.data(), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK) std::abort();
  out.resize(len);
  return out;
}

// Every stanza built here has the same id, time and lid, and the sender is a user unless `from`
// says otherwise. Stanzas that need other attributes, such as sender_lid or participant, are built
// with n() directly.
Node notif(const std::string& type, NodeContent kids, std::string from = "111@s.whatsapp.net") {
  return n("notification", {{"id", "n"}, {"type", type}, {"from", from}, {"t", "1700000000"}, {"lid", "555@lid"}},
           std::move(kids));
}

// Gives balanced JSON arrays: nested(3) is "[[[]]]", so `depth` is the number of levels it adds to
// the document around it.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// All seeds are first gathered in memory. The arguments are not looked at until writeSeeds gets
// them together with the finished list.
int main(int argc, char** argv) {
  std::vector<pv::Bytes> seeds;
  // One device node, with both its phone address and its lid, is copied into the add and the
  // remove child below.
  Node dev = n("device", {{"jid", "111:3@s.whatsapp.net"}, {"lid", "555:3@lid"}});
  // The add carries both hashes and the remove only one, while the update has neither a hash nor a
  // device, so the optional parts are seen present and absent.
  seeds.push_back(frame(notif("devices", NodeList{n("add", {{"device_hash", "2:abc"}, {"device_lid_hash", "2:def"}}, NodeList{dev}),
                                                  n("remove", {{"device_hash", "2:abc"}}, NodeList{dev}), n("update")})));
  // The second device id is "x", which does not read as a number, next to one that does.
  seeds.push_back(frame(notif("fbid:devices", NodeList{n("devices", {{"dhash", "h"}}, NodeList{n("device", {{"id", "1"}}), n("device", {{"id", "x"}})})},
                              "100@msgr")));
  // The same type comes in two forms: a key count sent by the server address, and on the next line
  // an identity change sent by a user.
  seeds.push_back(frame(notif("encrypt", NodeList{n("count", {{"value", "3"}})}, "s.whatsapp.net")));
  seeds.push_back(frame(notif("encrypt", NodeList{n("identity")})));
  // One stanza holds four kinds of child. The listed device belongs to the same user as the
  // sender, 1234567890, so the two addresses differ only in the device part.
  seeds.push_back(frame(notif("account_sync", NodeList{n("devices", {{"dhash", "2:x"}}, NodeList{n("device", {{"jid", "1234567890:2@s.whatsapp.net"}})}),
                                                       n("picture"), n("privacy"), n("blocklist", {{"dhash", "d"}}, NodeList{n("item", {{"jid", "2@s.whatsapp.net"}, {"action", "block"}})})},
                              "1234567890@s.whatsapp.net")));
  // The "add" child lacks the jid and id that its siblings have at least in part.
  seeds.push_back(frame(notif("picture", NodeList{n("set", {{"jid", "111@s.whatsapp.net"}, {"id", "1"}}), n("delete", {{"jid", "111@s.whatsapp.net"}}), n("add")})));
  seeds.push_back(frame(notif("status", NodeList{n("set", {}, blob("about text"))})));
  seeds.push_back(frame(notif("fb:call", NodeList{n("call_event", {{"jid", "100@msgr"}, {"event_actor_id", "100@msgr"}, {"event_time", "1"}, {"call_type", "a"}, {"event_type", "b"}, {"duration", "5"}})})));
  // Without a lone "create" child this goes to parseGroupChange, whose loop has nothing to read.
  // The result is a GroupInfo event without changes, and the participant cache is left alone.
  seeds.push_back(frame(notif("w:gp2", {})));
  NodeList posts;
  // Server ids run from 0 to 299, while the message id "p" repeats. In the plaintext literal the
  // hex escape ends at "h", which is no hex digit, so the content is four bytes.
  for (int i = 0; i < 300; ++i) {
    posts.push_back(n("message", {{"server_id", std::to_string(i)}, {"id", "p"}, {"type", "text"}, {"t", "1"}},
                      NodeList{n("plaintext", {}, blob("\x0a\x02hi")), n("reactions", {}, NodeList{n("r", {{"code", "x"}, {"count", "2"}})}),
                               n("views_count", {{"count", "9"}})}));
  }
  seeds.push_back(frame(notif("newsletter", NodeList{n("live_updates", {}, NodeList{n("messages", {}, std::move(posts))})}, "1@newsletter")));
  // The smallest join record: an id and a name. The fuller record further down has the state,
  // settings and viewer data that are absent here.
  const std::string join = R"({"data":{"xwa2_notify_newsletter_on_join":{"id":"1@newsletter","thread_metadata":{"name":{"text":"x"}}}}})";
  // The raw part ends just after the opening quote of the "type" value. The last literal closes
  // that string and then the three open objects, so the 60000 letters form one long value in valid
  // JSON.
  std::string big = R"({"data":{"xwa2_notify_newsletter_milestone":{"newsletter_id":"1@newsletter","type":")" + std::string(60000, 'a') + "\"}}}";
  // The op_name of the nested documents tells their whole depth. The two objects around the arrays
  // count too: 61 + 2 = 63 and 63 + 2 = 65.
  seeds.push_back(frame(notif("mex", NodeList{n("update", {{"op_name", "j"}}, blob(join)),
                                              n("update", {{"op_name", "d63"}}, blob(R"({"data":{"k":)" + nested(61) + "}}")),
                                              n("update", {{"op_name", "d65"}}, blob(R"({"data":{"k":)" + nested(63) + "}}")),
                                              n("update", {{"op_name", "big"}}, blob(big))})));
  // The registered types: trusted-contact tokens (one stored, others skipped), the server's
  // app-state sync, the phone's media-retry answers (a sealed plaintext of the record, an error),
  // a group create with its group, and a channel join with the whole channel record.
  seeds.push_back(frame(notif("privacy_token",
                              NodeList{n("tokens", {}, NodeList{n("token", {{"type", "trusted_contact"}, {"t", "1700000000"}}, blob("tok")),
                                                                n("token", {{"type", "other"}}, blob("x")),
                                                                n("token", {{"type", "trusted_contact"}}, std::string("text")),
                                                                n("tok")})})));
  // Built without notif() because it names the sender's lid in sender_lid and has no time of its
  // own. The token time has 17 digits: it still fits a signed 64-bit integer but is far beyond any
  // real time in seconds.
  seeds.push_back(frame(n("notification", {{"id", "n"}, {"type", "privacy_token"}, {"from", "111@s.whatsapp.net"}, {"sender_lid", "555@lid"}},
                          NodeList{n("tokens", {}, NodeList{n("token", {{"type", "trusted_contact"}, {"t", "99999999999999999"}}, blob("t2"))})})));
  // One collection has a numeric version, one has "x" in its place, and the last child is no
  // collection at all.
  seeds.push_back(frame(notif("server_sync", NodeList{n("collection", {{"name", "regular_low"}, {"version", "7"}}),
                                                      n("collection", {{"name", "critical_block"}, {"version", "x"}}), n("other")},
                              "s.whatsapp.net")));
  // The record names the same stanza id, 3EB0AA, as the notification that carries it below; keep
  // the two equal when changing either.
  WAMmsRetry::MediaRetryNotification answer;
  answer.set_stanzaid("3EB0AA");
  answer.set_directpath("/v/t62.7118-24/1_2?ccb=11-4");
  answer.set_result(1);  // success
  answer.set_messagesecret(std::string(32, 's'));
  const std::string record = answer.SerializeAsString();
  // Shared by the successful answer and the error answer, so both point at the same chat and
  // participant.
  Node rmr = n("rmr", {{"jid", "111@s.whatsapp.net"}, {"from_me", "true"}, {"participant", "222@s.whatsapp.net"}});
  // The serialized record goes into enc_p as it is; no encryption step runs in this program. The
  // enc_iv is 12 filler bytes.
  seeds.push_back(frame(n("notification", {{"id", "3EB0AA"}, {"type", "mediaretry"}, {"from", "1234567890@s.whatsapp.net"}, {"t", "1700000000"}},
                          NodeList{rmr, n("encrypt", {}, NodeList{n("enc_p", {}, blob(record)), n("enc_iv", {}, blob(std::string(12, 'v')))})})));
  // The failing form has an error code in place of the encrypt child, and its own id.
  seeds.push_back(frame(n("notification", {{"id", "3EB0AB"}, {"type", "mediaretry"}, {"from", "1234567890@s.whatsapp.net"}, {"t", "1700000000"}},
                          NodeList{rmr, n("error", {{"code", "2"}})})));
  // The two members cover both branches of parseParticipant: a lid with its phone_number, and a
  // phone address with its lid. The group has no addressing_mode, and its description has no "t",
  // which parseGroupNode only logs.
  Node group = n("group", {{"id", "123-456"}, {"creator", "777@lid"}, {"subject", "Club"}, {"s_t", "100"}, {"creation", "90"}, {"size", "2"}},
                 NodeList{n("participant", {{"jid", "777@lid"}, {"type", "superadmin"}, {"phone_number", "5550001@s.whatsapp.net"}}),
                          n("participant", {{"jid", "5550002@s.whatsapp.net"}, {"lid", "778@lid"}}), n("ephemeral", {{"expiration", "86400"}}),
                          n("description", {{"id", "D"}}, NodeList{n("body", {}, blob("about"))}), n("announcement"), n("locked")});
  // "create" must stay the only child, or the notification is read as a group change. The
  // addressing_mode given here is what parseGroupCreate falls back on, as the group element has
  // none.
  seeds.push_back(frame(n("notification", {{"id", "g"}, {"type", "w:gp2"}, {"from", "123-456@g.us"}, {"t", "1700000000"},
                                           {"participant", "777@lid"}, {"participant_pn", "5550001@s.whatsapp.net"}, {"addressing_mode", "lid"}},
                          NodeList{n("create", {{"reason", "invite"}, {"key", "k"}, {"type", "new"}}, NodeList{group})})));
  // The adjacent raw literals join into one JSON text without line breaks. Counts and times are
  // strings, and every brace opened in one piece has to be closed in a later one.
  const std::string channel =
      R"({"data":{"xwa2_notify_newsletter_on_join":{"id":"123@newsletter","state":{"type":"ACTIVE"},)"
      R"("thread_metadata":{"creation_time":"1700000000","invite":"inv","name":{"text":"N","update_time":"1700000000000000"},)"
      R"("description":{"text":"D","update_time":"0"},"subscribers_count":"42","verification":"VERIFIED",)"
      R"("picture":{"url":"u","direct_path":"/p","id":"1","type":"IMAGE","hash":"AQI="},"preview":{"id":"p"},)"
      R"("settings":{"reaction_codes":{"value":"ALL"}}},"viewer_metadata":{"mute":"ON","role":"Subscriber"}}}})";
  seeds.push_back(frame(notif("mex", NodeList{n("update", {{"op_name", "NotificationNewsletterJoin"}}, blob(channel))})));
  // Calls, chat states and presence are top-level stanzas of their own, not notifications, so they
  // bypass notif().
  seeds.push_back(frame(n("call", {{"from", "111@s.whatsapp.net"}, {"t", "1"}, {"platform", "p"}, {"version", "v"}},
                          NodeList{n("offer", {{"call-creator", "555@lid"}, {"call-id", "c"}, {"caller_pn", "111@s.whatsapp.net"}})})));
  seeds.push_back(frame(n("chatstate", {{"from", "111@s.whatsapp.net"}}, NodeList{n("composing", {{"media", "audio"}})})));
  seeds.push_back(frame(n("presence", {{"from", "111@s.whatsapp.net"}, {"type", "unavailable"}, {"last", "1700000000"}})));

  // This record is also the base of the per-type records further down, which start as copies of
  // it; a field added here appears in all of them.
  WAWebProtobufsHistorySync::HistorySync hs;
  hs.set_synctype(0);
  hs.set_nctsalt("salt");
  auto* m = hs.add_phonenumbertolidmappings();
  m->set_pnjid("1@c.us");
  m->set_lidjid("2@lid");
  auto* conv = hs.add_conversations();
  conv->set_id("123-456@g.us");
  conv->set_tctoken("t");
  auto* wmi = conv->add_messages()->mutable_message();
  wmi->mutable_key()->set_id("m");
  wmi->mutable_key()->set_participant("1@s.whatsapp.net");
  wmi->set_messagesecret(std::string(32, 's'));
  hs.mutable_globalsettings()->set_chatdblidmigrationtimestamp(5);
  hs.set_companionmetanonce("nonce");
  // Pushed as a bare zlib stream with no flag byte in front, unlike the records that go through
  // `plain`.
  seeds.push_back(zlibOf(hs.SerializeAsString()));
  // The braces make a buffer of one byte, 0x80, where parentheses would ask for 128 bytes. The
  // uncompressed record follows right after it.
  auto plain = [](const std::string& record) {
    pv::Bytes out{0x80};
    out.insert(out.end(), record.begin(), record.end());
    return out;
  };
  seeds.push_back(plain(hs.SerializeAsString()));
  // Each round changes a fresh copy, so nothing piles up between types. Every record ends with 21
  // conversations: the one from hs and the 20 added here.
  for (int type : {0, 1, 2, 3, 4, 5, 6}) {
    WAWebProtobufsHistorySync::HistorySync more = hs;
    more.set_synctype(type);
    more.set_chunkorder(3);
    more.set_progress(40);
    auto* push = more.add_pushnames();
    push->set_id("5550001@s.whatsapp.net");
    push->set_pushname("Ann");
    for (int i = 0; i < 20; ++i) {
      auto* c = more.add_conversations();
      c->set_id(std::to_string(5550100 + i) + (i % 3 ? "@s.whatsapp.net" : "@lid"));
      c->set_name("chat " + std::to_string(i));
      c->set_unreadcount(i);
      auto* msg = c->add_messages();
      msg->set_msgorderid(i);
      auto* info = msg->mutable_message();
      info->mutable_key()->set_remotejid(c->id());
      // Even messages are the account's own and odd ones come from the other side, so both
      // directions occur in each record.
      info->mutable_key()->set_fromme(i % 2 == 0);
      info->mutable_key()->set_id("3EB0" + std::to_string(i));
      info->set_messagetimestamp(1700000000 + i);
      info->mutable_message()->set_conversation("text " + std::to_string(i));
    }
    seeds.push_back(plain(more.SerializeAsString()));
  }
  // 8 << 20 is 8388608 zero bytes. Such a run deflates to a few kilobytes, so the seed stays small
  // although its output is large.
  seeds.push_back(zlibOf(std::string(8 << 20, '\0')));  // inflates to 8 MiB: past the bound

  return fuzz::writeSeeds(argc, argv, seeds);
}
