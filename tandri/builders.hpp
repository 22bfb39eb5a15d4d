// Builders of the protocol messages that refer to an earlier message: its key, a revoke, a
// reaction, an edit, a resend request for an undecryptable message and an on-demand history
// request. They only build records; the caller sends them (SendMessage or SendPeerMessage).
//
// A key is "from me" unless a sender is given whose user part is neither the own phone number's
// nor the own LID's; "participant" (the sender without device) only on other people's messages
// in chats off the phone-number, "lid" and "msgr" servers.
#pragma once

#include "tandri/client.hpp"

namespace WACommon {
class MessageKey;
}

namespace tandri {

using E2EMessage = WAWebProtobufsE2E::Message;

WACommon::MessageKey BuildMessageKey(const Client& cli, const JID& chat, const JID& sender, const std::string& id);
E2EMessage BuildRevoke(const Client& cli, const JID& chat, const JID& sender, const std::string& id);
E2EMessage BuildReaction(const Client& cli, const JID& chat, const JID& sender, const std::string& id,
                         const std::string& reaction);
E2EMessage BuildEdit(const Client& cli, const JID& chat, const std::string& id, const E2EMessage& newContent);
E2EMessage BuildUnavailableMessageRequest(const Client& cli, const JID& chat, const JID& sender, const std::string& id);
E2EMessage BuildHistorySyncRequest(const MessageInfo& lastKnown, int64_t count);

}  // namespace tandri
