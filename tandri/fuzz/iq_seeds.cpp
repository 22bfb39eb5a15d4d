// Seed writer of the query-result target: `iq_fuzz_seeds <dir>` writes one input per file: for
// every query the target starts, its answers as the lookup, pre-key, media and app-state tests
// give them (device lists with hosted devices, Messenger device lists, status privacy lists,
// registration answers with LIDs and business certificates, user info with pictures, statuses,
// devices and LIDs, pictures of each status, media hosts, pre-key bundles with and without a
// one-time key and a device's error, counts, patch lists with inline and external mutations, a
// snapshot reference, passkey options), an answer without the element each query looks for,
// and error answers (404, 401, 429, without a code).
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/proto/waServerSync/WAWebProtobufsServerSync.pb.h"
#include "tandri/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"

#include <string>
#include <vector>

using namespace tandri;
using fuzz::blob;
using fuzz::frame;
using fuzz::node;

namespace {

// The query indexes of iq_fuzz.cpp's table.
enum Q : uint8_t {
  // Values follow position, from 0 here to 13 for kPasskey, and become the first byte of an input.
  // Inserting or reordering a name shifts the later ones, so the target's table must change in
  // step and seeds already written would select other queries.
  kUsyncDevices,
  kMessengerDevices,
  kStatusPrivacy,
  kIsOnWhatsApp,
  kUserInfo,
  kPicture,
  kPictureKnown,
  kCommunityPicture,
  kMediaConn,
  kPreKeys,
  kPreKeyCount,
  kPatches,
  kSnapshot,
  kPasskey,
  // Not a query but their number, 14, and the bound of the loop in main that gives each index its
  // generic answers. A new query belongs above it.
  kCount
};

// An input is one byte for the query, then the framed answer. The braces matter: they make a
// buffer holding the index itself, where parentheses would make one of `query` zero bytes.
pv::Bytes input(uint8_t query, const Node& answer) {
  pv::Bytes out{query};
  pv::Bytes f = frame(answer);
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Wraps the children in the envelope of a successful answer. Error answers can't use it, since its
// type is fixed to "result"; main builds those directly.
Node result(NodeList kids) {
  return node("iq", {{"from", "s.whatsapp.net"}, {"type", "result"}}, std::move(kids));
}

// The users go under "list"; the "result" element beside it is the same for every caller, so it
// names "devices" even when the query is about contacts or user info.
Node usyncList(NodeList users) {
  return node("usync", {{"sid", "s"}, {"index", "0"}, {"last", "true"}},
              NodeList{node("result", {}, NodeList{node("devices")}), node("list", {}, std::move(users))});
}

// Four entries, each a different case for the reader: id 0 without a key index, id 2 with one, an
// id that is no number, and a hosted device. The key-index list holds a plain word, not an encoded
// record.
Node devices() {
  return node(
      "devices", {},
      NodeList{node("device-list", {},
                    NodeList{node("device", {{"id", "0"}}), node("device", {{"id", "2"}, {"key-index", "1"}}),
                             node("device", {{"id", "x"}}), node("device", {{"id", "99"}, {"is_hosted", "true"}})}),
               node("key-index-list", {{"ts", "1700000000"}}, blob("signed"))});
}

// The details are serialized first because the certificate carries them as bytes, not as a nested
// message. The signature is 64 filler bytes and isn't computed over them.
std::string certificate() {
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details d;
  d.set_verifiedname("Shop");
  d.set_issuer("smb:wa");
  d.set_serial(7);
  WAWebProtobufsVnameCert::VerifiedNameCertificate c;
  c.set_details(d.SerializeAsString());
  c.set_signature(std::string(64, 's'));
  return c.SerializeAsString();
}

// Builds one user's pre-key answer. Without a one-time key the "key" element is absent altogether,
// not empty, while the signed key is there in both cases. Key and signature bytes are repeated
// letters with the right lengths (32 and 64), so they pass for keys by size only.
Node bundle(const std::string& jid, bool withPreKey) {
  NodeList keys{node("type", {}, blob("\x05")), node("identity", {}, blob(std::string(32, 'i')))};
  if (withPreKey) {
    // The explicit length 3 is needed: the id starts with zero bytes, and a string made from the
    // bare literal would stop at the first one and be empty. The same holds for the other ids in
    // this function.
    keys.push_back(Node{
        "key", std::nullopt,
        NodeList{node("id", {}, blob(std::string("\x00\x00\x01", 3))), node("value", {}, blob(std::string(32, 'k')))}});
  }
  keys.push_back(
      Node{"skey", std::nullopt,
           NodeList{node("id", {}, blob(std::string("\x00\x00\x02", 3))), node("value", {}, blob(std::string(32, 's'))),
                    node("signature", {}, blob(std::string(64, 'g')))}});
  // The registration id is four bytes, high byte first: 0x3039 is 0x30 * 256 + 0x39 = 12345.
  return node("user", {{"jid", jid}},
              NodeList{node("registration", {}, blob(std::string("\x00\x00\x30\x39", 4))),
                       Node{"keys", std::nullopt, std::move(keys)}});
}

// Makes a serialized patch whose mutations are either inline or behind a reference, never both.
// The MACs are filler of 32 bytes, not computed from the content.
std::string patch(uint64_t version, bool external) {
  WAWebProtobufsServerSync::SyncdPatch p;
  p.mutable_version()->set_version(version);
  p.set_snapshotmac(std::string(32, 'm'));
  p.set_patchmac(std::string(32, 'p'));
  p.mutable_keyid()->set_id("k1");
  if (external) {
    // Only the reference is made; no blob of 1000 bytes with these hashes exists here.
    auto* ref = p.mutable_externalmutations();
    ref->set_mediakey(std::string(32, 'K'));
    ref->set_directpath("/v/t62.1-24/1?ccb=1");
    ref->set_filesizebytes(1000);
    ref->set_filesha256(std::string(32, 'a'));
    ref->set_fileencsha256(std::string(32, 'b'));
  } else {
    // One mutation, whose record names the same key id, "k1", as the patch around it.
    auto* m = p.add_mutations();
    m->set_operation(0);
    m->mutable_record()->mutable_index()->set_blob(std::string(32, 'x'));
    m->mutable_record()->mutable_value()->set_blob(std::string(80, 'v'));
    m->mutable_record()->mutable_keyid()->set_id("k1");
  }
  return p.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<pv::Bytes> seeds;
  // Four users: one by phone number, one by LID, one with neither address nor devices, and one
  // whose device list is an error.
  seeds.push_back(
      input(kUsyncDevices, result(NodeList{usyncList(NodeList{
                              node("user", {{"jid", "5550001@s.whatsapp.net"}}, NodeList{devices()}),
                              node("user", {{"jid", "777@lid"}}, NodeList{devices()}), node("user"),
                              node("user", {{"jid", "5550003@s.whatsapp.net"}},
                                   NodeList{node("devices", {}, NodeList{node("error", {{"code", "404"}})})})})})));
  seeds.push_back(input(
      kMessengerDevices,
      result(NodeList{node(
          "users", {},
          NodeList{node("user", {{"jid", "100@msgr"}},
                        NodeList{node("devices", {{"dhash", "abc"}},
                                      NodeList{node("device", {{"id", "4"}}), node("device", {{"id", "y"}})})})})})));
  // The lists differ in their default mark: true, missing, and "maybe", which is no boolean. A
  // user without an address and an element of another name are mixed in.
  seeds.push_back(input(
      kStatusPrivacy,
      result(NodeList{node("privacy", {},
                           NodeList{node("list", {{"type", "contacts"}, {"default", "true"}}),
                                    node("list", {{"type", "allowlist"}},
                                         NodeList{node("user", {{"jid", "5550001@s.whatsapp.net"}}), node("user")}),
                                    node("list", {{"type", "denylist"}, {"default", "maybe"}}), node("other")})})));
  // The second user is addressed by LID and carries its phone number in pn_jid; the third has a
  // contact element without type or content.
  seeds.push_back(input(
      kIsOnWhatsApp, result(NodeList{usyncList(NodeList{
                        node("user", {{"jid", "5550001@s.whatsapp.net"}},
                             NodeList{node("contact", {{"type", "in"}}, blob("+15550001@c.us")),
                                      node("business", {}, NodeList{node("verified_name", {}, blob(certificate()))})}),
                        node("user", {{"jid", "777@lid"}, {"pn_jid", "15550002@s.whatsapp.net"}},
                             NodeList{node("contact", {{"type", "out"}}, blob("15550002"))}),
                        node("user", {}, NodeList{node("contact")})})})));
  // The first user has every part filled in; the second has a code in place of its status and
  // picture.
  seeds.push_back(input(
      kUserInfo, result(NodeList{usyncList(NodeList{
                    node("user", {{"jid", "5550001@s.whatsapp.net"}},
                         NodeList{node("status", {{"t", "1700000000"}}, blob("Hey there")),
                                  node("picture", {{"id", "1700000000"}}), devices(), node("lid", {{"val", "777@lid"}}),
                                  node("business", {}, NodeList{node("verified_name", {}, blob(certificate()))})}),
                    node("user", {{"jid", "777@lid"}},
                         NodeList{node("status", {{"code", "401"}}), node("picture", {{"code", "404"}})})})})));
  // Kept in a variable because two answers use it: directly under the result, and one level deeper
  // under "pictures". Each list takes a copy, so the first use leaves it intact.
  Node picture = node("picture", {{"id", "1700000000"},
                                  {"url", "https://pps.whatsapp.net/v/t61/1.jpg"},
                                  {"type", "preview"},
                                  {"direct_path", "/v/t61/1.jpg"},
                                  {"hash", "AQID"}});
  seeds.push_back(input(kPicture, result(NodeList{picture})));
  // The spaces and the exclamation mark are outside the base64 alphabet, so this hash can't be
  // decoded.
  seeds.push_back(input(
      kPicture, result(NodeList{node(
                   "picture",
                   {{"id", "1"}, {"url", "u"}, {"type", "image"}, {"direct_path", "/p"}, {"hash", "not base64!"}})})));
  // Three answers without picture data: status 304, status 204, and a result with no children at
  // all.
  seeds.push_back(input(kPictureKnown, result(NodeList{node("picture", {{"status", "304"}})})));
  seeds.push_back(input(kPictureKnown, result(NodeList{node("picture", {{"status", "204"}})})));
  seeds.push_back(input(kPictureKnown, result({})));
  seeds.push_back(input(kCommunityPicture, result(NodeList{node("pictures", {}, NodeList{picture})})));
  seeds.push_back(input(
      kMediaConn,
      result(NodeList{node("media_conn", {{"auth", "A"}, {"ttl", "3000"}, {"auth_ttl", "21600"}, {"max_buckets", "12"}},
                           NodeList{node("host", {{"hostname", "mmg.whatsapp.net"}}),
                                    node("host", {{"hostname", "media.fmed1-1.fna.whatsapp.net"}}), node("other")})})));
  // A lifetime that is no number, with no hosts and the other limits left out.
  seeds.push_back(input(kMediaConn, result(NodeList{node("media_conn", {{"auth", "A"}, {"ttl", "forever"}})})));
  // A full bundle, one without its one-time key, a device's error, and a user with nothing in it
  // share one list.
  seeds.push_back(
      input(kPreKeys,
            result(NodeList{node("list", {},
                                 NodeList{bundle("5550001:2@s.whatsapp.net", true), bundle("777:3@lid", false),
                                          node("user", {{"jid", "5550003@s.whatsapp.net"}},
                                               NodeList{node("error", {{"code", "406"}, {"text", "not-acceptable"}})}),
                                          node("user")})})));
  seeds.push_back(input(kPreKeyCount, result(NodeList{node("count", {{"value", "812"}})})));
  // A well-formed integer that can't be a real count.
  seeds.push_back(input(kPreKeyCount, result(NodeList{node("count", {{"value", "-1"}})})));
  // Unlike the reference in patch(), this one leaves both file hashes unset.
  WAWebProtobufsServerSync::ExternalBlobReference snap;
  snap.set_mediakey(std::string(32, 'K'));
  snap.set_directpath("/v/t62.1-24/2?ccb=1");
  snap.set_filesizebytes(5000);
  // The patches run 8, then 9, ending at the collection's own version; the first is inline, the
  // second external.
  seeds.push_back(
      input(kPatches,
            result(NodeList{node(
                "sync", {},
                NodeList{node("collection", {{"name", "regular_low"}, {"version", "9"}, {"has_more_patches", "true"}},
                              NodeList{node("patches", {},
                                            NodeList{node("patch", {}, blob(patch(8, false))),
                                                     node("patch", {}, blob(patch(9, true))), node("other")})})})})));
  seeds.push_back(
      input(kSnapshot,
            result(NodeList{node("sync", {},
                                 NodeList{node("collection", {{"name", "critical_block"}, {"version", "3"}},
                                               NodeList{node("snapshot", {}, blob(snap.SerializeAsString()))})})})));
  // Neither version nor patches, and a has_more_patches value that is no boolean.
  seeds.push_back(input(
      kPatches,
      result(NodeList{node(
          "sync", {}, NodeList{node("collection", {{"name", "regular_low"}, {"has_more_patches", "perhaps"}})})})));
  // The two raw literals join into one JSON text, split between a key and its value. The
  // credential id uses "_" and "-", which only the URL-safe base64 alphabet has.
  seeds.push_back(input(
      kPasskey,
      result(NodeList{node(
          "passkey_request_options", {},
          blob(R"({"challenge":"AQID","timeout":60000,"rpId":"x.com","allowCredentials":)"
               R"([{"id":"_-8","type":"public-key","transports":["hybrid"]}],"userVerification":"required"})"))})));
  // Two generic answers per query. The error code alternates with the index: kPicture (5) is odd
  // and gets 404, kMediaConn (8) is even and gets 401; the text is the same for both.
  for (uint8_t q = 0; q < kCount; ++q) {
    seeds.push_back(input(q, result(NodeList{node("nothing")})));
    seeds.push_back(
        input(q, node("iq", {{"type", "error"}},
                      NodeList{node("error", {{"code", q % 2 ? "404" : "401"}, {"text", "item-not-found"}})})));
  }
  seeds.push_back(input(kUsyncDevices, node("iq", {{"type", "error"}},
                                           NodeList{node("error", {{"code", "429"}, {"text", "rate-overlimit"}})})));
  seeds.push_back(input(kPicture, node("iq", {{"type", "error"}}, NodeList{node("error")})));
  // Neither a result nor an error, so it tests how an answer of another type is taken.
  seeds.push_back(input(kMediaConn, node("iq", {{"type", "get"}})));
  return fuzz::writeSeeds(argc, argv, seeds);
}
