// Incoming message stanzas ("message", "status", "appdata"): the who-and-where (MessageSource),
// the rest of MessageInfo, the address pair the stanza reveals, then the plaintext path (channel
// posts) or decryption. Also installs the receiving road's node handlers.
//
// Source cases, first match wins:
//   group or broadcast "from"   Chat = from, Sender = "participant", SenderAlt = "participant_pn"
//                               (or "participant_lid" unless addressing_mode is "lid")
//   newsletter                  Chat = Sender = from
//   own user (PN or LID)        Chat = "recipient" or from without device, IsFromMe,
//                               RecipientAlt = "peer_recipient_pn"/"peer_recipient_lid"
//   bot                         Chat = meta's "target_chat_jid" without device, or from
//   anyone else                 Chat = from without device, SenderAlt = "sender_pn"/"sender_lid"
// "hosted" reads as the phone-number server and "hosted.lid" as "lid" for a group's participant
// and its alternate address, and in the last two direct rows: a member's hosted device is that
// member, under the address the member has everywhere else. In a group the hosted device's
// sessions and sender keys stay under the participant as received (recv_internal.hpp).
#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "tandri/recv_internal.hpp"
#include "tandri/types/events/node_records.hpp"
#include "tandri/types/message_id.hpp"
#include "tandri/util/task.hpp"

