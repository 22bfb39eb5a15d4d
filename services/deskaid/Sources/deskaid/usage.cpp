/*
 * Defines the shared usage text as adjacent literals joined at compile time; it already ends in a
 * line feed.
 */
#include "services/deskaid/Sources/deskaid/usage.hpp"

namespace deskaid {

// External linkage comes from the header's extern declaration, without which this const would stay
// local.
const std::string_view kUsageText =
    "usage: deskaid keychain get|set|delete --service <s> --account <a>\n"
    "       deskaid contacts [--no-photos] | status | authorize | token\n"
    "       deskaid pdf-preview [--width <px>]\n"
    "       deskaid video-poster [--width <px>] <path>\n"
    "       deskaid uiauto | perms\n"
    "       deskaid --version\n";

}  // namespace deskaid
