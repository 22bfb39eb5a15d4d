// Seed writer of the message, receipt, pairing and handshake fuzz targets:
// `<target>_seeds <dir>` writes one input per file, the same set for all four (each target takes
// what it reads and ignores the rest). Stanzas of every shape the handlers read, one of each
// nested down to the node decoder's depth bound and one past it, large ones (thousands of parts,
// receipt items and pairing references), encoded plaintext messages (protocol messages: app-state
// keys, a history-sync notice, LID mappings, a placeholder resend answer and a recovery copy; a
// sender key; nested wrappers, a large text), Messenger and Instagram envelopes (every
// sub-protocol: consumer, Armadillo, multi-device, payment), pairing identity records (plain and
// hosted), a server hello and certificate chains (sound, expired, without details).
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/binary/codec.hpp"
#include "tandri/proto/waAdv/WAAdv.pb.h"
#include "tandri/proto/waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "tandri/proto/waCert/WACert.pb.h"
#include "tandri/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "tandri/proto/waMsgApplication/WAMsgApplication.pb.h"
#include "tandri/proto/waMsgTransport/WAMsgTransport.pb.h"
#include "tandri/proto/waMultiDevice/WAMultiDevice.pb.h"
#include "tandri/proto/waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"
#include "tandri/proto/waWeb/WAWebProtobufsWeb.pb.h"
#include "tandri/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "tandri/proto/waWa6/WAWebProtobufsWa6.pb.h"

#include <string>
#include <vector>

using namespace tandri;
using fuzz::blob;
using fuzz::frame;
using fuzz::node;

namespace {

// Filler of an exact length. Keys, signatures and MACs below are a repeated letter, never
// computed, so only their sizes are realistic.
std::string bytes(size_t n, char c) { return std::string(n, c); }
// Copies the bytes as they are. Protobuf inputs go through here, while stanzas go through `frame`.
pv::Bytes raw(const std::string& s) { return pv::Bytes(s.begin(), s.end()); }

// The body is filler, not a real ciphertext; `len` lets callers choose between many small parts
// and one large part.
Node enc(const std::string& type, size_t len = 64) {
  return node("enc", {{"v", "2"}, {"type", type}}, blob(bytes(len, '\x33')));
}

std::string verifiedName(const std::string& name) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details d;
  d.set_verifiedname(name);
  d.set_issuer("smb:wa");
  d.set_serial(7);
  WAWebProtobufsVnameCert::VerifiedNameCertificate c;
  // The details are serialized first and stored as bytes, so the certificate is a message inside a
  // message and a reader has to parse twice.
  c.set_details(d.SerializeAsString());
  c.set_signature(bytes(64, 's'));
  return c.SerializeAsString();
}

Node message(NodeList kids, std::vector<std::pair<std::string, std::string>> attrs = {}) {
  std::vector<std::pair<std::string, std::string>> a = {
      {"from", "5550001:2@s.whatsapp.net"}, {"id", "3EB0AA"}, {"t", "1700000000"}, {"type", "text"}, {"notify", "Ann"}};
  // Extra pairs are appended after the defaults, not swapped in here: a caller's "from" follows
  // the default "from" in the list handed to `node`.
  for (auto& kv : attrs) a.push_back(kv);
  return node("message", std::move(a), std::move(kids));
}

Node nestedNode(int depth) {
  // Built from the inside out. Depth 0 is the leaf alone and depth 2 is n, n, leaf, so the tree
  // has depth + 1 levels.
  Node n = node("leaf");
  for (int i = 0; i < depth; ++i) n = Node{"n", std::nullopt, NodeList{std::move(n)}};
  return n;
}

Node receipt(const std::string& type, NodeList kids, std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> a = {{"from", "5550001:2@s.whatsapp.net"}, {"id", "3EB0AA"}, {"t", "1700000000"}};
  // An empty type leaves the attribute out altogether, which is a different input from an
  // attribute with an empty value.
  if (!type.empty()) a.push_back({"type", type});
  for (auto& kv : extra) a.push_back(kv);
  return node("receipt", std::move(a), std::move(kids));
}

