// Moving an older stand-alone bridge install into the application: its agent is stopped, its
// keychain secrets are moved through the two helper tools (the old install's own one for its
// items, the application's `Postvine Helper` for the backup and new items), its files are parked
// in the move-in folder, the application's own agent is started and must check in; a failed step
// puts everything back. Every step is recorded in the notes file (move_in_state.hpp), so a move-in
// that was interrupted at any moment resumes where it stopped, or rolls back from there.
//
// Contract of the key move: every secret passes old item → backup item → new item, and each
// step is recorded only after it was verified (the value read back byte-equal), so at every
// moment at least one item holds each secret exactly. A different secret is never overwritten or
// deleted. Values read live in wiped buffers on every way out.
//
// Concurrency: `SetupMoveIn` is an actor. Its operations run one at a time on its own serial
// executor; `run` hops onto it and back to the caller's executor. Work on the application's own
// agent (SetupBridgeAgent, the control socket) hops to the main actor and back. `needed` and the
// constants are not isolated; the notes file is replaced atomically, so `needed` sees the old or
// the new file.
//
// Page: "setup.moveIn" answers {"moved": true|false} or the move-in's SetupError; progress goes
// out as "moveIn.progress" {"row", "state", extra…}, in call order, on the main actor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/mac/core/control_socket.hpp"
#include "apps/mac/core/executor.hpp"
#include "apps/mac/core/setup_features.hpp"
#include "apps/mac/core/task.hpp"
#include "apps/mac/core/value.hpp"
#include "apps/mac/movein/email_accounts.hpp"
#include "apps/mac/movein/keychain_helper.hpp"
#include "apps/mac/movein/move_in_state.hpp"
#include "apps/mac/movein/old_install.hpp"
#include "apps/mac/movein/programs.hpp"

namespace postvine {

// As the setup road's MoveInPort it answers "setup.moveIn" and "moveInNeeded" on the main actor.
class SetupMoveIn : public MoveInPort {
 public:
  using Phase = movein::Phase;
  using KeyPhase = movein::KeyPhase;
  using State = movein::State;

  static constexpr const char* label = "app.tolvex.postvine.bridge";
  static constexpr const char* service = "app.tolvex.postvine.bridge";
  static constexpr const char* backupService = "app.tolvex.postvine.bridge.movein";
  static constexpr const char* emailAccountsName = "email-accounts";
  static const std::vector<std::string>& fixedAccounts();
  static std::string emailPasswordAccount(std::string_view address) { return movein::emailPasswordAccount(address); }
  static std::vector<std::string> emailAddresses(pv::ByteView value) { return movein::emailAddresses(value); }
  // A JSON number as milliseconds since 1970, or an internet date-time text (with or without a
  // fraction); none for anything else.
  static std::optional<Date> date(const Any& value);

  // Every wait of the move-in.
  struct Settings {
    Duration stopPoll = std::chrono::milliseconds(200);
    int stopChecks = 50;
    Duration heartbeatWait = std::chrono::seconds(120);
    Duration heartbeatPoll = std::chrono::seconds(2);
    Duration heartbeatCallTimeout = std::chrono::seconds(30);
    Duration agentGonePoll = std::chrono::milliseconds(200);
    int agentGoneChecks = 50;
    Duration bootstrapStep = std::chrono::milliseconds(500);
    int bootstrapAttempts = 5;
  };

  struct Environment {
    std::filesystem::path home;        // the user's home folder; every path below is relative to it
    std::filesystem::path newDeskaid;  // the application's own `Postvine Helper`
    std::string launchctl = "/bin/launchctl";
    uid_t uid = 0;
    ControlSocket* socket = nullptr;    // the bridge agent's control socket ("status")
    movein::ProgramRunner* programs = nullptr;  // real child programs when not given
    // Receives each "moveIn.progress" datum on the actor; when not given it is handed to the main
    // actor and NativeBridge::emit in call order.
    std::function<void(const Dict&)> emit;
    // Called on the actor after each successful notes save (tests observe the saved points).
    std::function<void()> onSaved;
    Settings settings;
  };
  // The product's environment: HOME (else the password database), and the application's own
  // helper where the bundle, the install or the build tree puts it beside the executable's folder
  // `appDir` (setup_move_in.cpp).
  static Environment productEnvironment(const std::filesystem::path& appDir, ControlSocket& socket);

