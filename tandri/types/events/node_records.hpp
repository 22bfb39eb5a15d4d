// Records built from received nodes that several layers share: a business's verified name and
// the posts of a channel live update.
#pragma once

#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/types/message.hpp"
#include "tandri/types/newsletter.hpp"
#include "tandri/util/log.hpp"

#include <memory>
#include <vector>

namespace tandri {

// From a "verified_name" element: none (and no error) when its content is not bytes; the
// certificate and its details decoded from the bytes (a decode error is returned); then the
// attributes, where missing or malformed ones leave zero values.
[[nodiscard]] pv::Result<std::shared_ptr<const VerifiedName>> parseVerifiedName(const Node& node);

// One post per "message" child of a live-update element, in order. A post whose "plaintext" does
// not decode keeps its counters, has no content, and is logged as a warning on `log`.
std::vector<std::shared_ptr<const NewsletterMessage>> parseNewsletterMessages(const Node& liveUpdates, Logger& log);

}  // namespace tandri
