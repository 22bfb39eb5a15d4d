// Decoders of the channel and account-notice events that arrive as the JSON text of the "update"
// child of a "mex" notification. `mex` comes from the notification itself and is never read from
// the JSON. Which operation name selects which record is the receiving layer's business.
#pragma once

#include "tandri/types/events/events.hpp"

#include <memory>
#include <string_view>

namespace tandri::events {

[[nodiscard]] pv::Result<std::shared_ptr<NewsletterJoin>> parseNewsletterJoin(std::string_view json, MexNotificationData mex);
[[nodiscard]] pv::Result<std::shared_ptr<NewsletterLeave>> parseNewsletterLeave(std::string_view json, MexNotificationData mex);
[[nodiscard]] pv::Result<std::shared_ptr<NewsletterMuteChange>> parseNewsletterMuteChange(std::string_view json,
                                                                                          MexNotificationData mex);
[[nodiscard]] pv::Result<std::shared_ptr<NewsletterMilestone>> parseNewsletterMilestone(std::string_view json,
                                                                                        MexNotificationData mex);
[[nodiscard]] pv::Result<std::shared_ptr<NotifyAccountReachoutTimelock>> parseNotifyAccountReachoutTimelock(
    std::string_view json, MexNotificationData mex);

}  // namespace tandri::events
