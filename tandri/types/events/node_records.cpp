#include "tandri/types/events/node_records.hpp"

#include "tandri/binary/attrs.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace tandri {

pv::Result<std::shared_ptr<const VerifiedName>> parseVerifiedName(const Node& node) {
  const auto* bytes = std::get_if<Blob>(&node.Content);
  if (!bytes) return std::shared_ptr<const VerifiedName>();
  auto cert = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate>();
  if (!cert->ParseFromArray(bytes->data(), static_cast<int>(bytes->size())))
    return pv::fail("failed to decode verified name certificate");
  auto details = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate_Details>();
  if (!details->ParseFromString(cert->details())) return pv::fail("failed to decode verified name certificate details");
  auto vn = std::make_shared<VerifiedName>();
  vn->Certificate = std::move(cert);
  vn->Details = std::move(details);
  auto ag = node.attrGetter();
  vn->VerifiedLevel = ag.optionalString("verified_level");
  vn->Version = ag.optionalInt("v");
  vn->HostStorage = ag.optionalInt("host_storage");
  vn->ActualActors = ag.optionalInt("actual_actors");
  vn->PrivacyModeTS = ag.optionalUnixTime("privacy_mode_ts");
  return std::shared_ptr<const VerifiedName>(std::move(vn));
}

std::vector<std::shared_ptr<const NewsletterMessage>> parseNewsletterMessages(const Node& liveUpdates, Logger& log) {
  std::vector<std::shared_ptr<const NewsletterMessage>> out;
  for (const Node* child : liveUpdates.getChildrenByTag("message")) {
    auto msg = std::make_shared<NewsletterMessage>();
    auto ag = child->attrGetter();
    msg->MessageServerID = ag.optionalInt("server_id");
    msg->MessageID = ag.optionalString("id");
    msg->Type = ag.optionalString("type");
    msg->Timestamp = ag.optionalUnixTime("t");
    for (const Node& sub : child->getChildren()) {
      if (sub.Tag == "plaintext") {
        if (const auto* b = std::get_if<Blob>(&sub.Content)) {
          auto content = std::make_shared<WAWebProtobufsE2E::Message>();
          if (content->ParseFromArray(b->data(), static_cast<int>(b->size()))) {
            msg->Message = std::move(content);
          } else {
            log.warnf("Failed to unmarshal newsletter message: %v", pv::Error::make("invalid protobuf encoding"));
          }
        }
      } else if (sub.Tag == "reactions") {
        auto& counts = msg->ReactionCounts.emplace();
        for (const Node& r : sub.getChildren()) {
          auto rag = r.attrGetter();
          counts[rag.optionalString("code")] = rag.optionalInt("count");
        }
      } else if (sub.Tag == "views_count") {
        msg->ViewsCount = sub.attrGetter().optionalInt("count");
      } else if (sub.Tag == "forwards_count") {
        msg->ForwardsCount = sub.attrGetter().optionalInt("count");
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace tandri
