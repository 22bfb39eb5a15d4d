/*
 * Peels the wrappers off a raw message to reach the content and records on the Message what was
 * removed. The device-sent wrapper goes first, then the table of steps is walked once, each match
 * moving Msg one level inward and setting flags. Msg is a view into RawMessage, not a copy, so
 * both share one tree and changes to either show in the other.
 */
#include "tandri/types/events/events.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tandri::events {
namespace {

using E2E = WAWebProtobufsE2E::Message;
using Wrapper = WAWebProtobufsE2E::FutureProofMessage;

// One wrapper kind: how to test for it, how to read it, and the flags it sets. Rows with fewer
// than three flags leave the remaining slots null.
struct Step {
  bool (E2E::*has)() const;
  const Wrapper& (E2E::*get)() const;
  bool Message::*flags[3];
};

// The order of this table is the rule: a wrapper below a later one, or a second one, stays.
const Step steps[] = {
    {&E2E::has_botinvokemessage, &E2E::botinvokemessage, {&Message::IsBotInvoke}},
    {&E2E::has_ephemeralmessage, &E2E::ephemeralmessage, {&Message::IsEphemeral}},
    {&E2E::has_viewoncemessage, &E2E::viewoncemessage, {&Message::IsViewOnce}},
    {&E2E::has_viewoncemessagev2, &E2E::viewoncemessagev2, {&Message::IsViewOnce, &Message::IsViewOnceV2}},
    {&E2E::has_viewoncemessagev2extension, &E2E::viewoncemessagev2extension,
     {&Message::IsViewOnce, &Message::IsViewOnceV2, &Message::IsViewOnceV2Extension}},
    {&E2E::has_spoilermessage, &E2E::spoilermessage, {&Message::IsSpoiler}},
    {&E2E::has_botforwardedmessage, &E2E::botforwardedmessage, {&Message::IsBotForwarded}},
    {&E2E::has_groupmentionedmessage, &E2E::groupmentionedmessage, {&Message::IsGroupMentioned}},
    {&E2E::has_audiostickermessage, &E2E::audiostickermessage, {&Message::IsAudioSticker}},
    {&E2E::has_lottiestickermessage, &E2E::lottiestickermessage, {&Message::IsLottieSticker}},
    {&E2E::has_documentwithcaptionmessage, &E2E::documentwithcaptionmessage, {&Message::IsDocumentWithCaption}},
    {&E2E::has_editedmessage, &E2E::editedmessage, {&Message::IsEdit}},
};

}  // namespace

Message& Message::unwrapRaw() {
  Msg = RawMessage;
  if (!RawMessage) return *this;
  // Inner records stay owned by RawMessage; Msg shares its ownership.
  auto inner = [this](const E2E& m) { return std::shared_ptr<E2E>(RawMessage, const_cast<E2E*>(&m)); };
  // Handled before the table because the other wrappers may sit inside the device-sent message.
  if (RawMessage->has_devicesentmessage() && RawMessage->devicesentmessage().has_message()) {
    const auto& dsm = RawMessage->devicesentmessage();
    auto meta = std::make_shared<DeviceSentMeta>();
    meta->DestinationJID = dsm.destinationjid();
    meta->Phash = dsm.phash();
    Info.DeviceSentMeta = std::move(meta);
    Msg = inner(dsm.message());
  }
  for (const Step& s : steps) {
    if (!((*Msg).*s.has)()) continue;
    const Wrapper& w = ((*Msg).*s.get)();
    // An empty wrapper is left in place and sets no flag; peeling it would lose the message.
    if (!w.has_message()) continue;
    // w refers into the tree that RawMessage keeps alive, so replacing Msg is fine here.
    Msg = inner(w.message());
    for (bool Message::*flag : s.flags)
      if (flag) this->*flag = true;
  }
  // Copies the outer context info inward so that it is not lost with the wrapper. This writes into
  // the tree of RawMessage.
  if (Msg != RawMessage && !Msg->has_messagecontextinfo() && RawMessage->has_messagecontextinfo())
    *Msg->mutable_messagecontextinfo() = RawMessage->messagecontextinfo();
  return *this;
}

// Returns just the innermost message; flags and device-sent details are dropped. The result still
// keeps the whole raw tree alive.
std::shared_ptr<E2E> UnwrapMessage(std::shared_ptr<E2E> msg) {
  Message evt;
  evt.RawMessage = std::move(msg);
  return evt.unwrapRaw().Msg;
}

}  // namespace tandri::events
