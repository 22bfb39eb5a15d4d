// Internal: record readers over parsed JSON, shared by the record and event decoders.
#pragma once

#include "tandri/types/json_compat.hpp"
#include "tandri/types/newsletter.hpp"
#include "tandri/types/user.hpp"

namespace tandri::jsoncompat {

[[nodiscard]] pv::Status readProfilePicture(const json& j, ProfilePictureInfo& out);
[[nodiscard]] pv::Status readNewsletterMetadata(const json& j, NewsletterMetadata& out);

}  // namespace tandri::jsoncompat
