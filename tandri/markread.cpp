// Read marks: one "receipt" for all ids of one chat and sender, sent without waiting for an
// answer. <receipt id=first type=read|read-self|given to=chat t=seconds [participant]>
// [<list><item id=.../>...</list>]</receipt>; "read-self" replaces "read" when the account hides
// its read receipts (newsletters excepted); "participant" names the sender outside one-to-one
// chats.
#include "tandri/client.hpp"

namespace tandri {

pv::Status Client::MarkRead(const Context& ctx, const std::vector<std::string>& ids, TimePoint timestamp,
                            const JID& chat, const JID& sender, std::optional<ReceiptType> receiptType) {
  if (ids.empty()) return pv::fail("no message IDs specified");
  std::string type = receiptType ? std::string(receiptType->str()) : std::string(ReceiptTypeRead.str());
  if (type == ReceiptTypeRead.str() && chat.Server != NewsletterServer && sendState.readReceiptsHidden &&
      sendState.readReceiptsHidden())
    type = ReceiptTypeReadSelf.str();
  AttrMap attrs{{"id", ids[0]},
                {"type", type},
                {"to", chat},
                {"t", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count())}};
  if (!sender.isEmpty() && chat.Server != DefaultUserServer && chat.Server != HiddenUserServer &&
      chat.Server != MessengerServer)
    attrs.set("participant", sender.ToNonAD());
  NodeContent content;
  if (ids.size() > 1) {
    NodeList items;
    for (size_t i = 1; i < ids.size(); i++) items.push_back(Node{"item", AttrMap{{"id", ids[i]}}, std::monostate{}});
    content = NodeList{Node{"list", std::nullopt, std::move(items)}};
  }
  return sendNode(ctx, Node{"receipt", std::move(attrs), std::move(content)});
}

}  // namespace tandri