namespace tandri {

void Client::installReceiving() {
  auto onMessage = [this](const Context& ctx, const NodeRef& n) { handleEncryptedMessage(ctx, n); };
  for (const char* tag : {"message", "status", "appdata"}) SetNodeHandler(tag, onMessage);
  SetNodeHandler("receipt", [this](const Context& ctx, const NodeRef& n) { handleReceipt(ctx, n); });
  Hooks.clearDelayedMessageRequests = [this] { clearDelayedMessageRequests(); };
}

namespace {

JID rewriteHosted(JID j) {
  if (j.Server == HostedServer) {
    j.Server = std::string(DefaultUserServer);
  } else if (j.Server == HostedLIDServer) {
    j.Server = std::string(HiddenUserServer);
  }
  return j;
}

pv::Result<MsgBotInfo> parseMsgBotInfo(const Node& child) {
  MsgBotInfo b;
  auto ag = child.AttrGetter();
  b.EditType = BotEditType{ag.OptionalString("edit")};
  if (b.EditType == EditTypeInner || b.EditType == EditTypeLast || b.EditType == EditTypeFull) {
    b.EditTargetID = ag.OptionalString("edit_target_id");
    b.EditSenderTimestampMS = ag.UnixMilli("sender_timestamp_ms");
  }
  b.ClientThreadID = ag.OptionalString("client_thread_id");
  if (!ag.ok()) return pv::fail(ag.error());
  return b;
}

// Fills `m` as far as it reads; the error is the collected attribute errors.
pv::Error parseMsgMetaInfo(const Node& child, MsgMetaInfo& m) {
  auto ag = child.AttrGetter();
  m.TargetID = ag.OptionalString("target_id");
  m.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  m.TargetChat = ag.OptionalJIDOrEmpty("target_chat_jid");
  if (child.Attrs && child.Attrs->contains("deprecated_lid_session")) m.DeprecatedLIDSession = ag.OptionalBool("deprecated_lid_session");
  m.ThreadMessageID = ag.OptionalString("thread_msg_id");
  m.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  return ag.error();
}

}  // namespace

pv::Result<MessageSource> Client::parseMessageSource(const Node& node, bool requireParticipant) {
  JID own = store::GetJID(Store.get());
  JID ownLID = store::GetLID(Store.get());
  if (own.isEmpty()) return pv::fail(ErrNotLoggedIn);
  MessageSource src;
  auto ag = node.AttrGetter();
  JID from = ag.jid("from");
  src.AddressingMode = AddressingMode{ag.OptionalString("addressing_mode")};
  auto isOwnUser = [&](const JID& j) { return j.User == own.User || (!ownLID.User.empty() && j.User == ownLID.User); };
  pv::Error botMetaErr;
  bool botRow = false;
  if (from.Server == GroupServer || from.Server == BroadcastServer) {
    src.IsGroup = true;
    src.Chat = from;
    src.Sender = rewriteHosted(requireParticipant ? ag.jid("participant") : ag.OptionalJIDOrEmpty("participant"));
    src.IsFromMe = isOwnUser(src.Sender);
    src.SenderAlt = ag.OptionalJIDOrEmpty("participant_pn");
    if (src.SenderAlt.isEmpty() && src.AddressingMode != AddressingModeLID) src.SenderAlt = ag.OptionalJIDOrEmpty("participant_lid");
    src.SenderAlt = rewriteHosted(src.SenderAlt);
    if (from.Server == BroadcastServer) {
      src.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
      auto [parts, ok] = node.GetOptionalChildByTag({"participants"});
      if (ok && src.IsFromMe) {
        for (const Node& to : parts->GetChildren()) {
          if (to.Tag != "to") continue;
          auto ta = to.AttrGetter();
          JID j = ta.jid("jid");
          if (j.Server == HiddenUserServer) {
            src.BroadcastRecipients.push_back({j, ta.OptionalJIDOrEmpty("peer_recipient_pn")});
          } else {
            src.BroadcastRecipients.push_back({ta.OptionalJIDOrEmpty("peer_recipient_lid"), j});
          }
        }
      }
    }
  } else if (from.Server == NewsletterServer) {
    src.Chat = from;
    src.Sender = from;
  } else if (isOwnUser(rewriteHosted(from))) {
    from = rewriteHosted(from);
    src.IsFromMe = true;
    src.Sender = from;
    auto recipient = ag.OptionalJID("recipient");
    src.Chat = recipient ? *recipient : from.ToNonAD();
    src.RecipientAlt = (src.Chat.Server == HiddenUserServer || src.Chat.Server == HostedLIDServer)
                           ? ag.OptionalJIDOrEmpty("peer_recipient_pn")
                           : ag.OptionalJIDOrEmpty("peer_recipient_lid");
  } else if (from.IsBot()) {
    botRow = true;
    src.Sender = from;
    src.Chat = from;
    auto [meta, ok] = node.GetOptionalChildByTag({"meta"});
    if (ok) {
      auto ma = meta->AttrGetter();
      if (auto target = ma.OptionalJID("target_chat_jid")) src.Chat = target->ToNonAD();
      botMetaErr = ma.error();
    }
  } else {
    from = rewriteHosted(from);
    src.Chat = from.ToNonAD();
    src.Sender = from;
    src.SenderAlt = from.Server == HiddenUserServer ? ag.OptionalJIDOrEmpty("sender_pn") : ag.OptionalJIDOrEmpty("sender_lid");
  }
  if (!src.SenderAlt.isEmpty() && src.SenderAlt.Device == 0) src.SenderAlt.Device = src.Sender.Device;
  if (botRow) {
    if (botMetaErr) return pv::fail(botMetaErr);
  } else if (!ag.ok()) {
    return pv::fail(ag.error());
  }
  return src;
}

pv::Result<MessageInfo> Client::parseMessageInfo(const Node& node) {
  auto src = parseMessageSource(node, true);
  if (!src) return pv::fail(src.error());
  MessageInfo info;
  static_cast<MessageSource&>(info) = std::move(*src);
  auto ag = node.AttrGetter();
  info.ID = ag.string("id");
  info.ServerID = ag.OptionalInt("server_id");
  info.Timestamp = ag.UnixTime("t");
  info.PushName = ag.OptionalString("notify");
  info.Category = ag.OptionalString("category");
  info.Type = ag.OptionalString("type");
  info.Edit = EditAttribute{ag.OptionalString("edit")};
  if (!ag.ok()) return pv::fail(ag.error());
  // An id the service's routes would refuse could never be named back, and a long one would
  // fill the retry tables: refused like any other malformed stanza, naming the sender only.
  if (auto fault = checkMessageID(info.ID); fault != MessageIDFault::None) {
    return pv::fail(pv::format("message from %s: id %s", info.Sender.toString(), describe(fault)));
  }
  for (const Node& child : node.GetChildren()) {
    if (child.Tag == "bot") {
      auto bot = parseMsgBotInfo(child);
      if (!bot) {
        Log->Warnf("Failed to parse <bot> node in %s: %v", info.ID, bot.error());
        // The record as far as it was read: the optional fields do not fail.
        auto ca = child.AttrGetter();
        info.MsgBotInfo.EditType = BotEditType{ca.OptionalString("edit")};
        info.MsgBotInfo.EditTargetID = ca.OptionalString("edit_target_id");
        info.MsgBotInfo.ClientThreadID = ca.OptionalString("client_thread_id");
      } else {
        info.MsgBotInfo = *bot;
      }
    } else if (child.Tag == "meta") {
      if (auto err = parseMsgMetaInfo(child, info.MsgMetaInfo)) Log->Warnf("Failed to parse <meta> node in %s: %v", info.ID, err);
    } else if (child.Tag == "trace" || child.Tag == "franking") {
    } else if (child.Tag == "multicast") {
      info.Multicast = true;
    } else if (child.Tag == "verified_name") {
      // The certificate as decoded; whether its issuer vouches for it is the business-name
      // code's question, not the message's.
      auto vn = parseVerifiedName(child);
      if (!vn) {
        Log->Warnf("Failed to parse verified_name node in %s: %v", info.ID, vn.error());
      } else {
        info.VerifiedName = *vn;
      }
    } else if (auto mt = child.AttrGetter().OptionalString("mediatype"); !mt.empty()) {
      info.MediaType = mt;
    }
  }
  return info;
}

void Client::handleEncryptedMessage(const Context& ctx, const NodeRef& node) {
  auto info = parseMessageInfo(*node);
  if (!info) {
    Log->Warnf("Failed to parse message: %v", info.error());
    sendAck(ctx, *node, NackParsingError);
    return;
  }
  if (!info->SenderAlt.isEmpty()) {
    StoreLIDPNMapping(ctx, info->SenderAlt, info->Sender);
  } else if (!info->RecipientAlt.isEmpty()) {
    StoreLIDPNMapping(ctx, info->RecipientAlt, info->Chat);
  }
  info->StanzaTag = node->Tag;
  // The names are queued once the stanza has committed, in stanza order, and stored one at a
  // time off the handler's thread: an update run inside a receive batch would wait for the write
  // lock that the batch holds, a stanza rolled back and handled again would queue it twice, and
  // updates run side by side could store a contact's earlier name last. The stanza is answered
  // once committed, so its name is not sent again: an update runs under a context that the
  // client's stop does not cancel, and the stop stores what is queued.
  auto self = shared_from_this();
  if (const auto& vn = info->VerifiedName; vn && vn->Details && !vn->Details->verifiedname().empty() && RecvHooks.verifiedNameSeen) {
    afterStanzaCommit(ctx, [self, ctx, info = *info] {
      self->queueNameUpdate(ctx, [self, keep = ctx.withoutCancel(), info] {
        self->RecvHooks.verifiedNameSeen(keep, info, info.VerifiedName->Details->verifiedname());
      });
    });
  }
  const std::string& pn = info->PushName;
  if (!pn.empty() && pn != "-" && !(pn == "username" && Messenger) && RecvHooks.pushNameSeen) {
    afterStanzaCommit(ctx, [self, ctx, info = *info] {
      self->queueNameUpdate(
          ctx, [self, keep = ctx.withoutCancel(), info] { self->RecvHooks.pushNameSeen(keep, info, info.PushName); });
    });
  }
  if (info->Sender.Server == NewsletterServer) {
    auto done = maybeDeferredAck(ctx, node);
    bool failed = handlePlaintextMessage(ctx, *info, *node);
    done(failed);
    return;
  }
  decryptMessages(ctx, *info, node);
}

std::string stanzaChat(const Node& node) {
  // A decoded stanza carries its addresses as JID values, one built in code may carry texts.
  auto text = [&](std::string_view key) -> std::string {
    const AttrValue* v = node.Attrs ? node.Attrs->find(key) : nullptr;
    if (!v) return "";
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* j = std::get_if<JID>(v)) return j->toString();
    return "";
  };
  std::string recipient = text("recipient");
  std::string chat = recipient.empty() ? text("from") : recipient;
  auto parsed = ParseJID(chat);
  if (!parsed) return chat;
  JID j = rewriteHosted(*parsed);
  if (j.Server == DefaultUserServer) {
    auto lid = ParseJID(text(recipient.empty() ? "sender_lid" : "peer_recipient_lid"));
    if (lid) lid = rewriteHosted(*lid);
    if (lid && lid->Server == HiddenUserServer) j = *lid;
  }
  return j.ToNonAD().toString();
}

}  // namespace tandri
