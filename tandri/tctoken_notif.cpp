// The receiving half of trusted-contact privacy tokens, and the client's wiring of both halves:
// a token that a contact issued to this account arrives in a "privacy_token" notification and is
// stored under the contact's storage address (what the sending road attaches as "tctoken"); after
// a contact's identity changed, the own token is issued to them again when one was issued before;
// and the login starts the prune of expired stored tokens.
//
// <notification type="privacy_token" from=contact [sender_lid=contact's LID] t>
//   <tokens>
//     <token type="trusted_contact" t=issue time (Unix seconds)>token bytes</token> ...
//   </tokens>
// </notification>
//
// Every token is stored with its own store call; a child that is not a trusted-contact token with
// bytes is skipped with a warning, and one without a readable "t" is still stored (at the epoch).
// No event is dispatched.
#include "tandri/binary/attrs.hpp"
#include "tandri/tctoken.hpp"

namespace tandri {

namespace {

int64_t unixSeconds(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

void handlePrivacyTokenNotification(Client& cli, const Context& ctx, const Node& node) {
  if (!cli.Store || !cli.Store->ID) {
    cli.Log->Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  auto [tokens, found] = node.GetOptionalChildByTag({"tokens"});
  if (!found) {
    cli.Log->Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node.AttrGetter();
  JID sender = ag.jid("from").ToNonAD();
  std::optional<JID> senderLID = ag.OptionalJID("sender_lid");
  if (!ag.ok()) {
    cli.Log->Warnf("privacy_token notification didn't have a sender (%v)", ag.error());
    return;
  }
  JID owner = senderLID ? senderLID->ToNonAD() : resolveTCTokenStorageLID(cli, ctx, sender);
  for (const Node& child : tokens->GetChildren()) {
    if (child.Tag != "token") {
      cli.Log->Warnf("privacy_token notification contained unexpected <%s> tag", child.Tag);
      continue;
    }
    auto cag = child.AttrGetter();
    std::string type = cag.OptionalString("type");
    if (type != "trusted_contact") {
      cli.Log->Warnf("privacy_token notification contained unexpected token type %s", type);
      continue;
    }
    const auto* token = std::get_if<Blob>(&child.Content);
    if (!token) {
      cli.Log->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    TimePoint ts = cag.UnixTime("t");
    if (!cag.ok()) cli.Log->Warnf("privacy_token notification is missing some fields: %v", cag.error());
    if (!cli.Store->PrivacyTokens) continue;
    store::PrivacyToken rec{owner, token->toBytes(), ts, {}};
    if (auto st = cli.Store->PrivacyTokens->PutPrivacyTokens(ctx, {rec}); !st) {
      cli.Log->Errorf("Failed to save privacy token from %s: %v", owner, st.error());
    } else {
      cli.Log->Debugf("Received privacy token from %s (ts: %d)", owner, unixSeconds(ts));
    }
  }
}

// Runs in a task of its own (the identity-change handling starts it). The issue time offered is
// the stored record's, so a token issued before a restart is renewed too; with none remembered
// or stored (or only an expired one) nothing is issued: the next direct message issues one.
void renewAfterIdentityChange(Client& cli, const Context& ctx, const JID& sender) {
  JID storage = resolveTCTokenStorageLID(cli, ctx, sender);
  TimePoint stored{};
  if (cli.Store->PrivacyTokens) {
    auto rec = cli.Store->PrivacyTokens->GetPrivacyToken(ctx, storage);
    if (!rec) {
      cli.Log->Debugf("Failed to load tctoken for identity change re-issue %s: %v", storage, rec.error());
    } else if (*rec) {
      stored = (*rec)->SenderTimestamp;
    }
  }
  if (!validateAndSetTCTokenSenderTS(cli, storage, stored)) return;
  TimePoint issued = getTCTokenSenderTS(cli, storage);
  if (issued == TimePoint{}) return;
  cli.Log->Debugf("Identity changed for %s, re-issuing tctoken", sender);
  issuePrivacyTokenAndSave(cli.shared_from_this(), storage, issued);
}

}  // namespace

void installPrivacyTokens(Client& cli) {
  cli.SetNotificationHandler("privacy_token", [&cli](const Context& ctx, const NodeRef& node) {
    handlePrivacyTokenNotification(cli, ctx, *node);
    return false;
  });
  cli.Seams.renewPrivacyTokenAfterIdentityChange = [&cli](const Context& ctx, const JID& sender) {
    renewAfterIdentityChange(cli, ctx, sender);
  };
  cli.Hooks.deleteExpiredPrivacyTokens = [&cli] { deleteExpiredPrivacyTokens(cli); };
}

}  // namespace tandri
