// Moving the keychain secrets, one account at a time, through a verified backup item:
//   F1 get old → (new item absent or equal) → F2 set backup → F3 get backup (equal) → backedUp
//   → F4 delete old → oldDeleted → F5 set new → F6 get new (equal) → F7 delete backup → done
// Each record is saved before the account's next keychain step, so a resumed or rolled-back move
// knows, for every account, which items hold the secret. A record names the last verified step;
// the keychain may be one step further (an operation that took effect and reported failure).
#include <algorithm>

#include "apps/mac/core/log.hpp"
#include "apps/mac/core/setup_error.hpp"
#include "apps/mac/movein/setup_move_in.hpp"

namespace postvine {
namespace {

using movein::Helper;

pv::Error moveFailed() { return setupError("keychain_move_failed", "A saved key couldn't be moved."); }

// The account of the application helper's first read: no item ever has it, so a helper that can
// reach the keychain answers "no such item".
constexpr const char* kProbeAccount = "move-in-check";

// A helper whose program fails the trust checks of the old install's agent file is never run:
// every operation fails as if it could not start.
class Refused : public movein::ProgramRunner {
 public:
  Task<SetupProcess::Result> run(std::string, std::vector<std::string>, std::optional<pv::SecureBytes>) override {
    co_return SetupProcess::Result{};
  }
};

}  // namespace

// Checked again whenever a key move or rollback begins (the notes may be days old), and run by the
// descriptor that was checked.
movein::Helper SetupMoveIn::oldHelper(const State& s) const {
  static Refused refused;
  auto opened = movein::openTrusted(s.oldDeskaid, env_.uid);
  if (!opened) {
    Log::app().error("move-in: old helper " + s.oldDeskaid + " refused: " + opened.error().message());
    return Helper(s.oldDeskaid, refused);
  }
  return Helper(std::move(*opened), *programs_);
}

movein::Helper SetupMoveIn::newHelper() const { return Helper(env_.newDeskaid.string(), *programs_); }

pv::Status SetupMoveIn::record(State& s, const std::string& account, KeyPhase k) {
  s.accounts[account] = k;
  return save(s);
}

Task<pv::Status> SetupMoveIn::moveKeys(State& s) {
  const Helper old = oldHelper(s), neu = newHelper();
  // Before any account is touched: an application helper that cannot reach the keychain at all
  // (its keychain module missing, no Secret Service) fails every operation, and the step says so
  // rather than that a key could not be moved.
  if (auto probe = co_await neu.get(backupService, kProbeAccount); !probe) {
    Log::app().error("move-in: the application's helper " + neu.path() + " cannot reach the keychain");
    co_return pv::fail(setupError("keychain_unreachable",
                                  "Postvine's Keychain helper can't reach the keychain, so nothing was moved."));
  }
  std::vector<std::string> list = fixedAccounts();
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string account = list[i];
    if (std::find(s.order.begin(), s.order.end(), account) == s.order.end()) {
      s.order.push_back(account);
      if (auto saved = save(s); !saved) co_return saved;
    }
    if (auto moved = co_await moveForward(account, s, old, neu); !moved) {
      Log::app().error("move-in: " + account + " not moved: " + moved.error().message());
      co_return pv::fail(moveFailed());
    }
    if (account == emailAccountsName && s.keyPhase(account) == KeyPhase::done) {
      auto value = co_await neu.get(service, account);
      if (!value || !*value) co_return pv::fail(moveFailed());
      for (const auto& address : emailAddresses((*value)->view())) {
        auto name = movein::kEmailPasswordPrefix + address;
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
      }
    }
    emit("keys", "active", Dict{{"done", static_cast<int64_t>(i + 1)}, {"total", static_cast<int64_t>(list.size())}});
  }
  co_return co_await verifyKeys(s, old, neu);
}

