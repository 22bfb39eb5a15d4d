/*
 * Registers the setup actions the page can call, checks their arguments, and passes most of them
 * on to the bridge agent over the control socket. Connecting a source has its own path: a table
 * keeps the newest connect per source, and a new one cancels the one before it and waits for its
 * end. The setup state is merged from local features, the agent's "status" reply and a user
 * default for an owed recovery notice. The environment must be set before `registerAll`, which
 * subscribes to agent events on the socket right away.
 */
#include "apps/mac/core/setup.hpp"

#include <coroutine>
#include <map>
#include <memory>

#include "apps/mac/core/grapheme.hpp"
#include "apps/mac/core/native_error.hpp"
#include "apps/mac/core/setup_error.hpp"

namespace postvine {
namespace {

constexpr size_t kMaxPairCode = 4096;

Setup::Environment& env() {
  static Setup::Environment e;
  return e;
}
SetupFeatures& features() { return env().features ? *env().features : SetupFeatures::standIns(); }
bool& registered() {
  static bool r = false;
  return r;
}

pv::Error badArgs(const char* message) { return setupError("bad_args", message); }

// One connect of one source. It is current from its arrival on; whoever replaces it cancels its
// token and waits for `finished`.
struct Connect {
  CancelToken token;
  bool finished = false;
  std::vector<std::coroutine_handle<>> waiters;

  // The waiters are posted to the main actor instead of being resumed inside this call. Taking the
  // list out first leaves it empty, so no handle can be resumed twice.
  void finish() {
    finished = true;
    for (auto h : std::exchange(waiters, {})) MainActor::executor().post([h] { h.resume(); });
  }
};
// The newest connect of each source, keyed by source name. Older ones stay alive only through the
// coroutines that still hold them.
std::map<std::string, std::shared_ptr<Connect>>& connecting() {
  static std::map<std::string, std::shared_ptr<Connect>> c;
  return c;
}

// Holds a plain pointer (the caller keeps the connect alive): g++ 12 destroys a braced awaiter
// temporary of a co_await twice.
struct UntilFinished {
  explicit UntilFinished(Connect* connect) : c(connect) {}
  Connect* c;
  // A connect that has already ended never calls `finish` again, so waiting on it must not
  // suspend.
  bool await_ready() const { return c->finished; }
  void await_suspend(std::coroutine_handle<> h) { c->waiters.push_back(h); }
  void await_resume() const {}
};

// Runs one connect for a source after the one before it has fully ended, so the agent is not asked
// for two at once. Connects form a chain: if B waits for A and C arrives, C cancels B and waits
// for B. When A ends, B finds its token cancelled, skips its call and finishes, and then C goes
// ahead.
Task<ActionResult> connect(std::string source, std::string method, Dict params, Duration timeout) {
  auto mine = std::make_shared<Connect>();
  auto& table = connecting();
  std::shared_ptr<Connect> previous;
  if (auto it = table.find(source); it != table.end()) previous = it->second;
  // Entered before the wait, so that "source.cancel" or a newer connect reaches this one even
  // while it is still waiting its turn.
  table[source] = mine;
  if (previous) {
    previous->token.cancel();
    co_await UntilFinished(previous.get());
  }
  // The result that stands if this connect was cancelled while waiting; the agent then never hears
  // of it.
  pv::Result<Dict> reply = pv::fail(errCancelled());
  if (!mine->token.cancelled()) reply = co_await env().socket->call(method, std::move(params), timeout, mine->token);
  mine->finish();
  // Erases the entry only if it is still this connect's own. A newer connect may have replaced it
  // during the call, and removing that one would put it out of reach of "source.cancel".
  if (auto it = connecting().find(source); it != connecting().end() && it->second == mine) connecting().erase(it);
  if (reply) co_return Any(std::move(*reply));
  // Cancellation becomes the page's own "cancelled" code; other socket errors pass through
  // unchanged.
  if (pv::is(reply.error(), errCancelled())) co_return pv::fail(setupError("cancelled", "Stopped."));
  co_return pv::fail(reply.error());
}

bool isText(const Dict& args, const char* key) { return argString(args, key).has_value(); }
// None when the key is missing or holds something other than a boolean, so callers can tell a
// missing answer from a plain false.
std::optional<bool> strictBool(const Dict& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->second.get<bool>()) return std::nullopt;
  return *it->second.get<bool>();
}

// Sends one call to the agent and hands its reply or its error to the page as it is.
Task<ActionResult> forward(std::string method, Dict params) {
  auto reply = co_await env().socket->call(std::move(method), std::move(params));
  if (!reply) co_return pv::fail(reply.error());
  co_return Any(std::move(*reply));
}

Task<ActionResult> sourceConnect(Dict args) {
  auto source = argString(args, "source");
  if (!source) co_return pv::fail(badArgs("Choose a source."));
  // Everything the page sent except "source" goes on to the agent, extra keys included; only the
  // fields named below are checked here.
  Dict params = args;
  params.erase("source");
  if (*source == "email") {
    if (!isText(args, "address") || !isText(args, "appPassword"))
      co_return pv::fail(badArgs("Enter the address and app password."));
    co_return co_await connect(*source, "email.add", std::move(params), std::chrono::seconds(30));
  }
  if (*source == "roam") {
    if (!isText(args, "token")) co_return pv::fail(badArgs("Paste your Roam token."));
    co_return co_await connect(*source, "roam.add", std::move(params), std::chrono::seconds(30));
  }
  if (*source == "whatsapp")
    co_return co_await connect(*source, "whatsapp.link", std::move(params), Setup::longRunningTimeout);
  if (*source == "imessage") {
    // Either key picks the recheck method. Both are then removed, because they only choose the
    // method and are not parameters of it.
    bool recheck = strictBool(args, "recheckFullDisk").value_or(false) || strictBool(args, "recheck").value_or(false);
    params.erase("recheckFullDisk");
    params.erase("recheck");
    co_return co_await connect(*source, recheck ? "imessage.recheckFullDisk" : "imessage.setup", std::move(params),
                               Setup::longRunningTimeout);
  }
  co_return pv::fail(badArgs("Unknown source."));
}

const char* const kPermissionKinds[] = {"fullDisk", "accessibility", "contacts", "automation"};

void registerPermissions() {
  NativeBridge::registerAction("perm.status",
                               [](Dict) -> Task<ActionResult> { co_return Any(co_await features().permissionStatus()); });
  NativeBridge::registerAction("perm.request", [](Dict args) -> Task<ActionResult> {
    auto kind = argString(args, "kind");
    // Compared exactly, including case, so an unknown kind never reaches the features.
    if (!kind || std::none_of(std::begin(kPermissionKinds), std::end(kPermissionKinds),
                              [&](const char* k) { return *kind == k; }))
      co_return pv::fail(setupError("bad_args", "Unknown permission."));
    // Only the exact text "bluebubbles" makes this a request for that app; a missing or different
    // "app" counts as the app's own.
    co_return co_await features().requestPermission(*kind, argString(args, "app").value_or("") == "bluebubbles");
  });
  // Hides the guide of the environment, if there is one, and that of the features, since either
  // may be showing it.
  NativeBridge::registerAction("guide.hide", [](Dict) -> Task<ActionResult> {
    if (env().guide) env().guide->hide();
    features().hideGuide();
    co_return Any(Dict{});
  });
}

void registerKeepAwake() {
  NativeBridge::registerAction("keepAwake.status",
                               [](Dict) -> Task<ActionResult> { co_return Any(co_await features().keepAwakeStatus()); });
  NativeBridge::registerAction("keepAwake.apply",
                               [](Dict) -> Task<ActionResult> { co_return co_await features().applyKeepAwake(); });
  NativeBridge::registerAction("keepAwake.show",
                               [](Dict) -> Task<ActionResult> { co_return co_await features().showKeepAwake(); });
}

void registerMoveIn() {
  NativeBridge::registerAction("setup.moveIn", [](Dict) -> Task<ActionResult> { co_return co_await features().moveIn(); });
}

}  // namespace

