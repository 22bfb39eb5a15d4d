// The once-a-process notice about verified-name certificates that no trusted issuer signed.
//
// The product trusts no issuer key, so every certificate a user query carries decodes but does
// not check out; that is said once at info instead of as a parse warning per user.
#pragma once

namespace tandri {

// True for the first caller in the process, and again for the first one after
// setVerifiedNameTrustForTesting (groups.hpp) changed the trust table.
bool takeUncheckedVerifiedNameNotice();

}  // namespace tandri
