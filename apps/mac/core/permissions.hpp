// The four privacy permissions the app needs (Full Disk Access, Accessibility, Contacts, control of
// Messages through Apple events), their status words ("granted", "denied", "notAsked"), and the
// request flows: the system's own prompt where one exists, otherwise the kind's settings pane with
// the guide panel beside it. Requests on behalf of BlueBubbles only open the pane and the guide.
//
// State lives in the user defaults only: "perm.asked.<kind>" and "perm.axListed" (set, never
// cleared) and "perm.automation.last", the last definite Apple-event answer, read while the test
// gives none (Messages not running). Everything the operating system answers comes through
// `PermissionSystem`.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/mac/core/native_bridge.hpp"
#include "apps/mac/core/task.hpp"
#include "apps/mac/core/user_defaults.hpp"

namespace postvine {

enum class PermissionKind { fullDisk, accessibility, contacts, automation };

struct PermissionInfo {
  PermissionKind kind;
  const char* raw;
  const char* paneName;
  const char* anchor;
};
// In the order of every status dictionary.
extern const std::array<PermissionInfo, 4> kPermissions;
const PermissionInfo& permissionInfo(PermissionKind kind);
std::optional<PermissionKind> permissionKind(std::string_view raw);

// Apple-event permission answers; any other code is not definite.
inline constexpr int kAENoError = 0;
inline constexpr int kAEEventNotPermitted = -1743;
inline constexpr int kAEWouldRequireConsent = -1744;

// One guide step beside a settings pane.
struct PermissionGuide {
  PermissionKind kind;
  std::string app;  // "Postvine" or "BlueBubbles"
  int step = 1, total = 1;
  std::function<Task<bool>()> check;  // none: the guide only follows the window
  std::function<void()> onGranted;    // none for every kind but Full Disk Access
};

class PermissionSystem {
 public:
  virtual ~PermissionSystem() = default;
  // Opens `path` read-only and closes it again: 0 when it opened, else the errno.
  virtual int openForReading(const std::string& path) = 0;
  virtual std::string homeDirectory() = 0;
  // The accessibility trust query; `prompt` asks the system to show its prompt.
  virtual bool accessibilityTrusted(bool prompt) = 0;
  // 0 not determined, 1 restricted, 2 denied, 3 authorized.
  virtual int contactsAuthorization() = 0;
  // Brings the app forward and asks for Contacts access; the error of the request passed on.
  virtual Task<pv::Status> requestContactsAccess() = 0;
  // May this process send Apple events to Messages; `ask` lets the system prompt.
  virtual Task<int> appleEventPermission(bool ask) = 0;
  // Starts Messages hidden when it is not running and waits a little for it; true when it runs.
  virtual Task<bool> launchMessagesQuietly() = 0;
  // Opens the kind's privacy pane and shows the step beside it.
  virtual void showGuide(PermissionGuide guide) = 0;
  // Restarts the bridge agent (after Full Disk Access was granted through the guide).
  virtual void restartBridgeAgent() = 0;
};

class Permissions {
 public:
  static constexpr const char* messagesBundleID = "com.apple.MessagesApp";
  static constexpr const char* automationLastKey = "perm.automation.last";
  static constexpr const char* axListedKey = "perm.axListed";

  Permissions(PermissionSystem& system, UserDefaults& defaults) : system_(system), defaults_(defaults) {}

  bool fullDiskGranted();
  bool asked(PermissionKind kind);
  Task<std::string> automationStatus();
  Task<std::string> status(PermissionKind kind);
  Task<Dict> statusDict();
  // Asks for one permission; the result is {"kind", "state"} read afterwards.
  Task<ActionResult> request(PermissionKind kind, bool forBlueBubbles);
  // Step and total count the pending numbered steps (Full Disk Access, then Accessibility) for
  // this app's own requests; every other request is step 1 of 1.
  void openPaneWithGuide(PermissionKind kind, std::string app = "Postvine", std::function<Task<bool>()> check = {});

 private:
  Task<pv::Status> ask(PermissionKind kind);
  PermissionSystem& system_;
  UserDefaults& defaults_;
};

}  // namespace postvine
