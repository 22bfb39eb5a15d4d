/*
 * Picks the stanza attributes for a message from which member of its payload is set, reading
 * almost nothing of the content itself. The overload for the variant handles the Armadillo case
 * and passes a consumer application on to the other overload, which separates content from
 * application data such as revokes. Content then goes through one switch. Whatever is not
 * recognised falls back to plain "text", so a new content kind that needs other attributes must
 * get its own case.
 */
#include "tandri/proto/application_sub.hpp"

namespace tandri::proto {

namespace {

using CA = WAConsumerApplication::ConsumerApplication;

// The braces fill messageAttrs by position: type, media type, edit, decrypt-fail, poll type. All
// are strings, so reordering the struct would shift values without a compile error.
messageAttrs media(const char* type) { return {"media", type, "", "", ""}; }
messageAttrs text() { return {"text", "", "", "", ""}; }

messageAttrs contentAttrs(const CA::Content& c) {
  switch (c.content_case()) {
    case CA::Content::kImageMessage:
      return media("image");
    case CA::Content::kVideoMessage:
      return media("video");
    case CA::Content::kAudioMessage:
      return media(c.audiomessage().ptt() ? "ptt" : "audio");
    case CA::Content::kDocumentMessage:
      return media("document");
    case CA::Content::kStickerMessage:
      return media("sticker");
    case CA::Content::kLocationMessage:
    case CA::Content::kLiveLocationMessage:
      return media("location");
    case CA::Content::kContactMessage:
      return media("vcard");
    case CA::Content::kContactsArrayMessage:
      return media("contact_array");
    case CA::Content::kViewOnceMessage:
      // A view-once wrapper takes the media type of what it wraps; an empty or other one is sent
      // as text.
      switch (c.viewoncemessage().viewOnceContent_case()) {
        case CA::ViewOnceMessage::kImageMessage:
          return media("image");
        case CA::ViewOnceMessage::kVideoMessage:
          return media("video");
        default:
          return text();
      }
    case CA::Content::kReactionMessage:
      return {"reaction", "", "", "hide", ""};
    case CA::Content::kPollCreationMessage:
      return {"poll", "", "", "", "creation"};
    case CA::Content::kPollUpdateMessage:
      return {"poll", "", "", "hide", "vote"};
    case CA::Content::kEditMessage:
      return {"text", "", "1", "hide", ""};
    default:  // messageText, extendedTextMessage, statusTextMessage, groupInviteMessage, none
      return text();
  }
}

}  // namespace

messageAttrs attrsOf(const CA& app) {
  const CA::Payload& p = app.payload();
  switch (p.payload_case()) {
    case CA::Payload::kContent:
      return contentAttrs(p.content());
    case CA::Payload::kApplicationData:
      if (p.applicationdata().has_revoke()) {
        // "7": the sender withdrew its own message; "8": anything else (key or flag absent too).
        bool fromMe = p.applicationdata().revoke().key().fromme();
        // A revoke by the sender gives type "text", edit "7" and decrypt-fail "hide".
        return {"text", "", fromMe ? "7" : "8", "hide", ""};
      }
      return text();
    default:
      return text();
  }
}

messageAttrs attrsOf(const MessageApplicationSub& sub) {
  if (const auto* app = std::get_if<CA>(&sub)) return attrsOf(*app);
  if (std::holds_alternative<WAArmadilloApplication::Armadillo>(sub)) return media("document");
  return text();
}

}  // namespace tandri::proto
