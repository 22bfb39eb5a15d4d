/*
 * Turns raw operating-system answers into one of three status words and decides which prompt or
 * settings pane a request leads to. For one of the app's own requests it records in the user
 * defaults that the kind was asked for, tests the permission, prompts or opens the guide where
 * needed, and last reads the status again for the reply. That record lets a plain yes-or-no test
 * tell a refusal from a question not yet put. The guide gets callbacks that point back into this
 * object, which must therefore outlive it.
 */
#include "apps/mac/core/permissions.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "apps/mac/core/setup_error.hpp"

namespace postvine {
namespace {

constexpr PermissionKind kGuideSteps[] = {PermissionKind::fullDisk, PermissionKind::accessibility};

std::string askedKey(PermissionKind kind) { return std::string("perm.asked.") + permissionInfo(kind).raw; }

}  // namespace

const std::array<PermissionInfo, 4> kPermissions{{
    {PermissionKind::fullDisk, "fullDisk", "Full Disk Access", "Privacy_AllFiles"},
    {PermissionKind::accessibility, "accessibility", "Accessibility", "Privacy_Accessibility"},
    {PermissionKind::contacts, "contacts", "Contacts", "Privacy_Contacts"},
    {PermissionKind::automation, "automation", "Automation", "Privacy_Automation"},
}};

// Indexes the table by the enum's value, so the rows of kPermissions must stay in the order of
// PermissionKind.
const PermissionInfo& permissionInfo(PermissionKind kind) { return kPermissions[static_cast<size_t>(kind)]; }

std::optional<PermissionKind> permissionKind(std::string_view raw) {
  for (const auto& p : kPermissions)
    if (raw == p.raw) return p.kind;
  return std::nullopt;
}

// The first probe with a clear answer decides: a file that opens means granted, EPERM or EACCES
// means not granted. Any other error, such as ENOENT for a file that does not exist, says nothing
// about the permission, so the next probe is tried. With no clear answer from the whole list the
// result is false.
bool Permissions::fullDiskGranted() {
  static const char* const probes[] = {"Library/Application Support/com.apple.TCC/TCC.db", "Library/Messages/chat.db",
                                       "Library/Safari/Bookmarks.plist"};
  std::string home = system_.homeDirectory();
  for (const char* probe : probes) {
    int err = system_.openForReading(home + "/" + probe);
    if (err == 0) return true;
    if (err == EPERM || err == EACCES) return false;
  }
  return false;
}

bool Permissions::asked(PermissionKind kind) { return defaults_.boolValue(askedKey(kind)); }

Task<std::string> Permissions::automationStatus() {
  int code = co_await system_.appleEventPermission(false);
  const char* word = code == kAENoError               ? "granted"
                     : code == kAEEventNotPermitted   ? "denied"
                     : code == kAEWouldRequireConsent ? "notAsked"
                                                      : nullptr;
  // Each definite answer is stored, so that it can stand in later: with "granted" stored, a code
  // outside the three known ones still yields "granted". With nothing stored the result is
  // "notAsked".
  if (word) {
    (void)defaults_.set(automationLastKey, std::string(word));
    co_return word;
  }
  auto last = defaults_.value(automationLastKey);
  if (last && last->get<std::string>()) co_return *last->get<std::string>();
  co_return "notAsked";
}

Task<std::string> Permissions::status(PermissionKind kind) {
  // For tests that answer only yes or no: "no" reads as "denied" once the asked flag is set and as
  // "notAsked" before that.
  auto unlessAsked = [&](bool granted) -> std::string {
    if (granted) return "granted";
    return asked(kind) ? "denied" : "notAsked";
  };
  switch (kind) {
    case PermissionKind::fullDisk: co_return unlessAsked(fullDiskGranted());
    case PermissionKind::accessibility: co_return unlessAsked(system_.accessibilityTrusted(false));
    case PermissionKind::contacts: {
      int a = system_.contactsAuthorization();
      co_return a == 0 ? "notAsked" : (a == 1 || a == 2) ? "denied" : "granted";
    }
    case PermissionKind::automation: co_return co_await automationStatus();
  }
  co_return "notAsked";
}

Task<Dict> Permissions::statusDict() {
  Dict out;
  for (const auto& p : kPermissions) out[p.raw] = co_await status(p.kind);
  co_return out;
}

void Permissions::openPaneWithGuide(PermissionKind kind, std::string app, std::function<Task<bool>()> check) {
  bool own = app == "Postvine";
  // The guide's default test for the app's own requests. A guide for another app gets none,
  // because these tests speak only for this process.
  if (own && !check) check = [this, kind]() -> Task<bool> { co_return co_await status(kind) == "granted"; };
  int step = 1, total = 1;
  if (own && std::find(std::begin(kGuideSteps), std::end(kGuideSteps), kind) != std::end(kGuideSteps)) {
    // Both numbered steps have synchronous tests, so the pending list needs no waiting.
    auto granted = [&](PermissionKind k) {
      return k == PermissionKind::fullDisk ? fullDiskGranted() : system_.accessibilityTrusted(false);
    };
    // The requested kind is listed even if it is already granted, so the search below finds it.
    // Example: asking for accessibility while Full Disk Access is missing gives step 2 of 2; with
    // Full Disk Access granted it gives step 1 of 1.
    std::vector<PermissionKind> pending;
    for (auto k : kGuideSteps)
      if (k == kind || !granted(k)) pending.push_back(k);
    step = static_cast<int>(std::find(pending.begin(), pending.end(), kind) - pending.begin()) + 1;
    total = static_cast<int>(pending.size());
  }
  std::function<void()> onGranted;
  if (kind == PermissionKind::fullDisk && check) onGranted = [this] { system_.restartBridgeAgent(); };
  system_.showGuide({kind, std::move(app), step, total, std::move(check), std::move(onGranted)});
}

Task<ActionResult> Permissions::request(PermissionKind kind, bool forBlueBubbles) {
  if (forBlueBubbles) {
    openPaneWithGuide(kind, "BlueBubbles");
  } else {
    auto asked = co_await ask(kind);
    if (!asked) co_return pv::fail(asked.error());
  }
  // Read after the request, so a kind that is still not granted now shows "denied" rather than
  // "notAsked" where the asked flag counts.
  std::string state = co_await status(kind);
  co_return Any(Dict{{"kind", std::string(permissionInfo(kind).raw)}, {"state", std::move(state)}});
}

Task<pv::Status> Permissions::ask(PermissionKind kind) {
  (void)defaults_.set(askedKey(kind), true);
  switch (kind) {
    case PermissionKind::fullDisk:
      if (!fullDiskGranted()) openPaneWithGuide(kind);
      break;
    case PermissionKind::accessibility:
      if (system_.accessibilityTrusted(false)) break;
      // The system's own accessibility prompt is requested only once, tracked by this flag; the
      // pane with the guide opens on every request that finds no trust.
      if (!defaults_.boolValue(axListedKey)) {
        (void)defaults_.set(axListedKey, true);
        (void)system_.accessibilityTrusted(true);
      }
      openPaneWithGuide(kind);
      break;
    case PermissionKind::contacts: {
      int a = system_.contactsAuthorization();
      if (a == 3) break;
      // Only an undetermined state leads to the system's prompt, and its error becomes the result
      // of the request. States 1 and 2 go to the settings pane instead.
      if (a == 0) {
        co_return co_await system_.requestContactsAccess();
      }
      openPaneWithGuide(kind);
      break;
    }
    case PermissionKind::automation: {
      int code = co_await system_.appleEventPermission(false);
      if (code == kAENoError) break;
      if (code == kAEEventNotPermitted) {
        openPaneWithGuide(kind);
        break;
      }
      (void)co_await system_.launchMessagesQuietly();
      // Messages was launched first because the permission test gives no definite answer while it
      // is not running. Only a definite answer replaces the stored one.
      code = co_await system_.appleEventPermission(true);
      if (code == kAENoError) (void)defaults_.set(automationLastKey, std::string("granted"));
      if (code == kAEEventNotPermitted) {
        (void)defaults_.set(automationLastKey, std::string("denied"));
        openPaneWithGuide(kind);
      }
      break;
    }
  }
  co_return pv::Status{};
}

}  // namespace postvine
