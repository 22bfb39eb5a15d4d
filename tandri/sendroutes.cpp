/*
 * Turns a message into a stanza, sends it, and returns the bytes that went out. The one-to-one and
 * group routes share a path: marshal the message, let prepareMessageNode build the node with its
 * pairwise parts, append further children in order, then call sendStanza. The newsletter route
 * builds its node by hand, and the peer route sends what preparePeerMessageNode returns. Failures
 * end a route early through pv::Result, while the time spent so far stays recorded in the caller's
 * MessageDebugTimings.
 */
#include "tandri/sendroutes.hpp"

#include "common/format.hpp"
#include "tandri/cstoken.hpp"
#include "tandri/encrypt.hpp"
#include "tandri/recv_internal.hpp"
#include "tandri/reportingtoken.hpp"
#include "tandri/stanza.hpp"
#include "tandri/store/signal_store.hpp"
#include "tandri/store/signal_context.hpp"
#include "tandri/tctoken.hpp"
#include "tandri/usync.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/runtime.hpp"

#include <signal/group_cipher.h>
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

namespace tandri {

using E2E = WAWebProtobufsE2E::Message;

namespace {

Duration since(Clock& clock, TimePoint start) { return clock.now() - start; }

// The elapsed time is stored before the status is checked, so a failed send is timed too. The
// returned bytes are the ones sendNodeAndGetData wrote for this node.
pv::Result<pv::Bytes> sendStanza(Client& cli, const Context& ctx, const Node& node, MessageDebugTimings& timings) {
  TimePoint start = cli.clock().now();
  pv::Bytes data;
  auto st = cli.sendNodeAndGetData(ctx, node, &data);
  timings.Send = since(cli.clock(), start);
  if (!st) return pv::fail(pv::errorf("failed to send message node: %w", st.error()));
  return data;
}

// The node's content must already be a NodeList; std::get throws std::bad_variant_access for
// another alternative, such as a Blob. Children keep the order of the calls.
void appendChild(Node& node, Node child) { std::get<NodeList>(node.Content).push_back(std::move(child)); }

bool hasMessageSecret(const E2E& m) {
  return m.has_messagecontextinfo() && !m.messagecontextinfo().messagesecret().empty();
}

// Copies the bytes out and leaves the buffer with its owner, so the caller may release that owner
// straight afterwards.
pv::Bytes take(signal_buffer* b) {
  return pv::Bytes(signal_buffer_data(b), signal_buffer_data(b) + signal_buffer_len(b));
}

// An error recorded by the store says more than the library's bare number, so it wins; the number
// is used only when the store has none. Call it while the store of the failed operation is still
// alive.
pv::Error signalError(const store::SignalStore& st, int rc) {
  return st.lastError() ? st.lastError() : pv::Error::make(pv::format("signal error %d", rc));
}

}  // namespace

pv::Result<RouteResult> sendDM(Client& cli, const Context& ctx, const JID& ownID, const JID& to, const std::string& id,
                               E2E& msg, MessageDebugTimings& timings, const nodeExtraParams& extra) {
  Clock& clock = cli.clock();
  TimePoint start = clock.now();
  auto marshaled = marshalMessage(to, &msg);
  timings.Marshal = since(clock, start);
  if (!marshaled) return pv::fail(marshaled.error());
  // Works on a copy because this plaintext may be replaced just below, while the marshaled one is
  // still needed for the reporting token.
  pv::Bytes devicePlain = marshaled->plaintext;
  if (to == MuseJID) {
    // With no encryption hook installed the send fails here, rather than falling back to the
    // ordinary plaintext.
    if (!cli.sendState.encryptWASAMessage) return pv::fail("failed to encrypt message for bot: no WASA encryption");
    auto wasa = cli.sendState.encryptWASAMessage(ctx, to, id, msg);
    if (!wasa) return pv::fail(wasa.error());
    devicePlain = std::move(*wasa);
  }
  // ToNonAD drops the device part of our own JID, so the list names the account as a whole and not
  // the sending device.
  auto prepared = prepareMessageNode(cli, ctx, to, id, msg, {to, ownID.ToNonAD()}, devicePlain, marshaled->dsmPlaintext,
                                     timings, extra);
  if (!prepared) return pv::fail(prepared.error());
  RouteResult out;
  // Here the hash is only handed back to the caller; unlike sendGroup, this route does not set it
  // on the stanza.
  out.phash = participantListHashV2(prepared->allDevices);
  Node& node = prepared->node;
  if (shouldIncludeReportingToken(cli, msg) && hasMessageSecret(msg))
    appendChild(node, getMessageReportingToken(marshaled->plaintext, msg, ownID, to, id));
  // A token lookup that fails is logged and does not stop the message. An error and an empty token
  // both lead to the cstoken branch, and if that is empty too, the stanza goes out with neither
  // child.
  auto tc = ensureTCToken(cli, ctx, to);
  if (!tc) cli.Log->Warnf("Failed to get privacy token for %s: %v", to, tc.error());
  if (tc && !tc->empty()) {
    appendChild(node, Node{"tctoken", std::nullopt, Blob(*tc)});
  } else if (pv::Bytes cs = generateCsToken(cli, ctx, to); !cs.empty()) {
    appendChild(node, Node{"cstoken", std::nullopt, Blob(std::move(cs))});
  }
  auto data = sendStanza(cli, ctx, node, timings);
  if (!data) return pv::fail(data.error());
  out.data = std::move(*data);
  // Reached only after a successful send. The timestamp is looked up under the resolved storage
  // JID, and the new token is issued under that same JID, so both steps must keep using one key.
  // Passing shared_from_this gives the callee shared ownership of the client.
  JID storage = resolveTCTokenStorageLID(cli, ctx, to);
  TimePoint now = clock.now();
  if (shouldSendTCTokenInChatAction(to) && shouldSendNewTCToken(getTCTokenSenderTS(cli, storage), now))
    issuePrivacyTokenAndSave(cli.shared_from_this(), storage, now);
  return out;
}

pv::Result<RouteResult> sendGroup(Client& cli, const Context& ctx, const JID& ownID, const JID& to,
                                  const std::vector<JID>& participants, const std::string& id, E2E& msg,
                                  MessageDebugTimings& timings, const nodeExtraParams& extra) {
  Clock& clock = cli.clock();
  TimePoint start = clock.now();
  auto marshaled = marshalMessage(to, &msg);
  timings.Marshal = since(clock, start);
  if (!marshaled) return pv::fail(marshaled.error());

  start = clock.now();
  std::string group = to.toString();
  SignalAddress own = store::GetLID(cli.Store.get()).signalAddress();
  // The key name holds raw pointers into group and own, so both strings must stay alive and
  // unmodified until the cipher is finished with them.
  signal_protocol_sender_key_name name{group.c_str(), group.size(),
                                       {own.Name.c_str(), own.Name.size(), static_cast<int32_t>(own.DeviceID)}};
  // Fetched before the encryption below, because group_cipher_encrypt advances the sender chain. A
  // distribution message made afterwards would start past this message's iteration, and a device
  // that learns the key from it could not decrypt the message.
  auto dist = ownSenderKeyDistribution(cli, ctx, to);
  if (!dist)
    return pv::fail(pv::errorf("failed to create sender key distribution message to send %s to %s: %w", id, to,
                               dist.error()));
  pv::Bytes skdm = std::move(*dist), ciphertext;
  {
    // The lock and the store live only in this block, so both are gone before prepareMessageNode
    // runs, and an early return releases them as well.
    auto lock = store::lockSignalLibrary();
    store::SignalStore st(*cli.Store, ctx);
    int rc;
    pv::Bytes padded = padMessage(marshaled->plaintext);
    group_cipher* cipher = nullptr;
    ciphertext_message* enc = nullptr;
    rc = group_cipher_create(&cipher, st.get(), &name, store::signalContext());
    if (rc >= 0) {
      rc = group_cipher_encrypt(cipher, padded.data(), padded.size(), &enc);
      // Freed before rc is examined, so a failed encryption does not leak the cipher. If creation
      // failed, there is nothing to free.
      group_cipher_free(cipher);
    }
    if (rc < 0)
      return pv::fail(pv::errorf("failed to encrypt group message to send %s to %s: %w", id, to, signalError(st, rc)));
    // The serialized buffer belongs to enc, so it has to be copied before the reference is
    // dropped.
    ciphertext = take(ciphertext_message_get_serialized(enc));
    SIGNAL_UNREF(enc);
  }
  E2E skdmMsg;
  auto* s = skdmMsg.mutable_senderkeydistributionmessage();
  s->set_groupid(group);
  s->set_axolotlsenderkeydistributionmessage(std::string(skdm.begin(), skdm.end()));
  auto skdmPlain = proto::encode(skdmMsg);
  if (!skdmPlain)
    return pv::fail(pv::errorf("failed to marshal sender key distribution message to send %s to %s: %w", id, to,
                               skdmPlain.error()));
  timings.GroupEncrypt = since(clock, start);

  // The pairwise parts carry only the encoded sender key distribution, not the message text, which
  // travels once in the skmsg child. There is no separate device-sent plaintext, hence nullopt.
  auto prepared = prepareMessageNode(cli, ctx, to, id, msg, participants,
                                     std::move(*skdmPlain), std::nullopt, timings, extra);
  if (!prepared) return pv::fail(prepared.error());
  RouteResult out;
  out.phash = participantListHashV2(prepared->allDevices);
  Node& node = prepared->node;
  AttrMap& attrs = *node.Attrs;
  // The same value goes on the stanza and back to the caller, so the two can be compared with each
  // other. Attrs must be set by prepareMessageNode, since it is dereferenced unchecked.
  attrs.set("phash", out.phash);
  AttrMap skAttrs{{"v", "2"}, {"type", "skmsg"}};
  if (std::string media = getMediaTypeFromMessage(msg); !media.empty()) skAttrs.set("mediatype", media);
  appendChild(node, Node{"enc", std::move(skAttrs), Blob(std::move(ciphertext))});
  if (shouldIncludeReportingToken(cli, msg) && hasMessageSecret(msg))
    appendChild(node, getMessageReportingToken(marshaled->plaintext, msg, ownID, to, id));
  auto data = sendStanza(cli, ctx, node, timings);
  if (!data) return pv::fail(data.error());
  out.data = std::move(*data);
  return out;
}

pv::Result<RouteResult> sendNewsletter(Client& cli, const Context& ctx, const JID& to, const std::string& id,
                                       const E2E& msg, const std::string& mediaID, MessageDebugTimings& timings) {
  AttrMap attrs{{"to", to}, {"id", id}, {"type", getTypeFromMessage(msg)}};
  if (!mediaID.empty()) attrs.set("media_id", mediaID);
  const E2E* toEncode = &msg;
  if (msg.has_editedmessage()) {
    attrs.set("edit", std::string(EditAttributeAdminEdit.str()));
    const auto& inner = msg.editedmessage();
    // An edit arrives wrapped as editedmessage, message, protocolmessage, editedmessage, and only
    // the innermost content is encoded. If a level is absent, toEncode becomes null. The type
    // attribute was already taken from the outer message, whereas mediatype further down comes
    // from the inner one.
    toEncode = inner.has_message() && inner.message().has_protocolmessage() &&
                       inner.message().protocolmessage().has_editedmessage()
                   ? &inner.message().protocolmessage().editedmessage()
                   : nullptr;
  } else if (msg.has_protocolmessage() && msg.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
    attrs.set("edit", std::string(EditAttributeAdminRevoke.str()));
    // Null means there is no content to encode; the plaintext child is still added, without a
    // mediatype.
    toEncode = nullptr;
  }
  TimePoint start = cli.clock().now();
  auto marshaled = marshalMessage(to, toEncode);
  timings.Marshal = since(cli.clock(), start);
  if (!marshaled) return pv::fail(marshaled.error());
  AttrMap plainAttrs;
  if (toEncode)
    if (std::string media = getMediaTypeFromMessage(*toEncode); !media.empty()) plainAttrs.set("mediatype", media);
  Node node{"message", std::move(attrs),
            NodeList{Node{"plaintext", std::move(plainAttrs), Blob(std::move(marshaled->plaintext))}}};
  auto data = sendStanza(cli, ctx, node, timings);
  if (!data) return pv::fail(data.error());
  return RouteResult{"", std::move(*data)};
}

pv::Result<RouteResult> sendPeerMessage(Client& cli, const Context& ctx, const JID& to, const std::string& id,
                                        const E2E& msg, MessageDebugTimings& timings) {
  // No participant hash is computed on this route, so the result's phash stays empty.
  auto node = preparePeerMessageNode(cli, ctx, to, id, msg, timings);
  if (!node) return pv::fail(node.error());
  auto data = sendStanza(cli, ctx, *node, timings);
  if (!data) return pv::fail(data.error());
  return RouteResult{"", std::move(*data)};
}

}  // namespace tandri
