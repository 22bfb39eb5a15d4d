/*
 * Derives a token for one recipient by running HMAC over that recipient's LID, keyed with a salt
 * read from the store, and also writes and deletes that salt. Whatever prevents a token gives an
 * empty result instead of an error, so emptiness is the one signal a caller gets.
 */
#include "tandri/cstoken.hpp"

#include "tandri/tctoken.hpp"
#include "tandri/util/hkdfutil.hpp"

namespace tandri {

bool shouldSendCsToken(const JID& jid) { return shouldSendTCTokenInChatAction(jid); }

pv::Bytes generateCsToken(Client& cli, const Context& ctx, const JID& recipient) {
  if (!shouldSendCsToken(recipient) || !cli.Store || !cli.Store->NCTSalt) return {};
  auto salt = cli.Store->NCTSalt->GetNCTSalt(ctx);
  if (!salt) {
    cli.Log->Debugf("Failed to load NCT salt for cstoken: %v", salt.error());
    return {};
  }
  if (salt->empty()) return {};
  JID lid;
  if (recipient.Server == HiddenUserServer) {
    lid = recipient;
  } else {
    JID pn = recipient.ToNonAD();
    if (!cli.Store->LIDs) return {};
    auto found = cli.Store->LIDs->GetLIDForPN(ctx, pn);
    if (!found) {
      cli.Log->Debugf("Failed to resolve LID for cstoken JID %s: %v", pn, found.error());
      return {};
    }
    lid = *found;
  }
  if (lid.isEmpty()) return {};
  // The device part is dropped here as well, so two devices of one user get the same token.
  auto mac = hmacSha256(*salt, pv::view(lid.ToNonAD().toString()));
  return pv::Bytes(mac.begin(), mac.end());
}

// Passing an empty salt does not erase the stored one; clearNCTSalt does that.
pv::Status storeNCTSalt(Client& cli, const Context& ctx, pv::ByteView salt) {
  if (salt.empty()) return {};
  if (auto st = cli.Store->NCTSalt->PutNCTSalt(ctx, salt); !st) return st;
  cli.Log->Debugf("Stored new NCT salt");
  return {};
}

pv::Status clearNCTSalt(Client& cli, const Context& ctx) {
  cli.Log->Debugf("Clearing NCT salt");
  return cli.Store->NCTSalt->DeleteNCTSalt(ctx);
}

}  // namespace tandri
