// Edits, revokes, reactions and read marks of messages that already exist.
//
// Windows count from the parent's send time (Unix ms): an edit up to 900 s + 60 s of grace, a
// revoke up to 172800 s + 60 s; a missing time (0 or less) or one in the future is always
// inside. Edit and Revoke test the window before they parse the chat, so a late edit of an
// unparsable chat answers window_expired. A reaction to another person's message must name its
// sender, also in a one-to-one chat; the empty emoji withdraws an earlier reaction.
#pragma once

#include "services/wa/api.hpp"
#include "tandri/types/jid.hpp"

namespace pv::wa {

inline constexpr std::chrono::seconds editWindow{900};
inline constexpr std::chrono::seconds revokeWindow{172800};
inline constexpr std::chrono::seconds windowGrace{60};

bool withinWindow(int64_t sentAtMs, tandri::Duration window, TimePoint now);
// The empty address for an own message, else the sender as a person's address (address.hpp);
// errBadRequest without one.
pv::Result<tandri::JID> reactionSender(const Ref& target);

}  // namespace pv::wa
