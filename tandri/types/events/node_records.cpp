/*
 * Builds shared records from received nodes by combining protobuf bytes in the node content with
 * values from its attributes. The two functions treat bad bytes differently: a verified name is
 * worthless without its certificate, so a decode failure is returned, while a channel post
 * survives with a null Message and a log line. Attribute getters are not checked for errors in
 * either one.
 */
#include "tandri/types/events/node_records.hpp"

#include "tandri/binary/attrs.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "tandri/proto/runtime.hpp"

namespace tandri {

pv::Result<std::shared_ptr<const VerifiedName>> parseVerifiedName(const Node& node) {
  const auto* bytes = std::get_if<Blob>(&node.Content);
  if (!bytes) return std::shared_ptr<const VerifiedName>();
  auto cert = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate>();
  if (auto st = proto::decode(pv::ByteView(bytes->data(), bytes->size()), *cert); !st)
    return pv::fail(pv::errorf("failed to decode verified name certificate: %w", st.error()));
  auto details = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate_Details>();
  // The certificate carries its details as serialized bytes, so a second decode is needed. The
  // record is created only once both have succeeded.
  if (auto st = proto::decode(cert->details(), *details); !st)
    return pv::fail(pv::errorf("failed to decode verified name certificate details: %w", st.error()));
  auto vn = std::make_shared<VerifiedName>();
  vn->Certificate = std::move(cert);
  vn->Details = std::move(details);
  auto ag = node.AttrGetter();
  vn->VerifiedLevel = ag.OptionalString("verified_level");
  vn->Version = ag.OptionalInt("v");
  vn->HostStorage = ag.OptionalInt("host_storage");
  vn->ActualActors = ag.OptionalInt("actual_actors");
  vn->PrivacyModeTS = ag.OptionalUnixTime("privacy_mode_ts");
  return std::shared_ptr<const VerifiedName>(std::move(vn));
}

std::vector<std::shared_ptr<const NewsletterMessage>> parseNewsletterMessages(const Node& liveUpdates, Logger& log) {
  std::vector<std::shared_ptr<const NewsletterMessage>> out;
  for (const Node* child : liveUpdates.GetChildrenByTag("message")) {
    auto msg = std::make_shared<NewsletterMessage>();
    auto ag = child->AttrGetter();
    msg->MessageServerID = ag.OptionalInt("server_id");
    msg->MessageID = ag.OptionalString("id");
    msg->Type = ag.OptionalString("type");
    msg->Timestamp = ag.OptionalUnixTime("t");
    // Children may come in any order, since each is matched by tag; unknown tags are skipped and a
    // repeated counter overwrites the earlier one.
    for (const Node& sub : child->GetChildren()) {
      if (sub.Tag == "plaintext") {
        if (const auto* b = std::get_if<Blob>(&sub.Content)) {
          auto content = std::make_shared<WAWebProtobufsE2E::Message>();
          if (auto st = proto::decode(pv::ByteView(b->data(), b->size()), *content); st) {
            msg->Message = std::move(content);
          } else {
            log.Warnf("Failed to unmarshal newsletter message: %v", st.error());
          }
        }
      } else if (sub.Tag == "reactions") {
        // The map is created even when the element has no children, which keeps "no reactions"
        // (empty map) apart from "not reported" (no map). A second element starts over with a
        // fresh map.
        auto& counts = msg->ReactionCounts.emplace();
        for (const Node& r : sub.GetChildren()) {
          auto rag = r.AttrGetter();
          // Child tags are not checked, and a repeated code keeps its last count.
          counts[rag.OptionalString("code")] = rag.OptionalInt("count");
        }
      } else if (sub.Tag == "views_count") {
        msg->ViewsCount = sub.AttrGetter().OptionalInt("count");
      } else if (sub.Tag == "forwards_count") {
        msg->ForwardsCount = sub.AttrGetter().OptionalInt("count");
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace tandri
