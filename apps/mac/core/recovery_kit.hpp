// Saving the account's recovery kit. The kit is a secret the bridge agent makes and keeps; the
// app holds it only for the length of one save: `savePDF` asks where to put it (before the agent
// is asked for anything), fetches it with "recovery.kit", has the document writer draw it, then
// tells the agent with "recovery.saved" and wipes its copy. `saveToPasswords` fetches it and hands
// it to the user's password store, which may ask the user to unlock it; a dismissed prompt is a
// cancelled save. A notice that does not reach the agent stays owed under the user default
// "recovery.confirmPending" (true while owed, removed once delivered); the setup state sends it
// later.
//
// Every way out of a save wipes the kit bytes held here and the copy in the agent's reply. One
// save at a time: a second request while one waits for the save panel is refused with "busy" so
// that neither is left without an answer. Main actor only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "apps/mac/core/control_socket.hpp"
#include "apps/mac/core/native_bridge.hpp"
#include "apps/mac/core/user_defaults.hpp"
#include "common/bytes.hpp"

namespace postvine {

// Where the kit goes: the platform's save panel, offering `suggestedName`, PDF only. None when the
// user cancelled.
class KitSavePanel {
 public:
  virtual ~KitSavePanel() = default;
  virtual Task<std::optional<std::filesystem::path>> choose(std::string suggestedName) = 0;
};

// Draws the one-page kit document into `file`, replacing what is there. False when the file
// cannot be created or written; the kit bytes stay the caller's to wipe.
class KitDocumentWriter {
 public:
  virtual ~KitDocumentWriter() = default;
  virtual bool writePDF(pv::ByteView kit, const std::filesystem::path& file) = 0;
};

// The user's password store: keeps the kit as one secret item of the app's own, replacing the one
// kept before. The kit bytes stay the caller's to wipe.
class KitPasswordStore {
 public:
  enum class Outcome { stored, dismissed };
  virtual ~KitPasswordStore() = default;
  // `stored` once the item holds the kit; `dismissed` when the user dismissed the store's unlock
  // prompt and nothing was stored. A failure is a SetupError for the page.
  virtual Task<pv::Result<Outcome>> store(pv::ByteView kit) = 0;
};

class RecoveryKit {
 public:
  static constexpr const char* suggestedFileName = "Postvine Recovery Kit.pdf";
  static constexpr const char* confirmPendingKey = "recovery.confirmPending";

  struct Ports {
    ControlSocket* socket = nullptr;
    UserDefaults* defaults = nullptr;
    KitSavePanel* panel = nullptr;
    KitDocumentWriter* writer = nullptr;
    KitPasswordStore* passwords = nullptr;  // none: the "passwords" branch is not offered
  };
  explicit RecoveryKit(Ports ports) : ports_(ports) {}

  // {"saved": false} when cancelled, {"saved": true, "to": "pdf"} once written; errors
  // "kit_unavailable", "pdf_failed", "busy", or the control socket's failure unchanged.
  Task<ActionResult> savePDF();
  // {"saved": false} when the store's unlock prompt was dismissed, {"saved": true, "to":
  // "passwords"} once stored; errors "kit_unavailable", "busy", the store's, or the control
  // socket's failure unchanged.
  Task<ActionResult> saveToPasswords();
  bool savesToPasswords() const { return ports_.passwords != nullptr; }

 private:
  // One save at a time; the kit is wiped however `body` ends.
  Task<ActionResult> once(Task<ActionResult> (RecoveryKit::*body)());
  Task<ActionResult> saveOnce();
  Task<ActionResult> storeOnce();
  Task<pv::Status> fetchKit();
  Task<Dict> markSaved(std::string to);

  Ports ports_;
  pv::SecureBytes kit_;
  bool busy_ = false;
};

}  // namespace postvine

namespace postvine {

// `when` as a long date without time in `locale` (an ICU locale id; empty: the user's), e.g.
// "December 19, 2026" for "en_US". Empty when the locale has no such format.
std::string longDate(std::chrono::system_clock::time_point when, const std::string& locale = "");

}  // namespace postvine
