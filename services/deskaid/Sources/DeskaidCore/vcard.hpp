// A reader of vCard text (versions 2.1, 3.0 and 4.0) for the address book.
//
// Handles a leading UTF-8 byte-order mark, line folding (CRLF or LF followed by a space or tab),
// property groups ("item1.TEL"), parameters with quoted values, the text escapes \n \, \; \\,
// quoted-printable values with soft line breaks, the CHARSET parameter (vCard 2.1 exporters write
// ISO-8859-1 or Windows-1252), phone numbers as "tel:" URIs, and inline photos as base64
// (ENCODING=b / BASE64) or "data:" URIs. Photos that are only referenced by a URL are left out.
// Cards without END at the end of the text still count; lines outside BEGIN:VCARD ... END:VCARD
// and lines without a ":" are skipped.
//
// A soft line break ("=" ending a quoted-printable line) followed by a line that starts with a
// space or tab is a fold as well: the "=" and that one white-space character are removed.
//
// Limits, so that no file can make the reader hold more than about one card: a content line
// (after unfolding) of more than kMaxVCardLine bytes is dropped whole, and a property that would
// take the values a card keeps past kMaxVCardBytes is dropped.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/contacts.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace deskaid {

inline constexpr size_t kMaxVCardLine = 8u << 20;
inline constexpr size_t kMaxVCardBytes = 16u << 20;

// Where a card was read.
struct VCardPlace {
  uint64_t offset = 0;  // of its BEGIN line from the start of the text
  bool hasUid = false;  // its id is its UID (else the fallback id)
};

// Calls `each` for every card of `in` from byte `offset` on (which must be where `in` stands),
// one at a time (only one card is held), until `each` returns false. `fallbackId` + "#" + the
// card's index in the text names cards that carry no UID (the index counts from the card at
// `offset`). False when reading failed.
bool readVCards(std::istream& in, const std::string& fallbackId, bool photos,
                const std::function<bool(RawContact& card, const VCardPlace& place)>& each, uint64_t offset = 0);

}  // namespace deskaid
