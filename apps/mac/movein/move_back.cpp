// Putting the old install back after a failed step: the application's own agent is taken down,
// each account walks back from its recorded phase (done → oldDeleted → backedUp → pending, in the
// reverse of the move order), leftover backup items go (one that cannot be removed is a spare
// copy, not a lost secret: it is noted for the next start to delete), the parked files return and
// the old agent is loaded again. The new
// item is deleted only once the value is in a verified backup item, the backup only once the old
// item holds the value again.
#include <algorithm>

#include "apps/mac/core/log.hpp"
#include "apps/mac/core/sleep.hpp"
#include "apps/mac/movein/leftovers.hpp"
#include "apps/mac/movein/setup_move_in.hpp"

namespace postvine {
namespace {

using movein::Helper;

}  // namespace

Task<bool> SetupMoveIn::rollback(State& s, bool reloadOldAgent) {
  (void)co_await takeDownOwnAgent(s.phase);
  // From here on the steps are being undone: a rollback that is itself interrupted must not leave
  // the phase of the failed run, or the next run would skip the key step and could only fail at
  // its clean-up. From "found" every step runs again and each account continues from its record.
  if (s.phase != Phase::found) {
    s.phase = Phase::found;
    (void)save(s);
  }
  const Helper old = oldHelper(s), neu = newHelper();

  std::vector<std::string> walk;
  for (auto it = s.order.rbegin(); it != s.order.rend(); ++it)
    if (s.accounts.count(*it) && std::find(walk.begin(), walk.end(), *it) == walk.end()) walk.push_back(*it);
  for (const auto& [account, phase] : s.accounts)  // a map: ascending text order
    if (std::find(s.order.begin(), s.order.end(), account) == s.order.end()) walk.push_back(account);

  bool keysRestored = true;
  for (const auto& account : walk) {
    KeyPhase k = s.keyPhase(account);
    if (k == KeyPhase::pending || k == KeyPhase::absent) continue;
    if (auto back = co_await moveBack(account, s, old, neu); !back) {
      Log::app().error("move-in: " + account + " not moved back: " + back.error().message());
      keysRestored = false;
    }
  }
  // An account without a record, or "pending", never got past the backup (F2, F3): its old item
  // was not touched and holds the secret. A backup item that a failed forward step may have left
  // is only a copy, so one that cannot be removed is not counted as a secret not put back. It is
  // noted outside the move-in folder, which a successful rollback removes with its notes, so that
  // the next start deletes it (removeLeftovers).
  for (const auto& account : s.order) {
    if (s.accounts.count(account) && s.keyPhase(account) != KeyPhase::pending) continue;
    if (co_await neu.remove(backupService, account)) continue;
    Log::app().error("move-in: the backup item of " + account + " may be left over");
    if (auto noted = movein::noteLeftover(leftoversFolder(), account); !noted) {
      Log::app().error("move-in: the leftover backup item of " + account +
                       " cannot be noted: " + noted.error().message());
      keysRestored = false;  // nothing would record the copy: the notes stay
    }
  }

  const bool filesRestored = files().restore();
  if (!movein::present(oldPlist())) {
    s.phase = Phase::found;
    (void)save(s);
    co_return false;
  }

  bool loaded = !reloadOldAgent;
  const Settings& settings = env_.settings;
  for (int attempt = 1; reloadOldAgent && attempt <= settings.bootstrapAttempts; ++attempt) {
    if (attempt > 1) (void)co_await sleepFor(actor_, settings.bootstrapStep * (attempt - 1));
    std::vector<std::string> args{"bootstrap", "gui/" + std::to_string(env_.uid), oldPlist().string()};
    int status = co_await launchctl(std::move(args));
    if (status == 0) {
      loaded = true;
      break;
    }
    if (status != 5 || attempt == settings.bootstrapAttempts) {
      loaded = co_await isLoaded();
      break;
    }
  }

  if (loaded && filesRestored && keysRestored && cleanUp(s)) co_return true;
  s.phase = Phase::found;
  (void)save(s);
  co_return false;
}

Task<bool> SetupMoveIn::removeLeftovers(Executor& resumeOn) {
  co_await ResumeOn{actor_};
  bool done = co_await removeLeftoversOnActor();
  co_await ResumeOn{resumeOn};
  co_return done;
}

Task<bool> SetupMoveIn::removeLeftoversOnActor() {
  // A move-in that runs owns its backup items; it must not meet a delete between two of its steps,
  // and one that starts meanwhile is answered "busy".
  if (running_) co_return false;
  auto accounts = movein::loadLeftovers(leftoversFolder());
  if (!accounts) {
    Log::app().error("move-in: " + accounts.error().message());
    co_return false;
  }
  if (accounts->empty()) co_return true;
  running_ = true;
  auto notes = loadState();
  std::vector<std::string> kept;
  const Helper neu = newHelper();
  for (const auto& account : *accounts) {
    // Unreadable notes cannot say which backups an unfinished move-in still needs: none goes.
    const KeyPhase k = notes && *notes ? (*notes)->keyPhase(account) : KeyPhase::pending;
    if (!notes || k == KeyPhase::backedUp || k == KeyPhase::oldDeleted) {
      kept.push_back(account);
      continue;
    }
    if (co_await neu.remove(backupService, account)) {
      Log::app().info("move-in: removed the backup item of " + account + " that an earlier move back left over");
    } else {
      Log::app().error("move-in: the leftover backup item of " + account + " still cannot be removed");
      kept.push_back(account);
    }
  }
  if (auto saved = movein::saveLeftovers(leftoversFolder(), kept); !saved)
    Log::app().error("move-in: the list of leftover backup items cannot be kept: " + saved.error().message());
  running_ = false;
  co_return kept.empty();
}

Task<pv::Status> SetupMoveIn::moveBack(const std::string& account, State& s, const Helper& old, const Helper& neu) {
  KeyPhase phase = s.keyPhase(account);
  if (phase == KeyPhase::pending || phase == KeyPhase::absent) co_return pv::Status{};

  pv::SecureBytes value;
  bool oldHoldsIt = false;
  if (phase == KeyPhase::backedUp) {
    // "backedUp" records that the old item held the secret when the backup was verified, not that
    // it still does: its delete (F4) may have taken effect and then reported failure, or the
    // move-in ended before recording "oldDeleted". The backup goes only once the old item is read
    // back holding the secret.
    auto back = co_await neu.get(backupService, account);
    if (!back) co_return pv::fail(back.error());
    auto again = co_await old.get(s.oldService, account);
    if (!again) co_return pv::fail(again.error());
    if (!*back) {
      // An earlier move back was interrupted after deleting the backup (R3) and before recording
      // "pending": the old item holds the secret again.
      if (!*again) co_return pv::fail(Helper::failed());
      co_return record(s, account, KeyPhase::pending);
    }
    value = std::move(**back);
    if (*again) {
      if (!movein::sameBytes(**again, value)) co_return pv::fail(Helper::failed());  // two secrets: both kept
      oldHoldsIt = true;
    }
  }
  if (phase == KeyPhase::oldDeleted) {
    auto back = co_await neu.get(backupService, account);
    if (!back) co_return pv::fail(back.error());
    if (*back) value = std::move(**back);
    // No backup: the move was interrupted between deleting it and recording "done", so the
    // verified new item holds the secret; it goes back as from "done".
    else phase = KeyPhase::done;
  }
  if (phase == KeyPhase::done) {
    auto fresh = co_await neu.get(service, account);
    if (!fresh) co_return pv::fail(fresh.error());
    if (!*fresh) co_return pv::fail(Helper::failed());
    value = std::move(**fresh);
    if (auto set = co_await neu.set(backupService, account, value); !set) co_return set;
    auto back = co_await neu.get(backupService, account);
    if (!back) co_return pv::fail(back.error());
    if (!*back || !movein::sameBytes(**back, value)) co_return pv::fail(Helper::failed());
    if (auto saved = record(s, account, KeyPhase::oldDeleted); !saved) co_return saved;
  }

  if (phase != KeyPhase::backedUp) {
    // R1: making room for the old item. A new item is deleted only when it holds this very secret.
    auto present = co_await neu.get(service, account);
    if (present && *present) {
      if (!movein::sameBytes(**present, value)) co_return pv::fail(Helper::failed());
      if (auto gone = co_await neu.remove(service, account); !gone) co_return gone;
    } else {
      auto again = co_await old.get(s.oldService, account);
      if (again && *again) {
        if (!movein::sameBytes(**again, value)) co_return pv::fail(Helper::failed());
        oldHoldsIt = true;
      } else if (auto gone = co_await neu.remove(service, account); !gone) {
        co_return gone;
      }
    }
  }

  if (!oldHoldsIt) {  // R2
    if (auto set = co_await old.set(s.oldService, account, value); !set) co_return set;
    auto check = co_await old.get(s.oldService, account);
    if (!check) co_return pv::fail(check.error());
    if (!*check || !movein::sameBytes(**check, value)) co_return pv::fail(Helper::failed());
  }
  if (s.keyPhase(account) != KeyPhase::backedUp)
    if (auto saved = record(s, account, KeyPhase::backedUp); !saved) co_return saved;

  if (auto gone = co_await neu.remove(backupService, account); !gone) co_return gone;  // R3
  co_return record(s, account, KeyPhase::pending);
}

}  // namespace postvine
