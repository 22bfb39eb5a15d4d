// A reader of vCard text (versions 2.1, 3.0 and 4.0) for the address book.
//
// Handles line folding (CRLF or LF followed by a space or tab), property groups ("item1.TEL"),
// parameters with quoted values, the text escapes \n \, \; \\, quoted-printable values with soft
// line breaks, and inline photos as base64 (ENCODING=b / BASE64) or "data:" URIs. Photos that are
// only referenced by a URL are left out. Cards without END at the end of the text still count;
// lines outside BEGIN:VCARD ... END:VCARD and lines without a ":" are skipped.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/contacts.hpp"

#include <string_view>
#include <vector>

namespace deskaid {

// `fallbackId` + "#" + the card's index names cards that carry no UID.
std::vector<RawContact> parseVCards(std::string_view text, const std::string& fallbackId, bool photos);

}  // namespace deskaid
