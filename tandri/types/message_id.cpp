/*
 * Checks a message id's bytes and length, and turns the fault found into fixed text.
 */
#include "tandri/types/message_id.hpp"

#include <algorithm>

namespace tandri {

MessageIDFault checkMessageID(std::string_view id) {
  if (id.empty()) return MessageIDFault::Empty;
  // Bytes from 0x80 up fail whether char is signed or not.
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; }))
    return MessageIDFault::NotPrintable;
  if (id.size() > MaxMessageIDLength) return MessageIDFault::TooLong;
  return MessageIDFault::None;
}

std::string_view describe(MessageIDFault fault) {
  switch (fault) {
    case MessageIDFault::None:
      return "";
    case MessageIDFault::Empty:
      return "empty";
    case MessageIDFault::NotPrintable:
      return "has a byte that is not printable ASCII";
    case MessageIDFault::TooLong:
      // The number repeats MaxMessageIDLength by hand, so the two must change together.
      return "over 128 bytes";
  }
  return "";
}

}  // namespace tandri