NodeList retryChildren(bool keys) {
  NodeList k{node("retry", {{"count", "2"}, {"id", "3EB0AA"}, {"t", "1700000000"}, {"v", "1"}}),
             node("registration", {}, blob("\x00\x00\x30\x39"))};
  // The key section is optional in a retry receipt, so both forms are needed. With keys it holds
  // an identity, a one-time key and a signed key, the last one with a 64-byte signature.
  if (keys) {
    k.push_back(Node{"keys", std::nullopt,
                     NodeList{node("type", {}, blob("\x05")), node("identity", {}, blob(bytes(32, 'i'))),
                              Node{"key", std::nullopt, NodeList{node("id", {}, blob("\x00\x00\x01")), node("value", {}, blob(bytes(32, 'k')))}},
                              Node{"skey", std::nullopt,
                                   NodeList{node("id", {}, blob("\x00\x00\x02")), node("value", {}, blob(bytes(32, 's'))),
                                            node("signature", {}, blob(bytes(64, 'g')))}}}});
  }
  return k;
}

std::string identityContainer(bool hosted) {
  // Three layers, each serialized into the next: the device identity, the signed identity around
  // it, and the HMAC container outside. The account type is set in the innermost and the outermost
  // layer and must agree, so `hosted` drives both.
  WAAdv::ADVDeviceIdentity d;
  d.set_rawid(1);
  d.set_timestamp(1700000000);
  d.set_keyindex(3);
  d.set_accounttype(hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  d.set_devicetype(hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  WAAdv::ADVSignedDeviceIdentity id;
  id.set_details(d.SerializeAsString());
  id.set_accountsignaturekey(bytes(32, 'a'));
  id.set_accountsignature(bytes(64, 's'));
  WAAdv::ADVSignedDeviceIdentityHMAC c;
  c.set_details(id.SerializeAsString());
  c.set_hmac(bytes(32, 'h'));
  c.set_accounttype(hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  return c.SerializeAsString();
}

Node pairSuccess(const std::string& container, const std::string& device) {
  NodeList kids{node("device-identity", {}, blob(container)), node("biz", {{"name", "Fern"}}),
                node("platform", {{"name", "android"}}), node("client-props", {}, blob("\x08\x01"))};
  // An empty `device` drops the whole child, not just its address, giving a pair-success without a
  // device.
  if (!device.empty()) kids.push_back(node("device", {{"jid", device}, {"lid", "98765:11@lid"}}));
  return node("iq", {{"from", "s.whatsapp.net"}, {"id", "p1"}, {"t", "1700000000"}, {"type", "set"}, {"xmlns", "md"}},
              NodeList{Node{"pair-success", std::nullopt, std::move(kids)}});
}

std::string certChain(uint64_t notAfter, bool withLeafDetails) {
  WACert::CertChain c;
  WACert::CertChain::NoiseCertificate::Details inter, leaf;
  inter.set_serial(5);
  // Both certificates share one validity period, from 1000 to `notAfter`, so a small `notAfter`
  // expires the whole chain at once.
  inter.set_key(bytes(32, 'i'));
  inter.set_notbefore(1000);
  inter.set_notafter(notAfter);
  leaf.set_serial(9);
  // Equal to the intermediate's serial of 5, which links the leaf to its issuer. Change the two
  // together.
  leaf.set_issuerserial(5);
  leaf.set_key(bytes(32, 'l'));
  leaf.set_notbefore(1000);
  leaf.set_notafter(notAfter);
  c.mutable_intermediate()->set_details(inter.SerializeAsString());
  c.mutable_intermediate()->set_signature(bytes(64, 's'));
  // Without details the leaf is still present, because the signature below creates it. That
  // differs from a chain with no leaf at all.
  if (withLeafDetails) c.mutable_leaf()->set_details(leaf.SerializeAsString());
  c.mutable_leaf()->set_signature(bytes(64, 't'));
  return c.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<pv::Bytes> seeds;

  // Message stanzas.
  seeds.push_back(frame(message(NodeList{enc("pkmsg"), enc("msg"), node("verified_name", {{"v", "2"}}, blob(verifiedName("Shop"))),
                                         node("bot", {{"edit", "inner"}, {"edit_target_id", "x"}, {"sender_timestamp_ms", "1"}}),
                                         node("meta", {{"target_id", "m"}, {"thread_msg_sender_jid", "5550001@s.whatsapp.net"}}),
                                         node("multicast"), node("franking")})));
  // Group form: the group is in "from" and the sending device in "participant", with its LID
  // alongside. It carries a sender-key part as well as a pairwise one.
  seeds.push_back(frame(message(NodeList{enc("skmsg"), enc("pkmsg")},
                                {{"from", "120363000000000001@g.us"}, {"participant", "5550001:2@s.whatsapp.net"},
                                 {"participant_lid", "777:2@lid"}, {"addressing_mode", "pn"}})));
  seeds.push_back(frame(message(NodeList{enc("msg")}, {{"from", "1234567890:7@s.whatsapp.net"}, {"recipient", "5550001@s.whatsapp.net"}})));
  // The sender's retry count at the top of its range: a first retry receipt must not add to it.
  seeds.push_back(frame(
      message(NodeList{node("enc", {{"v", "2"}, {"type", "msg"}, {"count", "2147483647"}}, blob(bytes(64, '\x33')))})));
  // A channel post travels as a serialized message in a plaintext child, with no enc part, so this
  // stanza reaches the message parser without decryption.
  WAWebProtobufsE2E::Message post;
  post.set_conversation("channel post");
  seeds.push_back(frame(message(NodeList{node("plaintext", {}, blob(post.SerializeAsString())), node("meta", {{"msg_edit_t", "1"}})},
                                {{"from", "1@newsletter"}})));
  // Has no enc child at all, so a handler finds nothing to decrypt.
  seeds.push_back(frame(message(NodeList{node("unavailable", {{"type", "view_once"}})})));
  NodeList manyParts;
  // Even indexes are pkmsg and odd ones msg, 1500 of each. Bodies of 16 bytes keep the total at
  // 48,000 bytes, so the load lies in the number of parts.
  for (int i = 0; i < 3000; ++i) manyParts.push_back(enc(i % 2 ? "msg" : "pkmsg", 16));
  seeds.push_back(frame(message(std::move(manyParts))));
  // The opposite load: few nodes with large contents, 60,000 bytes in the enc part and 20,000 in
  // the name.
  seeds.push_back(frame(message(NodeList{enc("msg", 60000), node("verified_name", {}, blob(verifiedName(bytes(20000, 'B'))))})));
  // Counting the message node and the leaf, this tree is 1 + (MaxDecodeDepth - 3) + 1 =
  // MaxDecodeDepth - 1 levels deep. The next one has MaxDecodeDepth + 4. Adding a level in
  // `message` or `nestedNode` shifts both.
  seeds.push_back(frame(message(NodeList{nestedNode(MaxDecodeDepth - 3)})));
  seeds.push_back(frame(message(NodeList{nestedNode(MaxDecodeDepth + 2)})));

  // Decrypted plaintexts.
  WAWebProtobufsE2E::Message m;
  // From here the inputs are bare protobuf bytes, with neither stanza framing nor message padding.
  m.set_conversation("hello");
  seeds.push_back(raw(m.SerializeAsString()));
  WAWebProtobufsE2E::Message proto;
  auto* pm = proto.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  // One key with an id and 32 bytes of data but no fingerprint or timestamp; the multi-device
  // share further down sets those too.
  auto* key = pm->mutable_appstatesynckeyshare()->add_keys();
  key->mutable_keyid()->set_keyid("k1");
  key->mutable_keydata()->set_keydata(bytes(32, 'd'));
  seeds.push_back(raw(proto.SerializeAsString()));
  WAWebProtobufsE2E::Message hist;
  auto* hn = hist.mutable_protocolmessage();
  hn->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  // The payload is inside the notice itself, not behind a download reference. Its 64 bytes are
  // filler, not a real history blob.
  hn->mutable_historysyncnotification()->set_initialhistbootstrapinlinepayload(bytes(64, 'z'));
  seeds.push_back(raw(hist.SerializeAsString()));
  // From the own phone: LID mappings, a placeholder resend answer (a web message inside), an
  // app-state recovery answer (a plain copy of one record); from a group member: a sender key.
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload lids;
  lids.set_chatdbmigrationtimestamp(1700000000);
  // Consecutive pairs, from 15550000000 with LID 9000 up to 15550000199 with LID 9199, so no
  // number and no LID repeats.
  for (uint64_t i = 0; i < 200; ++i) {
    auto* pair = lids.add_pntolidmappings();
    pair->set_pn(15550000000 + i);
    pair->set_assignedlid(9000 + i);
  }
  WAWebProtobufsE2E::Message lidSync;
  // The mapping list is embedded as serialized bytes, so it is parsed separately from the message
  // around it.
  lidSync.mutable_protocolmessage()->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(lids.SerializeAsString());
  seeds.push_back(raw(lidSync.SerializeAsString()));
  WAWebProtobufsWeb::WebMessageInfo web;
  web.mutable_key()->set_remotejid("5550001@s.whatsapp.net");
  web.mutable_key()->set_fromme(false);
  web.mutable_key()->set_id("3EB0PH");
  web.set_messagetimestamp(1700000000);
  web.mutable_message()->set_conversation("resent");
  WAWebProtobufsE2E::Message resend;
  auto* answer = resend.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
  answer->set_peerdataoperationrequesttype(4);
  answer->set_stanzaid("REQ1");
  // The resent message is stored as serialized bytes too, so a reader parses a complete web
  // message out of the answer.
  answer->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(web.SerializeAsString());
  // A second result with nothing in it: a reader looping over the results must cope with one that
  // lacks the expected response.
  answer->add_peerdataoperationresult();
  seeds.push_back(raw(resend.SerializeAsString()));
  WAWebProtobufsE2E::Message recovery;
  auto* rec = recovery.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
  rec->set_peerdataoperationrequesttype(8);
  rec->set_stanzaid("REQ2");
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery copy;
  copy.mutable_version()->set_version(5);
  copy.set_collectionname("regular_high");
  // The single record has a MAC and nothing else, so its remaining fields read as unset.
  copy.add_mutationrecords()->set_mac(bytes(32, 'm'));
  copy.set_collectionlthash(bytes(128, '\0'));
  rec->add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(copy.SerializeAsString());
  seeds.push_back(raw(recovery.SerializeAsString()));
  WAWebProtobufsE2E::Message skdm;
  // The same group as in the group stanza above. The message also has a text, so one plaintext
  // holds both a sender key and ordinary content.
  skdm.mutable_senderkeydistributionmessage()->set_groupid("120363000000000001@g.us");
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage("\x33\x0a\x04\x08\x01\x10\x00" + bytes(40, 'k'));
  skdm.set_conversation("with a sender key");
  seeds.push_back(raw(skdm.SerializeAsString()));
  WAWebProtobufsE2E::Message wrapped;
  wrapped.mutable_extendedtextmessage()->set_text(bytes(100000, 't'));
  // Even rounds add a device-sent wrapper and odd rounds an ephemeral one, 20 of each, with an
  // ephemeral one outermost. Each wrapper nests two protobuf messages, so the text lies 40 * 2 + 1
  // = 81 levels down, under protobuf's default recursion limit of 100. With 60 wrappers it would
  // be 121 and parsing would fail at that limit.
  for (int i = 0; i < 40; ++i) {
    WAWebProtobufsE2E::Message outer;
    if (i % 2) {
      *outer.mutable_ephemeralmessage()->mutable_message() = wrapped;
    } else {
      outer.mutable_devicesentmessage()->set_destinationjid("5550001@s.whatsapp.net");
      *outer.mutable_devicesentmessage()->mutable_message() = wrapped;
    }
    wrapped = std::move(outer);
  }
  seeds.push_back(raw(wrapped.SerializeAsString()));

  // Decrypted content of version 3: Messenger envelopes (a consumer message, a carried payment,
  // versions the reader refuses, one with a sender key) and an Instagram one.
  auto transportOf = [](const std::string& app, int version, bool withSenderKey) {
    WAMsgTransport::MessageTransport t;
    // `app` is taken as bytes already serialized. `version` belongs to this outer payload and is
    // separate from the sub-protocol's own version further in.
    auto* ap = t.mutable_payload()->mutable_applicationpayload();
    ap->set_payload(app);
    ap->set_version(version);
    // The sender key sits in the transport's protocol part, beside the payload, so it can
    // accompany any application content.
    if (withSenderKey) {
      auto* skdm = t.mutable_protocol()->mutable_ancillary()->mutable_skdm();
      skdm->set_groupid("120363000000000001@g.us");
      skdm->set_axolotlsenderkeydistributionmessage("\x33\x0a\x04\x08\x01\x10\x00" + bytes(40, 'k'));
    }
    return raw(t.SerializeAsString());
  };
  // Built from the inside out: the consumer message becomes the bytes of a sub-protocol at version
  // 1, and that application message becomes the bytes of a transport at version 2.
  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hi there");
  WAMsgApplication::MessageApplication app;
  auto* sub = app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage();
  sub->set_payload(consumer.SerializeAsString());
  sub->set_version(1);
  WAMsgApplication::MessageApplication payment;
  // The payload is plain text, not a serialized message, which fits content that is carried along
  // without being parsed.
  payment.mutable_payload()->mutable_subprotocol()->mutable_paymentmessage()->set_payload("opaque");
  payment.mutable_payload()->mutable_subprotocol()->mutable_paymentmessage()->set_version(9);
  seeds.push_back(transportOf(app.SerializeAsString(), 2, false));
  seeds.push_back(transportOf(app.SerializeAsString(), 2, true));
  seeds.push_back(transportOf(payment.SerializeAsString(), 2, false));
  // The Messenger sub-protocols decoded at version 1 besides the consumer one: an Armadillo
  // record (content, application data, signal) and a multi-device one (key share and request).
  auto subOf = [](auto set, const std::string& payload, int version) {
    // `set` picks the sub-protocol by calling its mutable accessor, which also marks it as
    // present. The result is a serialized application message, ready for `transportOf`.
    WAMsgApplication::MessageApplication a;
    auto* s = set(a.mutable_payload()->mutable_subprotocol());
    s->set_payload(payload);
    s->set_version(version);
    return a.SerializeAsString();
  };
  auto armadilloSub = [](WAMsgApplication::MessageApplication::SubProtocolPayload* p) { return p->mutable_armadillo(); };
  auto multiDeviceSub = [](WAMsgApplication::MessageApplication::SubProtocolPayload* p) { return p->mutable_multidevice(); };
  WAArmadilloApplication::Armadillo armText, armSync, armSignal;
  // The call is made for its effect alone: it marks the message as present though all its fields
  // are unset.
  armText.mutable_payload()->mutable_content()->mutable_ravenmessage();
  auto* bot = armSync.mutable_payload()->mutable_applicationdata()->mutable_aibotresponse();
  bot->set_summontoken("t");
  bot->set_messagetext("answer");
  bot->set_serializedextras("{}");
  auto* epoch = armSignal.mutable_payload()->mutable_signal()->mutable_encryptedbackupssecrets()->add_epoch();
  epoch->set_id(1);
  epoch->set_rootkey(bytes(32, 'r'));
  // The same two versions as the consumer envelope, 1 inside and 2 outside, so these three differ
  // only in their Armadillo content.
  for (const auto* arm : {&armText, &armSync, &armSignal}) {
    seeds.push_back(transportOf(subOf(armadilloSub, arm->SerializeAsString(), 1), 2, false));
  }
  seeds.push_back(transportOf(subOf(armadilloSub, armText.SerializeAsString(), 2), 2, false));  // a version it refuses
  WAMultiDevice::MultiDevice share, request;
  auto* shared = share.mutable_payload()->mutable_applicationdata()->mutable_appstatesynckeyshare()->add_keys();
  shared->mutable_keyid()->set_keyid("k1");
  shared->mutable_keydata()->set_keydata(bytes(32, 'd'));
  shared->mutable_keydata()->mutable_fingerprint()->set_rawid(3);
  shared->mutable_keydata()->set_timestamp(1700000000);
  request.mutable_payload()->mutable_applicationdata()->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid("k1");
  // Sent with a sender key, unlike the Armadillo records, so that a multi-device payload and a
  // sender key occur in one envelope.
  for (const auto* md : {&share, &request}) {
    seeds.push_back(transportOf(subOf(multiDeviceSub, md->SerializeAsString(), 1), 2, true));
  }
  // The bytes of the first consumer envelope with the outer version changed from 2 to 4, so a
  // refusal can only come from the version.
  seeds.push_back(transportOf(app.SerializeAsString(), 4, false));
  seeds.push_back(transportOf("\x0a\x00", 3, false));
  // A message with no fields set serializes to zero bytes, so this seed is an empty input.
  seeds.push_back(raw(WAMsgTransport::MessageTransport{}.SerializeAsString()));

  // Receipts.
  seeds.push_back(frame(receipt("read", {})));
  // A direct retry with the key section. The two after it leave the keys out and vary the
  // addressing instead: a group with a participant, then a sender with a separate recipient.
  seeds.push_back(frame(receipt("retry", retryChildren(true))));
  seeds.push_back(frame(receipt("retry", retryChildren(false), {{"from", "120363000000000001@g.us"}, {"participant", "5550001:2@s.whatsapp.net"}})));
  seeds.push_back(frame(receipt("retry", retryChildren(false), {{"from", "1234567890:7@s.whatsapp.net"}, {"recipient", "5550001@s.whatsapp.net"}})));
  // Both children are needed to describe an encrypted error notice; here they hold filler of 32
  // and 12 bytes.
  seeds.push_back(frame(receipt("server-error", NodeList{node("encrypt", {}, NodeList{node("enc_p", {}, blob(bytes(32, 'p'))), node("enc_iv", {}, blob(bytes(12, 'v')))})})));
  NodeList items;
  // Items ID0 to ID4999 come on top of the receipt's own "id", so this one receipt names 5001
  // messages.
  for (int i = 0; i < 5000; ++i) items.push_back(node("item", {{"id", "ID" + std::to_string(i)}}));
  seeds.push_back(frame(receipt("read-self", NodeList{Node{"list", std::nullopt, std::move(items)}})));
  // No type attribute, and nesting of 1 + (MaxDecodeDepth - 2) + 1 = MaxDecodeDepth levels, one
  // more than the first deep message stanza.
  seeds.push_back(frame(receipt("", NodeList{nestedNode(MaxDecodeDepth - 2)})));

  // Pairing.
  NodeList refs;
  for (int i = 0; i < 2000; ++i) refs.push_back(node("ref", {}, blob("2@ref" + std::to_string(i))));
  // Two irregular children after the 2000 regular ones: a different tag, and a ref whose content
  // is a string instead of a blob. A reader has to check both tag and content type.
  refs.push_back(node("other"));
  refs.push_back(node("ref", {}, std::string("text")));
  seeds.push_back(frame(node("iq", {{"from", "s.whatsapp.net"}, {"id", "d1"}, {"type", "set"}, {"xmlns", "md"}},
                             NodeList{Node{"pair-device", std::nullopt, std::move(refs)}})));
  // Four variants: a plain and a hosted identity with a proper device address, then a plain one
  // without a device and one with a group address. The last two are the cases that
  // ErrPairInvalidDeviceAddress describes.
  seeds.push_back(frame(pairSuccess(identityContainer(false), "15551234567:11@s.whatsapp.net")));
  seeds.push_back(frame(pairSuccess(identityContainer(true), "15551234567:11@s.whatsapp.net")));
  seeds.push_back(frame(pairSuccess(identityContainer(false), "")));
  seeds.push_back(frame(pairSuccess(identityContainer(false), "120363000000000001@g.us")));

  // Handshake: a server hello and certificate chains.
  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_serverhello()->set_ephemeral(bytes(32, 'e'));
  // 48 bytes is the length of a 32-byte key followed by a 16-byte authentication tag. The payload
  // below gets 16 trailing bytes for the same reason, but its chain is left unencrypted.
  hello.mutable_serverhello()->set_static_(bytes(48, 'S'));
  hello.mutable_serverhello()->set_payload(certChain(4000000000, true) + bytes(16, 'T'));
  seeds.push_back(raw(hello.SerializeAsString()));
  // As Unix seconds 4000000000 falls in the year 2096, so this chain is in date. The next one ends
  // at 1500, only 500 seconds after its start in 1970, and is long expired. The last is in date
  // but its leaf has no details.
  seeds.push_back(raw(certChain(4000000000, true)));
  seeds.push_back(raw(certChain(1500, true)));
  seeds.push_back(raw(certChain(4000000000, false)));

  // Nothing is written before this point; the result becomes the exit status of the program.
  return fuzz::writeSeeds(argc, argv, seeds);
}
