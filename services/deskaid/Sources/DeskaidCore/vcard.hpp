// A reader of vCard text (versions 2.1, 3.0 and 4.0) for the address book.
//
// Handles line folding (CRLF or LF followed by a space or tab), property groups ("item1.TEL"),
// parameters with quoted values, the text escapes \n \, \; \\, quoted-printable values with soft
// line breaks, and inline photos as base64 (ENCODING=b / BASE64) or "data:" URIs. Photos that are
// only referenced by a URL are left out. Cards without END at the end of the text still count;
// lines outside BEGIN:VCARD ... END:VCARD and lines without a ":" are skipped.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/contacts.hpp"

#include <functional>
#include <iosfwd>
#include <string>

namespace deskaid {

// Calls `each` for every card of `in`, one at a time (only one card is held). `fallbackId` + "#"
// + the card's index in the text names cards that carry no UID. False when reading failed.
bool readVCards(std::istream& in, const std::string& fallbackId, bool photos,
                const std::function<void(const RawContact&)>& each);

}  // namespace deskaid
