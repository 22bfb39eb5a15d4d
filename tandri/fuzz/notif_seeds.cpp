// Seed writer of the notification fuzz target: `notif_fuzz_seeds <dir>` writes one input per
// file. Stanzas of every shape the handlers read (each notification type, device-list changes,
// calls, chat states, presence), "mex" JSON nested right below and above its depth bound and a
// large one, a channel update with many posts, and HistorySync records: plain ones behind the
// flag byte that has the target compress them (one with conversations, secrets and tokens, one
// of every sync type with push names, settings and many conversations), and zlib streams (the
// first record, and one that inflates far past the target's bound).
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace tandri;
using fuzz::blob;
using fuzz::frame;

namespace {

Node n(std::string tag, std::vector<std::pair<std::string, std::string>> attrs = {}, NodeContent content = {}) {
  return fuzz::node(std::move(tag), std::move(attrs), std::move(content));
}

pv::Bytes zlibOf(const std::string& raw) {
  uLongf len = compressBound(raw.size());
  pv::Bytes out(len);
  if (compress2(out.data(), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK) std::abort();
  out.resize(len);
  return out;
}

Node notif(const std::string& type, NodeContent kids, std::string from = "111@s.whatsapp.net") {
  return n("notification", {{"id", "n"}, {"type", type}, {"from", from}, {"t", "1700000000"}, {"lid", "555@lid"}},
           std::move(kids));
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<pv::Bytes> seeds;
  Node dev = n("device", {{"jid", "111:3@s.whatsapp.net"}, {"lid", "555:3@lid"}});
  seeds.push_back(frame(notif("devices", NodeList{n("add", {{"device_hash", "2:abc"}, {"device_lid_hash", "2:def"}}, NodeList{dev}),
                                                  n("remove", {{"device_hash", "2:abc"}}, NodeList{dev}), n("update")})));
  seeds.push_back(frame(notif("fbid:devices", NodeList{n("devices", {{"dhash", "h"}}, NodeList{n("device", {{"id", "1"}}), n("device", {{"id", "x"}})})},
                              "100@msgr")));
  seeds.push_back(frame(notif("encrypt", NodeList{n("count", {{"value", "3"}})}, "s.whatsapp.net")));
  seeds.push_back(frame(notif("encrypt", NodeList{n("identity")})));
  seeds.push_back(frame(notif("account_sync", NodeList{n("devices", {{"dhash", "2:x"}}, NodeList{n("device", {{"jid", "1234567890:2@s.whatsapp.net"}})}),
                                                       n("picture"), n("privacy"), n("blocklist", {{"dhash", "d"}}, NodeList{n("item", {{"jid", "2@s.whatsapp.net"}, {"action", "block"}})})},
                              "1234567890@s.whatsapp.net")));
  seeds.push_back(frame(notif("picture", NodeList{n("set", {{"jid", "111@s.whatsapp.net"}, {"id", "1"}}), n("delete", {{"jid", "111@s.whatsapp.net"}}), n("add")})));
  seeds.push_back(frame(notif("status", NodeList{n("set", {}, blob("about text"))})));
  seeds.push_back(frame(notif("fb:call", NodeList{n("call_event", {{"jid", "100@msgr"}, {"event_actor_id", "100@msgr"}, {"event_time", "1"}, {"call_type", "a"}, {"event_type", "b"}, {"duration", "5"}})})));
  seeds.push_back(frame(notif("w:gp2", {})));
  NodeList posts;
  for (int i = 0; i < 300; ++i) {
    posts.push_back(n("message", {{"server_id", std::to_string(i)}, {"id", "p"}, {"type", "text"}, {"t", "1"}},
                      NodeList{n("plaintext", {}, blob("\x0a\x02hi")), n("reactions", {}, NodeList{n("r", {{"code", "x"}, {"count", "2"}})}),
                               n("views_count", {{"count", "9"}})}));
  }
  seeds.push_back(frame(notif("newsletter", NodeList{n("live_updates", {}, NodeList{n("messages", {}, std::move(posts))})}, "1@newsletter")));
  const std::string join = R"({"data":{"xwa2_notify_newsletter_on_join":{"id":"1@newsletter","thread_metadata":{"name":{"text":"x"}}}}})";
  std::string big = R"({"data":{"xwa2_notify_newsletter_milestone":{"newsletter_id":"1@newsletter","type":")" + std::string(60000, 'a') + "\"}}}";
  seeds.push_back(frame(notif("mex", NodeList{n("update", {{"op_name", "j"}}, blob(join)),
                                              n("update", {{"op_name", "d63"}}, blob(R"({"data":{"k":)" + nested(61) + "}}")),
                                              n("update", {{"op_name", "d65"}}, blob(R"({"data":{"k":)" + nested(63) + "}}")),
                                              n("update", {{"op_name", "big"}}, blob(big))})));
  seeds.push_back(frame(n("call", {{"from", "111@s.whatsapp.net"}, {"t", "1"}, {"platform", "p"}, {"version", "v"}},
                          NodeList{n("offer", {{"call-creator", "555@lid"}, {"call-id", "c"}, {"caller_pn", "111@s.whatsapp.net"}})})));
  seeds.push_back(frame(n("chatstate", {{"from", "111@s.whatsapp.net"}}, NodeList{n("composing", {{"media", "audio"}})})));
  seeds.push_back(frame(n("presence", {{"from", "111@s.whatsapp.net"}, {"type", "unavailable"}, {"last", "1700000000"}})));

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
  seeds.push_back(zlibOf(hs.SerializeAsString()));
  auto plain = [](const std::string& record) {
    pv::Bytes out{0x80};
    out.insert(out.end(), record.begin(), record.end());
    return out;
  };
  seeds.push_back(plain(hs.SerializeAsString()));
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
      info->mutable_key()->set_fromme(i % 2 == 0);
      info->mutable_key()->set_id("3EB0" + std::to_string(i));
      info->set_messagetimestamp(1700000000 + i);
      info->mutable_message()->set_conversation("text " + std::to_string(i));
    }
    seeds.push_back(plain(more.SerializeAsString()));
  }
  seeds.push_back(zlibOf(std::string(8 << 20, '\0')));  // inflates to 8 MiB: past the bound

  return fuzz::writeSeeds(argc, argv, seeds);
}
