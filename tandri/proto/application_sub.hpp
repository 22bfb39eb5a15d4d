// The records that opening a message application's sub-protocol can yield, and the stanza
// attributes that a resent Messenger-side message takes from them.
//
// MessageApplicationSub holds one of: a consumer, Armadillo or multi-device application (opened at
// version 1), an Instagram add, delete or supplement payload (the member of a TransportPayload), or
// the raw sub-protocol of a business, payment or VoIP application, which is never opened.
#pragma once

#include "tandri/proto/instamadilloAddMessage/InstamadilloAddMessage.pb.h"
#include "tandri/proto/instamadilloDeleteMessage/InstamadilloDeleteMessage.pb.h"
#include "tandri/proto/instamadilloSupplementMessage/InstamadilloSupplementMessage.pb.h"
#include "tandri/proto/waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "tandri/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "tandri/proto/waMultiDevice/WAMultiDevice.pb.h"

#include <string>
#include <variant>

namespace tandri::proto {

// Raw holders of the sub-protocols that are carried unopened: the received payload and version.
struct Unsupported_BusinessApplication {
  WACommon::SubProtocol subProtocol;
};
struct Unsupported_PaymentApplication {
  WACommon::SubProtocol subProtocol;
};
struct Unsupported_Voip {
  WACommon::SubProtocol subProtocol;
};

using MessageApplicationSub =
    std::variant<WAConsumerApplication::ConsumerApplication, WAArmadilloApplication::Armadillo,
                 WAMultiDevice::MultiDevice, InstamadilloAddMessage::AddMessagePayload,
                 InstamadilloDeleteMessage::DeleteMessagePayload, InstamadilloSupplementMessage::SupplementMessagePayload,
                 Unsupported_BusinessApplication, Unsupported_PaymentApplication, Unsupported_Voip>;

// Attributes of a resent stanza: Type is its "type" attribute, MediaType (when not empty) the
// "mediatype" of its encrypted element; Edit, DecryptFail and PollType are the edit, decrypt-fail
// and poll-type attributes. Empty texts are unset.
struct messageAttrs {
  std::string Type;
  std::string MediaType;
  std::string Edit;
  std::string DecryptFail;
  std::string PollType;

  bool operator==(const messageAttrs&) const = default;
};

// Reads only the payload choice, the content choice, PTT of an audio message, the view-once choice
// and fromMe of a revoked key.
messageAttrs attrsOf(const WAConsumerApplication::ConsumerApplication& app);
// An Armadillo application is "media" of media type "document", whatever it holds; a multi-device
// application and every other member is "text".
messageAttrs attrsOf(const MessageApplicationSub& sub);

}  // namespace tandri::proto
