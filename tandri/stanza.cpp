/*
 * Turns an outgoing message into bytes and then into the element tree that is sent. marshalMessage
 * encodes the message; prepareMessageNode takes such bytes, asks the client for the devices,
 * encrypts for them and lets getMessageContent put the other children behind the participants.
 * preparePeerMessageNode goes its own way: it encodes the message itself and encrypts it for one
 * recipient. The classifiers only read the message and can be called in any order, while the two
 * preparing functions use the client's clock and write their durations into the caller's timings.
 */
#include "tandri/stanza.hpp"

#include "common/format.hpp"
#include "tandri/encrypt.hpp"
#include "tandri/types/events/events.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/runtime.hpp"

#include <algorithm>
#include <cctype>

namespace tandri {

using E2E = WAWebProtobufsE2E::Message;

namespace {

Duration since(Clock& clock, TimePoint start) { return clock.now() - start; }

// The message is copied before unwrapping, and the reference returned points into `holder`. The
// caller's holder must live as long as that reference is used.
const E2E& unwrapped(const E2E& msg, std::shared_ptr<E2E>& holder) {
  holder = events::UnwrapMessage(std::make_shared<E2E>(msg));
  return *holder;
}

// Looks at the outer type of the encrypted message, so nothing has to be decrypted. The answer
// holds for the level passed in: getTypeFromMessage gives the unwrapped message, getEditAttribute
// the one it has reached itself.
bool isEventEdit(const E2E& m) {
  return m.has_secretencryptedmessage() &&
         m.secretencryptedmessage().secretenctype() == WAWebProtobufsE2E::SecretEncryptedMessage::EVENT_EDIT;
}

// The first match wins when several fields are set. An extended text counts as media ("url") as
// soon as its title is present; without one, and with nothing else set, the result is the empty
// string that stands for no media.
std::string mediaType(const E2E& m) {
  if (m.has_extendedtextmessage() && m.extendedtextmessage().has_title()) return "url";
  if (m.has_imagemessage()) return "image";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_documentmessage()) return "document";
  if (m.has_audiomessage()) return m.audiomessage().ptt() ? "ptt" : "audio";
  if (m.has_videomessage()) return m.videomessage().gifplayback() ? "gif" : "video";
  if (m.has_contactmessage()) return "vcard";
  if (m.has_contactsarraymessage()) return "contact_array";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_ordermessage()) return "order";
  if (m.has_productmessage()) return "product";
  if (m.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

}  // namespace

// The specific kinds are tested before media, and "text" is what remains. An extended text with a
// title thus becomes "media", one without a title "text".
std::string getTypeFromMessage(const E2E& msg) {
  std::shared_ptr<E2E> h;
  const E2E& m = unwrapped(msg, h);
  if (m.has_reactionmessage() || m.has_encreactionmessage()) return "reaction";
  if (m.has_eventmessage() || isEventEdit(m)) return "event";
  if (m.has_pollcreationmessage() || m.has_pollupdatemessage()) return "poll";
  if (!mediaType(m).empty()) return "media";
  return "text";
}

std::string getMediaTypeFromMessage(const E2E& msg) {
  std::shared_ptr<E2E> h;
  return mediaType(unwrapped(msg, h));
}

// An empty result makes getMessageContent leave out the biz child. A list message is both a button
// type here and a media type in mediaType.
std::string getButtonTypeFromMessage(const E2E& msg) {
  std::shared_ptr<E2E> h;
  const E2E& m = unwrapped(msg, h);
  if (m.has_buttonsmessage()) return "buttons";
  if (m.has_listmessage()) return "list";
  return "";
}

AttrMap getButtonAttributes(const E2E& msg) {
  std::shared_ptr<E2E> h;
  const E2E& m = unwrapped(msg, h);
  if (m.has_templatemessage()) return {};
  if (m.has_listmessage()) {
    std::string name = WAWebProtobufsE2E::ListMessage_ListType_Name(
        static_cast<WAWebProtobufsE2E::ListMessage_ListType>(m.listmessage().listtype()));
    // std::tolower is undefined for negative values other than EOF, so each char goes in as
    // unsigned.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return AttrMap{{"v", "2"}, {"type", name}};
  }
  return {};
}

// Follows nested edited-message wrappers down to the innermost message, then tests that level with
// no other unwrapping. The first check that matches decides.
EditAttribute getEditAttribute(const E2E& msg) {
  if (msg.has_editedmessage() && msg.editedmessage().has_message()) return getEditAttribute(msg.editedmessage().message());
  // A protocol message with a key is settled in this block and never reaches the later checks: a
  // type other than these two, or an edit without new content, gives the empty attribute.
  if (msg.has_protocolmessage() && msg.protocolmessage().has_key()) {
    const auto& pm = msg.protocolmessage();
    if (pm.type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE)
      return pm.key().fromme() ? EditAttributeSenderRevoke : EditAttributeAdminRevoke;
    if (pm.type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT && pm.has_editedmessage())
      return EditAttributeMessageEdit;
    return EditAttributeEmpty;
  }
  // Empty text takes an earlier reaction back, hence the revoke value. A reaction with an emoji
  // goes on to the checks below.
  if (msg.has_reactionmessage() && msg.reactionmessage().text().empty()) return EditAttributeSenderRevoke;
  if (msg.has_keepinchatmessage() && msg.keepinchatmessage().key().fromme() &&
      msg.keepinchatmessage().keeptype() == WAWebProtobufsE2E::UNDO_KEEP_FOR_ALL)
    return EditAttributeSenderRevoke;
  if (msg.has_pininchatmessage()) return EditAttributePinInChat;
  if (isEventEdit(msg)) return EditAttributeMessageEdit;
  return EditAttributeEmpty;
}

pv::Result<MarshaledMessage> marshalMessage(const JID& to, const E2E* msg) {
  MarshaledMessage out;
  if (!msg) {
    if (to.Server == NewsletterServer) return out;
    return pv::fail("failed to marshal message: no message");
  }
  auto plain = proto::encode(*msg);
  if (!plain) return pv::fail(pv::errorf("failed to marshal message: %w", plain.error()));
  out.plaintext = std::move(*plain);
  // The own devices get a second plaintext: the same message inside a wrapper that names the
  // destination chat.
  if (to.Server != GroupServer && to.Server != NewsletterServer) {
    E2E dsm;
    auto* d = dsm.mutable_devicesentmessage();
    d->set_destinationjid(to.toString());
    *d->mutable_message() = *msg;
    // Repeated on the wrapper, so that the context info can be read without opening the nested
    // message.
    if (msg->has_messagecontextinfo()) *dsm.mutable_messagecontextinfo() = msg->messagecontextinfo();
    auto dsmBytes = proto::encode(dsm);
    if (!dsmBytes) return pv::fail(pv::errorf("failed to marshal message (for own devices): %w", dsmBytes.error()));
    out.dsmPlaintext = std::move(*dsmBytes);
  }
  return out;
}

Node makeDeviceIdentityNode(Client& cli) {
  pv::Bytes acc;
  // With no account in the store, or one that does not encode, the element is still made, with
  // empty bytes and no error.
  if (cli.Store && cli.Store->Account) acc = proto::encode(*cli.Store->Account).value_or(pv::Bytes{});
  return Node{"device-identity", std::nullopt, Blob(std::move(acc))};
}

NodeList getMessageContent(Client& cli, Node baseNode, const E2E& msg, const AttrMap& msgAttrs, bool includeIdentity,
                           const nodeExtraParams& extra) {
  NodeList out;
  out.push_back(std::move(baseNode));
  if (includeIdentity) out.push_back(makeDeviceIdentityNode(cli));
  // The type is read from the attributes the caller has already set, not classified again. If it
  // is missing or not a string, no poll or event meta is added.
  const AttrValue* t = msgAttrs.find("type");
  const auto* type = t ? std::get_if<std::string>(t) : nullptr;
  if (type && *type == "poll") {
    out.push_back(Node{"meta", AttrMap{{"polltype", msg.has_pollupdatemessage() ? "vote" : "creation"}}, std::monostate{}});
  } else if (type && *type == "event") {
    out.push_back(Node{"meta", AttrMap{{"event_type", isEventEdit(msg) ? "edit" : "creation"}}, std::monostate{}});
  }
  if (extra.botNode) out.push_back(*extra.botNode);
  if (extra.metaNode) out.push_back(*extra.metaNode);
  if (extra.additionalNodes) out.insert(out.end(), extra.additionalNodes->begin(), extra.additionalNodes->end());
  // A list message gives a biz element holding a list element with its version and lower-case
  // type; a plain buttons message gives a buttons element without attributes.
  if (std::string bt = getButtonTypeFromMessage(msg); !bt.empty()) {
    out.push_back(Node{"biz", std::nullopt, NodeList{Node{bt, getButtonAttributes(msg), std::monostate{}}}});
  }
  return out;
}

pv::Result<PreparedNode> prepareMessageNode(Client& cli, const Context& ctx, const JID& to, const std::string& id,
                                            const E2E& msg, const std::vector<JID>& participants,
                                            const pv::Bytes& plaintext, const std::optional<pv::Bytes>& dsmPlaintext,
                                            MessageDebugTimings& timings, const nodeExtraParams& extra) {
  Clock& clock = cli.clock();
  TimePoint start = clock.now();
  auto devices = cli.GetUserDevices(ctx, participants);
  // Written before the result is tested, so a failed lookup is timed too. The encryption below
  // does the same.
  timings.GetDevices = since(clock, start);
  if (!devices) return pv::fail(pv::errorf("failed to get device list: %w", devices.error()));
  // Hosted devices get no part in a group. They are erased from the list itself, so they are
  // absent from the returned allDevices as well.
  if (to.Server == GroupServer) {
    std::erase_if(*devices, [](const JID& d) { return d.Server == HostedServer || d.Server == HostedLIDServer; });
  }
  std::string type = getTypeFromMessage(msg);
  std::string media = getMediaTypeFromMessage(msg);
  EditAttribute edit = getEditAttribute(msg);
  AttrMap encAttrs;
  // The media type goes only with a device-sent copy. marshalMessage makes none for groups, so
  // with its output the per-device parts of a group stanza carry no mediatype.
  if (dsmPlaintext && !media.empty()) encAttrs.set("mediatype", media);
  // A poll vote has type "poll" and an empty edit attribute, so it needs its own test. A reaction
  // is caught by its type, even with an emoji and no edit value.
  if (!edit.empty() || type == "reaction" || msg.has_pollupdatemessage()) encAttrs.set("decrypt-fail", "hide");
  AttrMap attrs{{"id", id}, {"type", type}, {"to", to}};
  if (!extra.peerRecipientPN.isEmpty()) attrs.set("peer_recipient_pn", extra.peerRecipientPN);
  if (!extra.addressingMode.empty()) attrs.set("addressing_mode", std::string(extra.addressingMode.str()));
  if (!edit.empty()) attrs.set("edit", std::string(edit.str()));
  start = clock.now();
  auto parts = encryptMessageForDevices(cli, ctx, *devices, id, plaintext, dsmPlaintext, encAttrs);
  timings.PeerEncrypt = since(clock, start);
  if (!parts) return pv::fail(parts.error());
  Node participantsNode{"participants", std::nullopt, std::move(parts->parts)};
  // Must run before the return below moves `attrs`, because getMessageContent reads the type from
  // it.
  NodeList children = getMessageContent(cli, std::move(participantsNode), msg, attrs, parts->includeIdentity, extra);
  return PreparedNode{Node{"message", std::move(attrs), std::move(children)}, std::move(*devices)};
}

pv::Result<Node> preparePeerMessageNode(Client& cli, const Context& ctx, const JID& to, const std::string& id,
                                        const E2E& msg, MessageDebugTimings& timings) {
  AttrMap attrs{{"id", id}, {"type", "text"}, {"category", "peer"}, {"to", to}};
  // Only these two requests get a push priority; other peer messages go out without the attribute.
  if (msg.has_protocolmessage() &&
      msg.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
    attrs.set("push_priority", "high");
  } else if (msg.has_protocolmessage() && msg.protocolmessage().has_peerdataoperationrequestmessage() &&
             msg.protocolmessage().peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                 WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND) {
    attrs.set("push_priority", "high_force");
    attrs.set("privacy_sensitive", "1");
  }
  Clock& clock = cli.clock();
  TimePoint start = clock.now();
  auto plain = proto::encode(msg);
  timings.Marshal = since(clock, start);
  if (!plain) return pv::fail(pv::errorf("failed to marshal message: %w", plain.error()));
  // Only the encryption address is replaced by the LID; the `to` attribute keeps the address the
  // caller gave. An empty LID leaves the phone number address in use, while a failed lookup ends
  // the call.
  JID encTo = to;
  if (to.Server == DefaultUserServer && cli.Store->LIDs) {
    auto lid = cli.Store->LIDs->GetLIDForPN(ctx, to);
    if (!lid) return pv::fail(pv::errorf("failed to get LID for PN %s: %w", to, lid.error()));
    if (!lid->isEmpty()) encTo = *lid;
  }
  start = clock.now();
  auto enc = encryptMessageForDevice(cli, ctx, std::move(*plain), encTo, nullptr, nullptr, nullptr);
  timings.PeerEncrypt = since(clock, start);
  if (!enc) return pv::fail(pv::format("failed to encrypt peer message for %s: %v", to, enc.error()));
  NodeList children{Node{"meta", AttrMap{{"appdata", "default"}}, std::monostate{}}, std::move(enc->node)};
  if (enc->includeIdentity) children.push_back(makeDeviceIdentityNode(cli));
  return Node{"message", std::move(attrs), std::move(children)};
}

}  // namespace tandri
