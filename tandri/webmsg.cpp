// Messages in WhatsApp's stored form (WebMessageInfo: history syncs, re-sent placeholders) turned
// into the Message event that live messages produce.
#include "tandri/client.hpp"

#include "common/format.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waWeb/WAWebProtobufsWeb.pb.h"
#include "tandri/util/unix_time.hpp"

namespace tandri {

pv::Result<std::shared_ptr<events::Message>> Client::ParseWebMessage(
    const JID& chatJID, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& webMsg) {
  const auto& key = webMsg->key();
  JID chat = chatJID;
  // A chat JID from the caller wins; the record's own key is parsed only when that JID has no
  // server.
  if (chat.Server.empty()) {
    auto parsed = ParseJID(key.remotejid());
    if (!parsed) return pv::fail(pv::errorf("no chat JID provided and failed to parse remote JID: %w", parsed.error()));
    chat = *parsed;
  }
  auto evt = std::make_shared<events::Message>();
  MessageInfo& info = evt->Info;
  info.Chat = chat;
  info.IsFromMe = key.fromme();
  info.IsGroup = chat.Server == GroupServer;
  info.ID = key.id();
  info.PushName = webMsg->pushname();
  info.Timestamp = unixTime(webMsg->messagetimestamp(), kSecond);

  // Sets info.Sender only when the text parses. Its error quotes info.ID, so the ID has to be
  // filled in before the first call.
  auto senderFrom = [&](const std::string& text) -> pv::Status {
    auto s = ParseJID(text);
    if (!s) return pv::fail(pv::format("failed to parse sender of message %s: %v", info.ID, s.error()));
    info.Sender = *s;
    return {};
  };
  if (info.IsFromMe) {
    if (!webMsg->originalselfauthoruserjidstring().empty()) {
      if (auto st = senderFrom(webMsg->originalselfauthoruserjidstring()); !st) return pv::fail(st.error());
    } else {
      // The account has two addresses: a chat on HiddenUserServer takes the LID, any other chat
      // the JID. An empty server afterwards means the store holds no such address, which is
      // reported as not being logged in.
      info.Sender = (chat.Server == HiddenUserServer ? Store->GetLID() : Store->GetJID()).ToNonAD();
      if (info.Sender.Server.empty()) return pv::fail(ErrNotLoggedIn);
    }
  } else if (chat.Server == DefaultUserServer || chat.Server == HiddenUserServer || chat.Server == NewsletterServer ||
             chat.Server == BotServer) {
    // On these servers the chat is itself the other party, so the participant fields are not
    // consulted.
    info.Sender = chat;
  } else if (!webMsg->participant().empty()) {
    // The record's own participant takes precedence over the one in its key.
    if (auto st = senderFrom(webMsg->participant()); !st) return pv::fail(st.error());
  } else if (!key.participant().empty()) {
    if (auto st = senderFrom(key.participant()); !st) return pv::fail(st.error());
  } else {
    return pv::fail(pv::format("couldn't find sender of message %s", info.ID));
  }

  if (webMsg->has_commentmetadata() && webMsg->commentmetadata().has_commentparentkey()) {
    const auto& parent = webMsg->commentmetadata().commentparentkey();
    info.MsgMetaInfo.ThreadMessageID = parent.id();
    // A parent sender that does not parse is not an error: the thread ID stays set and the sender
    // JID keeps its default.
    if (auto p = ParseJID(parent.participant())) info.MsgMetaInfo.ThreadMessageSenderJID = *p;
  }
  evt->SourceWebMsg = webMsg;
  // A copy: unwrapping may write into the content, and the stored record is shared and const.
  if (webMsg->has_message()) evt->RawMessage = std::make_shared<WAWebProtobufsE2E::Message>(webMsg->message());
  // Has to run after RawMessage is set and before Msg is examined for an edit below.
  evt->unwrapRaw();
  if (evt->Msg && evt->Msg->has_protocolmessage() &&
      evt->Msg->protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT) {
    const auto& pm = evt->Msg->protocolmessage();
    // An edit is reported under the ID in the protocol message's key, replacing the record's own
    // ID.
    info.ID = pm.key().id();
    // The aliasing constructor points Msg at the edited content inside the outer message while
    // sharing ownership of that outer message, so nothing is copied and pm stays valid through the
    // assignment.
    evt->Msg = std::shared_ptr<WAWebProtobufsE2E::Message>(evt->Msg, const_cast<WAWebProtobufsE2E::Message*>(&pm.editedmessage()));
  }
  return evt;
}

}  // namespace tandri
