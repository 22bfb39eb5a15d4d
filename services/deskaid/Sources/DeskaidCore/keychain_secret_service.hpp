// Keychain over the freedesktop Secret Service (gnome-keyring, KWallet…) through libsecret.
//
// Items live in the default collection (normally the "login" keyring) under the schema
// "app.tolvex.postvine.Password" with the string attributes "service" and "account"; the secret is
// stored as "application/octet-stream", so any bytes (NULs, invalid UTF-8, a trailing LF) round
// trip unchanged. A locked collection is unlocked through the Secret Service's own prompt.
//
// Every call first searches for the matching items, locked ones included (the Secret Service
// shows a locked item's attributes, not its secret), asking to unlock them. A matching item that
// stays locked (the prompt was dismissed, or no prompter could start) fails the call with
// interactionNotAllowed and leaves every item as it was: libsecret's own lookup and clear answer
// "nothing, no error" then, which would read as "no such item" and let a delete report success.
// Result codes: other libsecret errors become notAvailable.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/keychain.hpp"

namespace deskaid {

class SecretServiceKeychain final : public Keychain {
 public:
  int32_t copy(const KeychainItem& item, std::optional<pv::SecureBytes>& data) override;
  int32_t add(const KeychainItem& item, pv::ByteView secret) override;
  int32_t update(const KeychainItem& item, pv::ByteView secret) override;
  int32_t remove(const KeychainItem& item) override;
};

}  // namespace deskaid
