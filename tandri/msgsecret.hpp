// Keys derived from a message's 32-byte secret, for messages that refer to that message (a bot's
// answer, a reporting token).
//
// generateMsgSecretKey: key = HKDF-SHA256(ikm = the original secret, no salt, info = original
// message id ‖ original sender ‖ modifying sender ‖ label, 32 bytes), the addresses as JID text
// without agent and device. Additional data for AES-GCM only for the labels "", "Poll Vote" and
// "Event Response": original id ‖ 0x00 ‖ modifying sender.
#pragma once

#include "common/bytes.hpp"
#include "tandri/types/jid.hpp"

#include <optional>
#include <string>

namespace tandri {

using MsgSecretType = std::string;
inline const MsgSecretType MsgSecretBotMessage = "";
inline const MsgSecretType MsgSecretReportToken = "Report Token";
inline const MsgSecretType MsgSecretPollVote = "Poll Vote";
inline const MsgSecretType MsgSecretEventResponse = "Event Response";

struct MsgSecretKey {
  pv::SecureBytes key;                  // 32 bytes
  std::optional<pv::Bytes> additionalData;
};

MsgSecretKey generateMsgSecretKey(const MsgSecretType& modificationType, const JID& modificationSender,
                                  const std::string& origMsgID, const JID& origMsgSender, pv::ByteView origMsgSecret);

// HKDF-SHA256(ikm = secret, no salt, info = "Bot Message", 32 bytes).
pv::SecureBytes applyBotMessageHKDF(pv::ByteView messageSecret);

}  // namespace tandri