Task<pv::Status> SetupMoveIn::moveForward(const std::string& account, State& s, const Helper& old, const Helper& neu) {
  KeyPhase phase = s.keyPhase(account);
  if (phase == KeyPhase::absent || phase == KeyPhase::done) co_return co_await neu.remove(backupService, account);

  pv::SecureBytes value;
  if (phase == KeyPhase::backedUp || phase == KeyPhase::oldDeleted) {
    auto back = co_await neu.get(backupService, account);
    if (!back) co_return pv::fail(back.error());
    if (*back) {
      value = std::move(**back);
    } else if (phase == KeyPhase::backedUp) {
      // Only a move back deletes the backup of a "backedUp" account, once the old item holds the
      // secret again (it was interrupted before recording "pending"): start over from the old item.
      phase = KeyPhase::pending;
    } else {
      // The backup is deleted only after the new item was verified (F7): an interruption before
      // the "done" record leaves the secret in the new item alone.
      auto fresh = co_await neu.get(service, account);
      if (!fresh) co_return pv::fail(fresh.error());
      if (!*fresh) co_return pv::fail(Helper::failed());
      co_return record(s, account, KeyPhase::done);
    }
  }
  if (phase == KeyPhase::pending) {
    auto read = co_await old.get(s.oldService, account);  // F1
    if (!read) co_return pv::fail(read.error());
    if (!*read) {
      if (s.keyPhase(account) != KeyPhase::pending) co_return pv::fail(Helper::failed());  // no copy anywhere
      co_return record(s, account, KeyPhase::absent);
    }
    value = std::move(**read);
    if (auto room = co_await newItemFreeFor(account, s, value, neu); !room) co_return room;
    if (auto set = co_await neu.set(backupService, account, value); !set) co_return set;  // F2
    auto back = co_await neu.get(backupService, account);                              // F3
    if (!back) co_return pv::fail(back.error());
    if (!*back || !movein::sameBytes(**back, value)) co_return pv::fail(Helper::failed());
    if (auto saved = record(s, account, KeyPhase::backedUp); !saved) co_return saved;
  }

  if (s.keyPhase(account) == KeyPhase::backedUp) {
    if (phase == KeyPhase::backedUp) {
      // Resumed: the old item goes only when it is gone already or holds the backup's bytes, and
      // the new item must still be free for them.
      auto again = co_await old.get(s.oldService, account);
      if (!again) co_return pv::fail(again.error());
      if (*again && !movein::sameBytes(**again, value)) co_return pv::fail(Helper::failed());
      if (auto room = co_await newItemFreeFor(account, s, value, neu); !room) co_return room;
    }
    if (auto gone = co_await old.remove(s.oldService, account); !gone) co_return gone;  // F4
    if (auto saved = record(s, account, KeyPhase::oldDeleted); !saved) co_return saved;
  } else {
    // Clearing the way for the new item: a present new item is replaced only when it holds this
    // very secret; an old item that reappeared goes only when it holds the same bytes.
    auto present = co_await neu.get(service, account);
    if (present && *present) {
      if (!movein::sameBytes(**present, value)) co_return pv::fail(Helper::failed());
    } else {
      auto again = co_await old.get(s.oldService, account);
      if (again && *again) {
        if (!movein::sameBytes(**again, value)) co_return pv::fail(Helper::failed());
        if (auto gone = co_await old.remove(s.oldService, account); !gone) co_return gone;
      }
    }
  }

  if (auto set = co_await neu.set(service, account, value); !set) co_return set;  // F5
  auto check = co_await neu.get(service, account);                               // F6
  if (!check) co_return pv::fail(check.error());
  if (!*check || !movein::sameBytes(**check, value)) co_return pv::fail(Helper::failed());
  if (auto gone = co_await neu.remove(backupService, account); !gone) co_return gone;  // F7
  co_return record(s, account, KeyPhase::done);
}

// The new item may be written with `value` only when it is absent or already holds these bytes:
// a different secret there (the application's own) is never overwritten. When the old install's
// service is the application's own, the old item is that item and is the value's source.
Task<pv::Status> SetupMoveIn::newItemFreeFor(const std::string& account, const State& s, const pv::SecureBytes& value,
                                             const Helper& neu) {
  if (s.oldService == service) co_return pv::Status{};
  auto present = co_await neu.get(service, account);
  if (!present) co_return pv::fail(present.error());
  if (*present && !movein::sameBytes(**present, value)) {
    Log::app().error("move-in: " + account + " is already in the application's keychain with other bytes");
    co_return pv::fail(Helper::failed());
  }
  co_return pv::Status{};
}

Task<pv::Status> SetupMoveIn::verifyKeys(const State& s, const Helper& old, const Helper& neu) {
  for (const auto& [account, phase] : s.accounts) {
    if (phase != KeyPhase::done && phase != KeyPhase::absent) co_return pv::fail(moveFailed());
    if (phase == KeyPhase::done) {
      auto fresh = co_await neu.get(service, account);
      if (!fresh) co_return pv::fail(fresh.error());
      if (!*fresh) co_return pv::fail(moveFailed());
    }
    auto backup = co_await neu.get(backupService, account);
    if (!backup) co_return pv::fail(backup.error());
    if (*backup) co_return pv::fail(moveFailed());
    if (phase == KeyPhase::done && s.oldService != service) {
      auto left = co_await old.get(s.oldService, account);
      if (!left) co_return pv::fail(left.error());
      if (*left) co_return pv::fail(moveFailed());
    }
  }
  for (const auto& account : s.order)
    if (!s.accounts.count(account)) co_return pv::fail(moveFailed());
  if (s.keyPhase(emailAccountsName) == KeyPhase::done) {
    auto value = co_await neu.get(service, emailAccountsName);
    if (!value) co_return pv::fail(value.error());
    if (!*value) co_return pv::fail(moveFailed());
    for (const auto& address : emailAddresses((*value)->view()))
      if (!s.accounts.count(movein::kEmailPasswordPrefix + address)) co_return pv::fail(moveFailed());
  }
  co_return pv::Status{};
}

}  // namespace postvine
