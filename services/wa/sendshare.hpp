// Shares of a contact card or a location: the checks of a share and the message it becomes.
//
// Exactly one of contact and location. A contact's name, trimmed, is 1 to 800 bytes (200
// characters at four bytes each); its vCard at most 8000 bytes, beginning (after white space,
// in any letter case) with "BEGIN:VCARD" and holding "END:VCARD", and is sent unchanged. A
// location has a latitude within -90..90 and a longitude within -180..180 (bounds included, NaN
// refused) and a name of at most 800 bytes. Anything else is errBadRequest.
#pragma once

#include "services/wa/api.hpp"

namespace WAWebProtobufsE2E {
class Message;
}

namespace pv::wa {

inline constexpr size_t maxShareName = 200;
inline constexpr size_t maxVCard = 8000;

// The message of a share: contactMessage {displayName (trimmed), vcard} or locationMessage
// {degreesLatitude, degreesLongitude, name (trimmed, when not empty), accuracyInMeters (when not
// 0)}. The send-share route calls it to check the share before anything else is done.
pv::Status shareMessage(const Share& s, WAWebProtobufsE2E::Message& out);

}  // namespace pv::wa
