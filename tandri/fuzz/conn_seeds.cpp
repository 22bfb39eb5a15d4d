// Seed writer of the connection target: `conn_fuzz_seeds <dir>` writes one frame per file: the
// connection stanzas of the connection tests (stream errors of each code, "ib" with offline
// counts, connect failures of each reason, a success with a LID) and query results as the
// lookup tests answer them: group info with every child, usync device lists (hosted devices
// included), Messenger device lists, privacy settings, and an error result.
#include "tandri/fuzz/fuzz_client.hpp"

using namespace tandri;
using fuzz::blob;
using fuzz::frame;
using fuzz::node;

namespace {

// The id is fixed because conn_fuzz registers a waiter for whatever id a frame carries, so sharing
// "q1" between seeds is harmless. The kids must sit directly under the "iq": readResult looks for
// "group", "privacy", "users" and the path "usync", "list" from there.
Node result(NodeList kids) {
  return node("iq", {{"from", "s.whatsapp.net"}, {"id", "q1"}, {"type", "result"}}, std::move(kids));
}

}  // namespace

int main(int argc, char** argv) {
  // Each entry is a finished frame. frame() unwraps the encoder's result without a check, so a
  // node added below must be one that marshal accepts.
  std::vector<pv::Bytes> seeds;
  for (const char* code : {"515", "401", "503", "413", "500"}) {
    seeds.push_back(
        frame(node("stream:error", {{"code", code}}, NodeList{node("conflict", {{"type", "device_removed"}})})));
  }
  // No "code" attribute here, so the handler has only the "conflict" child to go by.
  seeds.push_back(frame(node("stream:error", {}, NodeList{node("conflict", {{"type", "replaced"}})})));
  // The four children share one frame and so reach handleIB in a single run. The preview's parts
  // add up to its count: 1 + 20 + 5 + 4 = 30.
  seeds.push_back(frame(node(
      "ib", {},
      NodeList{node("offline", {{"count", "12"}}),
               node("offline_preview",
                    {{"count", "30"}, {"appdata", "1"}, {"message", "20"}, {"notification", "5"}, {"receipt", "4"}}),
               node("downgrade_webclient"), node("dirty", {{"type", "account_sync"}})})));
  // Each reason carries the same full set of attributes, so whichever of them the handler reads
  // for a reason is present.
  for (const char* reason : {"401", "402", "403", "405", "406", "413", "500", "503", "999"}) {
    seeds.push_back(frame(node("failure", {{"reason", reason},
                                           {"message", "m"},
                                           {"code", "101"},
                                           {"expire", "3600"},
                                           {"logout_message_header", "h"},
                                           {"logout_message_subtext", "s"}})));
  }
  // This LID equals the one fuzz::makeClient gives the device, so the login brings no change of
  // LID.
  seeds.push_back(
      frame(node("success", {{"lid", "98765:5@lid"}, {"t", "1700000000"}, {"props", "1"}, {"abprops", "2"}})));
  // Here the LID differs from the stored one, "t" needs more than 32 bits, and "props" and
  // "abprops" are absent. conn_fuzz sets the stored LID back after the handlers, so the next input
  // starts from the same value.
  seeds.push_back(frame(node("success", {{"lid", "11111:5@lid"}, {"t", "99999999999999"}})));

  // The participants cover both directions of addressing: a LID with its phone number, a phone
  // number with its LID, and one with an error and an "add_request" but no LID. The id "123-456"
  // has no '@', so node() leaves it as text, while "777@lid" becomes an address.
  Node group =
      node("group",
           {{"id", "123-456"},
            {"creator", "777@lid"},
            {"creator_pn", "5550001@s.whatsapp.net"},
            {"subject", "Club"},
            {"s_t", "100"},
            {"s_o", "5550002@s.whatsapp.net"},
            {"creation", "90"},
            {"creator_country_code", "49"},
            {"a_v_id", "av"},
            {"p_v_id", "pv"},
            {"size", "3"},
            {"addressing_mode", "lid"}},
           NodeList{node("locked"), node("parent", {{"default_membership_approval_mode", "request_required"}}),
                    node("ephemeral", {{"expiration", "604800"}}), node("incognito"),
                    node("description", {{"id", "T1"}, {"participant", "5550002@s.whatsapp.net"}, {"t", "95"}},
                         NodeList{node("body", {}, blob("About us"))}),
                    node("participant", {{"jid", "777@lid"},
                                         {"type", "superadmin"},
                                         {"phone_number", "5550001@s.whatsapp.net"},
                                         {"display_name", "+49 01"}}),
                    node("participant", {{"jid", "5550002@s.whatsapp.net"}, {"type", "admin"}, {"lid", "778@lid"}}),
                    node("participant", {{"jid", "5550003@s.whatsapp.net"}, {"error", "403"}},
                         NodeList{node("add_request", {{"code", "ABC"}, {"expiration", "500"}})}),
                    node("announcement"), node("linked_parent", {{"jid", "999@g.us"}}),
                    node("member_add_mode", {}, blob("admin_add")), node("default_sub_group"),
                    node("membership_approval_mode", {}, NodeList{node("group_join", {{"state", "off"}})}),
                    node("something_new")});
  seeds.push_back(frame(result(NodeList{group})));
  // The ids are a plain 0, the non-numeric "x", and 65539, which is 65536 + 3 and so past the
  // 16-bit range. The "key-index-list" stands between devices, so a reader has to check tags and
  // not positions.
  Node devices = node("devices", {},
                      NodeList{node("device-list", {},
                                    NodeList{node("device", {{"id", "0"}}), node("device", {{"id", "x"}}),
                                             node("key-index-list", {{"id", "3"}}),
                                             node("device", {{"id", "65539"}, {"is_hosted", "true"}})})});
  // Two users, one by phone number and one by LID, hold copies of the same devices. The last user
  // has neither "jid" nor "devices", so conn_fuzz passes an empty address for it.
  seeds.push_back(frame(result(
      NodeList{node("usync", {{"sid", "s"}, {"index", "0"}, {"last", "true"}},
                    NodeList{node("result", {}, NodeList{node("devices")}),
                             node("list", {},
                                  NodeList{node("user", {{"jid", "5550001@s.whatsapp.net"}}, NodeList{devices}),
                                           node("user", {{"jid", "777@lid"}}, NodeList{devices}), node("user")})})})));
  // Devices hang directly under "devices" here, without the "device-list" level of the usync
  // answer, and conn_fuzz sends them to parseFBDeviceList.
  seeds.push_back(frame(result(NodeList{
      node("users", {},
           NodeList{node("user", {{"jid", "100@msgr"}},
                         NodeList{node("devices", {{"dhash", "abc"}},
                                       NodeList{node("device", {{"id", "4"}}), node("device", {{"id", "y"}})})})})})));
  // The last child is not a "category" and has no value, so the parser also meets an entry of
  // another shape.
  seeds.push_back(frame(result(NodeList{
      node("privacy", {},
           NodeList{node("category", {{"name", "readreceipts"}, {"value", "none"}}),
                    node("category", {{"name", "last"}, {"value", "contacts"}}),
                    node("category", {{"name", "foo"}, {"value", "all"}}), node("other", {{"name", "status"}})})})));
  // Built without result(), which would fix the type to "result". readResult finds none of its
  // tags in it.
  seeds.push_back(frame(node("iq", {{"from", "s.whatsapp.net"}, {"id", "q2"}, {"type", "error"}},
                             NodeList{node("error", {{"code", "429"}, {"text", "rate-overlimit"}})})));
  // An "ack" is matched to its waiter by id as an "iq" is, and this one has no children.
  seeds.push_back(frame(node("ack", {{"id", "q3"}, {"class", "message"}, {"phash", "2:abc"}})));
  return fuzz::writeSeeds(argc, argv, seeds);
}
