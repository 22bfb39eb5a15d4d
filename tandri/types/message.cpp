/*
 * Renders a message's source and its receipt type as short descriptive text.
 */
#include "tandri/types/message.hpp"

#include "common/format.hpp"

namespace tandri {

std::string MessageSource::SourceString() const {
  if (Sender == Chat) return Chat.toString();
  return pv::format("%s in %s", Sender.toString(), Chat.toString());
}

std::string GoString(const ReceiptType& t) {
  if (t == ReceiptTypeDelivered) return "types.ReceiptTypeDelivered";
  if (t == ReceiptTypeRead) return "types.ReceiptTypeRead";
  if (t == ReceiptTypeReadSelf) return "types.ReceiptTypeReadSelf";
  if (t == ReceiptTypePlayed) return "types.ReceiptTypePlayed";
  // Other named constants end here too: ReceiptTypeRetry gives types.ReceiptType("retry").
  return "types.ReceiptType(" + pv::quote(t.value) + ")";
}

}  // namespace tandri
