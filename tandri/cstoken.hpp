// Client-side tokens ("cstoken"): HMAC-SHA256 of the recipient's LID text ("user@lid", no
// device) keyed with the account's NCT salt, attached to a direct message that carries no
// trusted-contact token. The salt comes from the primary device (history sync, app state) and
// is read from the store for every token; there is no copy in memory.
#pragma once

#include "tandri/client.hpp"

namespace tandri {

// Phone-number and LID users other than "0", bots excluded (the trusted-contact rule).
bool shouldSendCsToken(const JID& jid);
// 32 bytes, or empty when no token can be made (no salt, no LID, a store failure: logged).
pv::Bytes generateCsToken(Client& cli, const Context& ctx, const JID& recipient);
// An empty salt is ignored.
pv::Status storeNCTSalt(Client& cli, const Context& ctx, pv::ByteView salt);
pv::Status clearNCTSalt(Client& cli, const Context& ctx);

}  // namespace tandri
