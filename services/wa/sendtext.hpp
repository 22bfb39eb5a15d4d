// Sending text: the text message with its reply, mentions and mention of all members, and the
// link preview.
//
// textMessage: mentionAll only in groups; a reply names the quoted message's sender (the own
// address for an own message, the chat in a one-to-one chat, else the request's sender, which a
// group reply must give and which must be a person's address, address.hpp) and quotes at most
// 4096 characters of its text; at most 256 mentions, each a person's address on the phone-number
// or "lid" server, kept once each without device. With
// a context the message is extendedTextMessage, else conversation. withLinkPreview: URL 1..2048
// bytes, title at most 1200, description at most 2000, thumbnail at most 30720 bytes and a JPEG;
// the text must hold the URL, or the URL without its "https://" or "http://" (then that is the
// matched text). Every refusal is errBadRequest.
#pragma once

#include "services/wa/api.hpp"
#include "tandri/types/jid.hpp"

namespace WAWebProtobufsE2E {
class Message;
}

namespace pv::wa {

inline constexpr size_t maxSendMentions = 256;
inline constexpr size_t maxQuotedChars = 4096;

pv::Status textMessage(const tandri::JID& to, const tandri::JID& self, const std::string& text,
                       const std::optional<Ref>& reply, const std::vector<std::string>& mentions, bool mentionAll,
                       WAWebProtobufsE2E::Message& out);
pv::Status withLinkPreview(WAWebProtobufsE2E::Message& msg, const std::string& text,
                           const std::optional<LinkPreview>& preview);

}  // namespace pv::wa
