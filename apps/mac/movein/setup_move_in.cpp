/*
 * Runs the move-in as a fixed row of steps on the actor's executor and undoes it when one fails.
 * The state comes from saved notes or, without them, from a look at the old install, and is saved
 * as each step completes, so the next run knows where to go on. Failures up to the first save
 * return at once; later ones pass through a single rollback, whose outcome picks the error text.
 * Calls on the application's own agent hop to the main executor and back before members are
 * touched again.
 */
#include "apps/mac/movein/setup_move_in.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "apps/mac/core/native_bridge.hpp"
#include "apps/mac/core/setup_bridge_agent.hpp"
#include "apps/mac/core/setup_error.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/sleep.hpp"

namespace postvine {
namespace {

// The mutex guards the other three fields. The instance keeps a reference to the loop, so the loop
// is made first and has to outlive it.
struct SharedSlot {
  std::mutex mu;
  std::optional<SetupMoveIn::Environment> env;
  std::unique_ptr<PollLoop> loop;
  std::unique_ptr<SetupMoveIn> instance;
};
// Kept for the life of the process and never destroyed, so no job of the actor's thread runs
// into a freed instance at exit.
SharedSlot& slot() {
  static auto* s = new SharedSlot;
  return *s;
}

std::filesystem::path userHome() {
  // An empty HOME counts as unset.
  if (const char* h = getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The file type is checked too, because a folder can also pass the X_OK test.
bool isExecutableFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

// The application's own helper, the first that is there of: a Mac-shaped bundle's
// Resources/bridge; beside the executable, where `cmake --install` puts all three programs; and
// the build tree's own place for it (build/<preset>/apps/mac/Postvine next to
// build/<preset>/services/deskaid/Sources/deskaid/), taken only when the folder two up is a build
// tree (it holds CMakeCache.txt), so an installed copy never runs a stray file from near its prefix.
// When none is there the bundle's place is named, and the move-in's first step says the helper is
// missing.
std::filesystem::path bundledHelper(const std::filesystem::path& appDir) {
  constexpr const char* kName = "Postvine Helper";
  const auto inBundle = appDir / "Resources/bridge" / kName;
  if (isExecutableFile(inBundle)) return inBundle;
  if (auto beside = appDir / kName; isExecutableFile(beside)) return beside;
  const auto buildRoot = appDir.parent_path().parent_path();
  std::error_code ec;
  if (auto built = buildRoot / "services/deskaid/Sources/deskaid" / kName;
      std::filesystem::is_regular_file(buildRoot / "CMakeCache.txt", ec) && isExecutableFile(built))
    return built;
  return inBundle;
}

// The detail names the row and the cause: row "keys" with the message "A saved key couldn't be
// moved." adds " Step: keys. A saved key couldn't be moved."
pv::Error stepFailed(const std::string& row, const pv::Error& e, bool restored) {
  std::string detail = " Step: " + row;
  if (const auto* coded = pv::as<CodedError>(e)) detail += ". " + coded->message;
  else detail += ".";
  if (restored)
    return SetupError{"move_in_failed", "Moving in didn't work, so your bridge is back the way it was." + detail}.error();
  return SetupError{"move_in_failed_partly",
                    "Moving in didn't work and part of it couldn't be put back. Try again." + detail}
      .error();
}

bool isCode(const pv::Error& e, std::string_view code) {
  const auto* coded = pv::as<CodedError>(e);
  return coded && coded->code == code;
}

}  // namespace

const std::vector<std::string>& SetupMoveIn::fixedAccounts() {
  static const std::vector<std::string> names{
      "account-key",    "device-identity", "supabase-session",    "local-db-key",   "account",
      "bluebubbles-password", "email-accounts", "roam-token",     "roam-signing-secret", "openrouter-key",
      "whatsapp-token", "whatsapp-db-key", "pending-recovery-kit"};
  return names;
}

SetupMoveIn::Environment SetupMoveIn::productEnvironment(const std::filesystem::path& appDir, ControlSocket& socket) {
  Environment e;
  e.home = userHome();
  e.newDeskaid = bundledHelper(appDir);
  e.uid = getuid();
  e.socket = &socket;
  return e;
}

SetupMoveIn::SetupMoveIn(Environment env, IoExecutor& actor)
    : env_(std::move(env)), actor_(actor), self_(std::make_shared<SetupMoveIn*>(this)) {
  // A given runner is only borrowed and has to outlive this object; children_ stays empty then.
  if (!env_.programs) children_ = std::make_unique<movein::ChildPrograms>(actor_);
  programs_ = env_.programs ? env_.programs : children_.get();
}

SetupMoveIn::~SetupMoveIn() = default;

void SetupMoveIn::configureShared(Environment env) {
  std::lock_guard lk(slot().mu);
  slot().env = std::move(env);
}

SetupMoveIn& SetupMoveIn::shared() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  if (!s.instance) {
    s.loop = std::make_unique<PollLoop>();
    s.loop->start();
    s.instance = std::make_unique<SetupMoveIn>(s.env ? *s.env : productEnvironment(".", ControlSocket::shared()),
                                               *s.loop);
  }
  return *s.instance;
}

Task<ActionResult> SetupMoveIn::moveIn() {
  auto r = co_await run(MainActor::executor());
  if (!r) co_return pv::fail(r.error());
  co_return Any(std::move(*r));
}

std::filesystem::path SetupMoveIn::oldPlist() const {
  return env_.home / "Library/LaunchAgents/app.tolvex.postvine.bridge.plist";
}
std::filesystem::path SetupMoveIn::oldLauncher() const { return env_.home / "Applications/Postvine Bridge.app"; }
std::filesystem::path SetupMoveIn::moveInFolder() const {
  return env_.home / "Library/Application Support/Postvine/movein";
}

// The notes count as well, because once the property list is parked they are the only sign of an
// unfinished move.
bool SetupMoveIn::needed() { return movein::present(oldPlist()) || movein::present(notesFile()); }

// An empty optional leads to a fresh look at the old install, while an error ends the run, so
// unreadable notes are not overwritten by a new state.
pv::Result<std::optional<SetupMoveIn::State>> SetupMoveIn::loadState() const {
  auto s = movein::loadNotes(notesFile());
  // The service decides which items are read and deleted: notes that name another is unreadable.
  if (!s || (*s && !movein::acceptedOldService((*s)->oldService))) {
    if (!s) Log::app().error("move-in notes unreadable: " + s.error().message());
    return pv::fail(setupError("move_in_state_unreadable", "An earlier move didn't finish and its notes can't be read."));
  }
  return s;
}

pv::Status SetupMoveIn::save(const State& s) {
  auto saved = movein::saveNotes(moveInFolder(), s);
  if (saved && env_.onSaved) env_.onSaved();
  return saved;
}

void SetupMoveIn::emit(const std::string& row, const std::string& state, Dict extra) {
  Dict data{{"row", row}, {"state", state}};
  for (auto& [k, v] : extra) data[k] = std::move(v);
  if (env_.emit) {
    env_.emit(data);
    return;
  }
  MainActor::executor().post([data = std::move(data)] { NativeBridge::emit("moveIn.progress", Any(data)); });
}

Task<pv::Result<Dict>> SetupMoveIn::run(Executor& resumeOn) {
  co_await ResumeOn{actor_};
  // A failure travels in the result, so the hop back to the caller's executor happens then too.
  auto r = co_await runOnActor();
  co_await ResumeOn{resumeOn};
  co_return r;
}

Task<pv::Status> SetupMoveIn::startOwnAgent() {
  // The callback may fire after this instance is gone, so it captures no `this`: it posts to the
  // actor and reaches the instance there only if the weak hold still locks.
  std::weak_ptr<SetupMoveIn*> weak = self_;
  Executor* actor = &actor_;
  auto onApproval = [weak, actor] {
    actor->post([weak] {
      if (auto self = weak.lock()) (*self)->emit("start", "active", Dict{{"needsApproval", true}});
    });
  };
  co_await ResumeOn{MainActor::executor()};
  auto r = co_await SetupBridgeAgent::ensureRunning(onApproval);
  co_await ResumeOn{actor_};
  co_return r;
}

// The application's own agent is taken down when it may be running, and awaited until launchd no
// longer has it (a bounded wait).
Task<bool> SetupMoveIn::takeDownOwnAgent(Phase phase) {
  const Settings s = env_.settings;
  co_await ResumeOn{MainActor::executor()};
  auto* service = BridgeAgent::environment().service;
  // Notes at "removed" can mean that the start step had begun without being recorded, so past
  // keysMoved the agent is unregistered whatever its status. Up to keysMoved the status decides.
  if (phase > Phase::keysMoved || (service && service->status() == 1)) {
    (void)co_await SetupBridgeAgent::unregister();
    // With the default settings this sleeps at most 50 times 200 ms, about ten seconds.
    for (int i = 0; i < s.agentGoneChecks; ++i) {
      if (!co_await SetupBridgeAgent::isLoaded()) break;
      (void)co_await sleepFor(MainActor::executor(), s.agentGonePoll);
    }
  }
  co_await ResumeOn{actor_};
  co_return true;
}

Task<pv::Result<Dict>> SetupMoveIn::runOnActor() {
  // The serial executor alone doesn't keep two runs apart, since a second can enter while the
  // first is suspended at a co_await. Once the flag is set, every return below has to clear it
  // first, or later runs would answer "busy".
  if (running_) co_return pv::fail(setupError("busy", "Already moving in."));
  running_ = true;
  if (!needed()) {
    running_ = false;
    co_return Dict{{"moved", false}};
  }
  emit("find", "active");

  pv::Error findError;
  State state;
  // Notes win over a fresh look: after an interrupted run the old property list may already be
  // parked, and the notes hold how far the keys got.
  if (auto loaded = loadState(); !loaded) {
    findError = loaded.error();
  } else if (*loaded) {
    state = std::move(**loaded);
  } else if (auto fresh = detect(); !fresh) {
    findError = fresh.error();
  } else {
    state = std::move(*fresh);
  }
  if (!findError && !isExecutableFile(env_.newDeskaid))
    findError = setupError("bundle_incomplete",
                           "This copy of Postvine was built without its bridge. Build it again with the bridge "
                           "(apps/mac/build, without --no-bridge).");
  // Saved before the first step changes anything, so an interruption during "stop" already leaves
  // notes to resume from.
  if (!findError)
    if (auto saved = save(state); !saved) findError = saved.error();
  // No rollback here: this run has changed nothing of the old install yet, and what an earlier run
  // reached stays in place for another try.
  if (findError) {
    emit("find", "failed");
    running_ = false;
    co_return pv::fail(findError);
  }
  emit("find", "done");

  // The steps after "find": row, the phase it reaches.
  struct Step {
    const char* row;
    Phase after;
  };
  // The rows must stand in rising order of phase, because the loop skips each one whose phase the
  // notes have already reached.
  static constexpr Step kSteps[] = {{"stop", Phase::stopped},
                                    {"keys", Phase::keysMoved},
                                    {"remove", Phase::removed},
                                    {"start", Phase::started}};
  const Phase resumedAt = state.phase;
  std::string failedRow;
  pv::Error failure;
  for (const Step& step : kSteps) {
    // With notes at keysMoved, "stop" and "keys" are shown as done without running, and "remove"
    // is the first to run.
    if (resumedAt >= step.after) {
      emit(step.row, "done");
      continue;
    }
    emit(step.row, "active");
    pv::Status done;
    const std::string row = step.row;
    if (row == "stop") done = co_await bootoutOld();
    else if (row == "keys") done = co_await moveKeys(state);
    else if (row == "remove") done = files().park();
    else done = co_await startOwnAgent();
    // A step counts as done only once its phase is saved. The phase is raised before the save, so
    // a rollback after a failed save still knows the step took place.
    if (done) {
      state.phase = step.after;
      done = save(state);
    }
    if (!done) {
      failedRow = row;
      failure = done.error();
      break;
    }
    emit(step.row, "done");
  }

  if (!failure) {
    emit("check", "active");
    // Set ahead of the wait, so a failed heartbeat, save or cleanup is reported under this row,
    // even when it was already shown as done.
    failedRow = "check";
    if (auto beat = co_await waitForHeartbeat(state.startedAt); !beat) {
      failure = beat.error();
    } else {
      emit("check", "done");
      // Recorded before the cleanup, so a run resumed from these notes skips all four steps and
      // repeats just the check and the cleanup.
      state.phase = Phase::done;
      if (auto saved = save(state); !saved) failure = saved.error();
      else if (!cleanUp(state)) failure = setupError("keychain_move_failed", "A saved key couldn't be moved.");
    }
  }
  if (!failure) {
    running_ = false;
    co_return Dict{{"moved", true}};
  }

  emit(failedRow, "failed");
  emit("restore", "active");
  // The old agent is left alone only when "stop" failed for want of launchctl; any other failure,
  // in "stop" or later, asks for it to be loaded again.
  const bool restored = co_await rollback(state, !(failedRow == "stop" && isCode(failure, kNoLaunchctl)));
  emit("restore", restored ? "done" : "failed");
  running_ = false;
  // Passed on unwrapped, after the rollback, because stepFailed would replace the code that tells
  // the page an approval is needed.
  if (isCode(failure, "agent_needs_approval")) co_return pv::fail(failure);
  co_return pv::fail(stepFailed(failedRow, failure, restored));
}

}  // namespace postvine
