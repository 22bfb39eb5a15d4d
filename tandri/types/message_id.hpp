// The one rule for a message id, held in both directions: the client refuses a received stanza
// whose id breaks it, and the service refuses a parent's request that names such an id. So every
// id that reaches the parent is one it can name back (to mark read, react, delete for oneself or
// fetch media), and every table keyed by an id is bounded in bytes per entry.
//
// An id goes far: into the stanzas and protocol messages of an edit, revoke, reaction, read mark
// or history request, into the app-state index of a deletion for oneself or a chat state's last
// message, and into log lines. So it is 1 to 128 bytes of printable ASCII (0x21 to 0x7E: no
// control character, space or NUL, nothing that ends or splits a line or an index). The ids that
// devices make are short runs of hex digits and capitals, well inside the rule.
#pragma once

#include <cstddef>
#include <string_view>

namespace tandri {

inline constexpr size_t MaxMessageIDLength = 128;

enum class MessageIDFault {
  None,
  Empty,
  NotPrintable,  // a byte outside 0x21 to 0x7E
  TooLong,       // over MaxMessageIDLength bytes
};

// The first fault of `id` in the order above; None when the rule holds.
MessageIDFault checkMessageID(std::string_view id);
// What is wrong, without the id's bytes: "empty", "has a byte that is not printable ASCII",
// "over 128 bytes"; "" for None.
std::string_view describe(MessageIDFault fault);

}  // namespace tandri
