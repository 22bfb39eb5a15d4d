// The pieces of history-sync conversion (Receiver::onHistory puts them together): the names of
// sync types, the status of own history messages, edits and revoke stubs in stored messages,
// reactions and group members as the chunk lists them, and the push names that a conversation's
// messages teach the contact store (each sender once per conversation, never over a stored one).
#pragma once

#include "services/wa/convert.hpp"
#include "services/wa/directory.hpp"
#include "services/wa/log.hpp"
#include "services/wa/names.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace WAWebProtobufsE2E {
class ProtocolMessage;
}
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}
namespace WAWebProtobufsHistorySync {
class HistorySync;
class Conversation;
}  // namespace WAWebProtobufsHistorySync

namespace pv::wa {

// "INITIAL_BOOTSTRAP" for a chunk without data or type; unnamed types as decimal digits.
std::string syncTypeName(const WAWebProtobufsHistorySync::HistorySync* data);
// "failed", "sent", "delivered", "read", or empty.
std::string historyStatus(const WAWebProtobufsWeb::WebMessageInfo& wm);
// The edit inside a stored message's content (at most four wrappers deep), or null.
const WAWebProtobufsE2E::ProtocolMessage* editProtocol(const WAWebProtobufsE2E::Message* content);
Converted historyMessage(const tandri::events::Message& evt, const WAWebProtobufsWeb::WebMessageInfo& wm);
std::vector<Reaction> historyReactions(const WAWebProtobufsWeb::WebMessageInfo& wm, const tandri::JID& chat);
std::vector<ChatMember> historyMembers(const tandri::Context& ctx, Names& names,
                                       const WAWebProtobufsHistorySync::Conversation& conv);
void learnPushName(const tandri::Context& ctx, Directory& dir, Logger& log, std::unordered_set<tandri::JID>& learned,
                   const tandri::MessageInfo& info);

}  // namespace pv::wa
