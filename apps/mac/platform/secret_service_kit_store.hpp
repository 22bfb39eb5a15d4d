// The recovery kit in the user's password store on Linux: the freedesktop Secret Service (GNOME
// Keyring, KeePassXC…) through libsecret, as the helper tool keeps its keychain items there.
//
// The kit is one item in the default collection (normally the "login" keyring), labelled
// "Postvine recovery kit", under the app's own schema "app.tolvex.postvine.RecoveryKit" with the
// one string attribute "application" (the bundle identifier); its secret is the kit's text
// ("text/plain"). A later save replaces that item, so the store holds the newest kit only.
//
// A locked collection is first unlocked through the Secret Service's own prompt. A prompt that is
// dismissed (or that no prompter could show) leaves it locked and stores nothing: `dismissed`.
// Errors: no Secret Service on the bus ("passwords_unavailable", "No password manager is running
// to keep the kit."); anything else the service refuses ("passwords_failed", "The kit couldn't be
// saved to your passwords.").
//
// The Secret Service is reached on the session bus (DBUS_SESSION_BUS_ADDRESS), as the helper tool
// reaches it. The libsecret calls block (the prompt waits for the user), so each save runs on a
// thread of its own, with a service instance of its own, and the caller resumes on the main actor. The kit travels
// there in a wiped buffer; libsecret keeps its copy in memory it wipes on release.
#pragma once

#include <string>

#include "apps/mac/core/recovery_kit.hpp"

namespace postvine::gtk {

class SecretServiceKitStore : public KitPasswordStore {
 public:
  static constexpr const char* kSchema = "app.tolvex.postvine.RecoveryKit";
  static constexpr const char* kLabel = "Postvine recovery kit";
  struct Settings {
    std::string application = "app.tolvex.postvine";
  };
  explicit SecretServiceKitStore(Settings s) : s_(std::move(s)) {}
  Task<pv::Result<Outcome>> store(pv::ByteView kit) override;

 private:
  Settings s_;
};

}  // namespace postvine::gtk