const std::vector<std::string>& Setup::relayedEvents() {
  static const std::vector<std::string> names{"whatsapp.qr", "whatsapp.linked", "imessage.step",
                                              "counts",      "counts.end",      "ai.local.progress"};
  return names;
}

void Setup::setEnvironment(Environment e) { env() = e; }

// Forgets the registration and the running connects but keeps the environment. Actions are not
// removed from the bridge.
void Setup::resetForTesting() {
  registered() = false;
  connecting().clear();
}

// Repeated calls do nothing, which also keeps the agent's events from being subscribed twice and
// reaching the page twice.
void Setup::registerAll() {
  if (registered()) return;
  registered() = true;
  registerPermissions();
  registerKeepAwake();
  registerMoveIn();
  registerSetupActions();
  relayBridgeEvents();
}

void Setup::registerSetupActions() {
  NativeBridge::registerAction("setup.state", [](Dict) -> Task<ActionResult> { co_return Any(co_await state()); });
  NativeBridge::registerAction("source.connect", sourceConnect);
  // Only requests the stop and answers at once; the connect itself ends later and answers its own
  // request with "cancelled". The result is false when no connect of that source is in the table.
  NativeBridge::registerAction("source.cancel", [](Dict args) -> Task<ActionResult> {
    auto source = argString(args, "source");
    if (!source) co_return pv::fail(badArgs("Choose a source."));
    auto it = connecting().find(*source);
    if (it == connecting().end()) co_return Any(Dict{{"cancelled", false}});
    it->second->token.cancel();
    co_return Any(Dict{{"cancelled", true}});
  });
  NativeBridge::registerAction("source.counts",
                               [](Dict) -> Task<ActionResult> { co_return co_await forward("counts.subscribe", {}); });
  NativeBridge::registerAction("source.counts.stop",
                               [](Dict) -> Task<ActionResult> { co_return co_await forward("counts.unsubscribe", {}); });
  NativeBridge::registerAction("ai.setLevel", [](Dict args) -> Task<ActionResult> {
    auto level = argString(args, "level");
    if (!level || (*level != "off" && *level != "asked" && *level != "auto"))
      co_return pv::fail(badArgs("Unknown AI level."));
    // Built from the checked level alone, so other arguments from the page do not reach the agent.
    Dict params{{"level", *level}};  // built outside the co_await: g++ 12 rejects literals in braces there
    co_return co_await forward("ai.setLevel", std::move(params));
  });
  NativeBridge::registerAction("ai.local", [](Dict args) -> Task<ActionResult> {
    auto on = strictBool(args, "on");
    if (!on) co_return pv::fail(badArgs("Missing on."));
    Dict params{{"on", *on}};
    // Optional: without a model the key is left out altogether instead of being sent empty.
    if (auto model = argString(args, "model")) params.emplace("model", *model);
    co_return co_await forward("ai.local", std::move(params));
  });
  NativeBridge::registerAction("pair.approve", [](Dict args) -> Task<ActionResult> {
    auto code = argString(args, "code");
    // The limit is compared with `graphemeCount`, not with the byte length, and a count of exactly
    // 4096 is still accepted.
    if (!code || code->empty() || graphemeCount(*code, kMaxPairCode) > kMaxPairCode)
      co_return pv::fail(badArgs("Paste the code from your other device."));
    Dict params{{"code", *code}};
    co_return co_await forward("pair.approve", std::move(params));
  });
  NativeBridge::registerAction("pair.confirm", [](Dict args) -> Task<ActionResult> {
    // False is a valid answer and is forwarded as a refusal; only a missing or non-boolean "ok" is
    // an error.
    auto ok = strictBool(args, "ok");
    if (!ok) co_return pv::fail(badArgs("Missing ok."));
    Dict params{{"ok", *ok}};
    co_return co_await forward("pair.confirm", std::move(params));
  });
  NativeBridge::registerAction("recovery.save", [](Dict args) -> Task<ActionResult> {
    auto to = argString(args, "to").value_or("");
    // The recovery object of the environment comes first and the features are the fallback. For
    // "passwords" the fallback is also used when the recovery object has no password store.
    if (to == "pdf" && env().recovery) co_return co_await env().recovery->savePDF();
    if (to == "pdf") co_return co_await features().saveRecoveryPDF();
    if (to == "passwords" && env().recovery && env().recovery->savesToPasswords())
      co_return co_await env().recovery->saveToPasswords();
    if (to == "passwords") co_return co_await features().shareRecoveryKit();
    co_return pv::fail(badArgs("Choose where to save the kit."));
  });
}

