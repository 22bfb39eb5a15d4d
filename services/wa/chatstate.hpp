// The parent's app-state changes: a chat's archive, mute and read mark ("POST /v1/chatstate") and
// a message deleted on the own devices only ("POST /v1/delete-for-me"), as the patches that the
// protocol client's SendAppState uploads (one resend after a conflict).
//
// Patches of a chat state go out in the order archive ("regular_low", with the unpin an archive
// implies), mute ("regular_high"), read ("regular_low"); the first failure stops the rest, and the
// patches sent before it stay in effect. A deletion is one "regular_high" patch:
//   index ["deleteMessageForMe", chat, id, fromMe "1"/"0", participant], version 3,
//   deleteMessageForMeAction {deleteMedia: false, messageTimestamp: sentAt / 1000 when sentAt > 0}
// where the participant is the sender without device for another member's message in a group,
// "0" otherwise.
#pragma once

#include "services/wa/api.hpp"
#include "tandri/appstate/patch_info.hpp"
#include "tandri/types/jid.hpp"

#include <vector>

namespace pv::wa {

// `now` replaces a missing last-message time.
std::vector<tandri::appstate::PatchInfo> chatStatePatches(const tandri::JID& chat, const ChatState& st,
                                                          tandri::TimePoint now);
tandri::appstate::PatchInfo deleteForMePatch(const tandri::JID& chat, const Ref& target, int64_t sentAt);

}  // namespace pv::wa
