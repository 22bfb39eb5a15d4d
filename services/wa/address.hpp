// The addresses that a parent names in its requests (a chat, a message's sender), and the ids of
// the messages it names, checked before anything is built from them.
//
// What an action builds from a chat goes far: a chat state or a deletion for oneself becomes an
// app-state index that every device of the account reads back as a real mutation, and a send asks
// the server about the address. So the text must be an address that a chat can have, whole,
// byte for byte, not merely something that ParseJID reads:
//
//   user ["." agent] [":" device] "@" server      one "@", printable ASCII only (no control
//                                                  character, space, NUL or byte past 0x7E)
//   s.whatsapp.net, lid, bot, newsletter           user: 1 to 20 digits
//   g.us                                           user: 1 to 20 digits, or two such runs joined
//                                                  by "-" (the older group ids)
//   broadcast                                      only "status" (the one list the client sends to)
//
// Agent and device are dropped: an action addresses the user. Which servers an action takes
// depends on the action (ChatUse).
//
// A message id goes as far, so it must keep the one id rule (tandri/types/message_id.hpp: 1 to
// 128 bytes of printable ASCII), the rule the client also holds every received stanza's id to:
// whatever id the stream hands out, a request may name.
//
// Every refusal is 400 "bad_request" with a message that names the field and what was wrong, and
// never echoes the text.
#pragma once

#include "common/error.hpp"
#include "tandri/types/jid.hpp"
#include "tandri/types/message_id.hpp"

#include <cstddef>
#include <string_view>

namespace pv::wa {

enum class ChatUse {
  // Chat states, deletions for oneself, read marks, history requests: what the phone keeps as a
  // conversation (a user, LID, bot or group address).
  conversation,
  // Sends, edits, revokes and reactions: a conversation, a channel or the status list.
  message,
  // Chat information and pictures: a conversation or a channel.
  lookup,
};

// A chat named by the parent, agent and device dropped.
pv::Result<tandri::JID> parseChat(std::string_view text, ChatUse use, std::string_view field = "chat");
// A person named by the parent (a message's sender, a mention): a user, LID or bot address, agent
// and device dropped.
pv::Result<tandri::JID> parsePerson(std::string_view text, std::string_view field);

// A message id named by the parent; `field` names it in the refusal.
pv::Status checkMessageID(std::string_view id, std::string_view field);

}  // namespace pv::wa