// Builds the whole state even if the agent cannot be reached: a failed "status" call does not fail
// the action, it only leaves the agent's fields at their defaults.
Task<Dict> Setup::state() {
  Dict permissions = co_await features().permissionStatus();
  Dict keepAwake = co_await features().keepAwakeStatus();
  auto reply = co_await env().socket->call("status");
  const Dict empty;
  // With no reply this refers to the empty dictionary, so the lookups below need no separate
  // check. It is a reference into `reply`, which must stay alive and unchanged until the result is
  // built.
  const Dict& agent = reply ? *reply : empty;
  auto member = [&](const char* key, Any absent) {
    auto it = agent.find(key);
    return it == agent.end() ? absent : it->second;
  };
  bool saved = strictBool(agent, "recoverySaved").value_or(false);
  auto recoveryError = argString(agent, "recoveryError");

  if (env().defaults->boolValue(recoveryConfirmPendingKey)) {
    // Settles a notice that is still owed. With no reply, or with a recovery error and no saved
    // mark, the debt stays and the page sees false. If the agent already reports it saved, only
    // the flag is removed. Otherwise the notice is sent now, and only its delivery clears the flag
    // and turns `saved` true; a failed call leaves both for the next state request.
    if (!reply || (!saved && recoveryError)) {
      saved = false;
    } else if (saved) {
      (void)env().defaults->remove(recoveryConfirmPendingKey);
    } else if (co_await env().socket->call("recovery.saved")) {
      (void)env().defaults->remove(recoveryConfirmPendingKey);
      saved = true;
    }
  }

  // Missing agent members become null, an empty list or false. "bridgeReachable" tells the page
  // whether those come from a real reply, while "bridgeRunning" is the agent's own word.
  co_return Dict{{"account", member("account", Null{})},
                 {"keepAwake", std::move(keepAwake)},
                 {"permissions", std::move(permissions)},
                 {"sources", member("sources", List{})},
                 {"aiLevel", member("aiLevel", Null{})},
                 {"phonePaired", strictBool(agent, "phonePaired").value_or(false)},
                 {"recoverySaved", saved},
                 {"recoveryError", recoveryError ? Any(*recoveryError) : Any(Null{})},
                 {"bridgeReachable", reply.has_value()},
                 {"bridgeRunning", strictBool(agent, "running").value_or(false)},
                 {"moveInNeeded", features().moveInNeeded()}};
}

void Setup::relayBridgeEvents() {
  // Each event keeps its name on the way to the page. The callback holds its own copy of the name,
  // because it runs long after this loop.
  for (const auto& name : relayedEvents())
    (void)env().socket->subscribe(name, [name](const Dict& data) { NativeBridge::emit(name, data); });
}

}  // namespace postvine