  // `actor` runs the operations one at a time; its clock times the waits.
  SetupMoveIn(Environment env, IoExecutor& actor);
  ~SetupMoveIn() override;
  SetupMoveIn(const SetupMoveIn&) = delete;
  SetupMoveIn& operator=(const SetupMoveIn&) = delete;

  // The one instance of the process, made on first use from the environment given here before.
  static void configureShared(Environment env);
  static SetupMoveIn& shared();

  std::filesystem::path oldPlist() const;
  std::filesystem::path oldLauncher() const;
  std::filesystem::path moveInFolder() const;
  std::filesystem::path notesFile() const { return moveInFolder() / "state.json"; }
  // Where the list of backup items that a move back could not delete is kept (leftovers.hpp).
  std::filesystem::path leftoversFolder() const { return moveInFolder().parent_path(); }

  // Anything to move in: the old property list or a notes file exists. Any thread.
  bool needed() override;
  // The whole move-in; the caller resumes on `resumeOn`. {"moved": Bool} or a SetupError.
  Task<pv::Result<Dict>> run(Executor& resumeOn);
  // `run`, resuming on the main actor.
  Task<ActionResult> moveIn() override;
  // At every start: deletes the backup items that an earlier move back could not delete, logging
  // each, and keeps the names of those that still refuse for the next start. A backup item that
  // the notes of an unfinished move-in still need (recorded "backedUp" or "oldDeleted") is kept.
  // Done when nothing is left to delete.
  Task<bool> removeLeftovers(Executor& resumeOn);

 private:
  Task<pv::Result<Dict>> runOnActor();
  Task<bool> removeLeftoversOnActor();
  pv::Result<std::optional<State>> loadState() const;
  pv::Status save(const State& s);
  void emit(const std::string& row, const std::string& state, Dict extra = {});

  // Old install (old_agent.cpp).
  pv::Result<State> detect() const;
  Task<bool> isLoaded();
  Task<pv::Status> bootoutOld();
  Task<pv::Status> waitForHeartbeat(Date after);
  Task<int> launchctl(std::vector<std::string> args);
  std::string target() const;
  std::vector<std::string> verb(const char* name) const;
  movein::OldFiles files() const;
  bool cleanUp(const State& s) const;

  // Keys (key_move.cpp).
  movein::Helper oldHelper(const State& s) const;
  movein::Helper newHelper() const;
  Task<pv::Status> moveKeys(State& s);
  Task<pv::Status> moveForward(const std::string& account, State& s, const movein::Helper& old,
                               const movein::Helper& neu);
  Task<pv::Status> newItemFreeFor(const std::string& account, const State& s, const pv::SecureBytes& value,
                                 const movein::Helper& neu);
  Task<pv::Status> verifyKeys(const State& s, const movein::Helper& old, const movein::Helper& neu);
  pv::Status record(State& s, const std::string& account, KeyPhase k);

  // The code of `bootoutOld`'s failure when launchctl cannot be started at all.
  static constexpr const char* kNoLaunchctl = "no_launchctl";

  // Rollback (move_back.cpp). `reloadOldAgent` is false when this run never stopped the old agent
  // (there was no launchctl to stop it with), so it is as it was and is not loaded again.
  Task<bool> rollback(State& s, bool reloadOldAgent);
  Task<pv::Status> moveBack(const std::string& account, State& s, const movein::Helper& old,
                            const movein::Helper& neu);

  // The application's own agent, on the main actor.
  Task<pv::Status> startOwnAgent();
  Task<bool> takeDownOwnAgent(Phase phase);

  Environment env_;
  IoExecutor& actor_;
  std::unique_ptr<movein::ChildPrograms> children_;
  movein::ProgramRunner* programs_;
  std::shared_ptr<SetupMoveIn*> self_;  // the approval callback's weak hold on this instance
  bool running_ = false;                // actor only
};

}  // namespace postvine
