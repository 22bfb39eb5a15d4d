// The page's only way to native code, and native code's way to push events to the page.
//
// The page posts {"action": text, "id": text or number, "args": object} to the script message
// handler "pv"; the bridge answers only the main frame of the app origin, runs the action's handler
// as a task on the main actor and answers by evaluating
//   window.__pvNative && window.__pvNative.reply({"id":…,"ok":true,"result":…});
//   window.__pvNative && window.__pvNative.reply({"id":…,"ok":false,"error":{"code":…,"message":…}});
// Events go out as window.__pvNative && window.__pvNative.event({"type":…,"data":…}); to every
// attached view that shows the app origin. Every result and datum passes `jsonSafe` first.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/mac/core/native_error.hpp"
#include "apps/mac/core/task.hpp"
#include "apps/mac/core/value.hpp"
#include "apps/mac/core/web_policy.hpp"
#include "common/error.hpp"

namespace postvine {

// What the bridge needs of a web view: the address it shows and a way to run a script in it.
class ScriptTarget {
 public:
  virtual ~ScriptTarget() = default;
  virtual std::optional<std::string> currentUrl() const = 0;
  virtual void evaluateScript(const std::string& script) = 0;
};

// An action's result: a value (none for "no result") or the error the page is told about.
using ActionResult = pv::Result<Any>;
using ActionHandler = std::function<Task<ActionResult>(Dict args)>;

// The page's error for a handler's failure, first match wins: a NativeError, a control-socket
// failure, a CodedError payload, anything else ("failed", logged with the action's name).
NativeError pageError(const pv::Error& e, std::string_view action);

// The delivery scripts.
std::string replyScript(const Any& id, const ActionResult& result, std::string_view action);
std::string eventScript(std::string_view name, const Any& safeData);

class NativeBridge {
 public:
  static constexpr const char* handlerName = "pv";
  static NativeBridge& shared();

  static void registerAction(std::string name, ActionHandler handler);
  static bool isRegistered(std::string_view name);
  // Action names in the order in which they were last registered.
  static std::vector<std::string> registeredActions();

  // Held weakly; a released view drops out by itself.
  void attach(std::weak_ptr<ScriptTarget> view);

  // Any thread: converts at once, delivers on the main actor to every attached view on the app
  // origin.
  static void emit(std::string name, const Any& data);
  // Main thread: to that one view, at once (when it shows the app origin).
  void emitTo(std::string_view name, const Any& data, ScriptTarget& view);

  // The script-message callback: `body` is the posted value (none when it could not be read),
  // `frame` the frame that posted it as the web process saw it. Main thread.
  void receive(std::string_view handler, const Any& body, const FrameInfo& frame,
               const std::shared_ptr<ScriptTarget>& view);

 private:
  static void send(const std::string& script, ScriptTarget& view);
  std::vector<std::weak_ptr<ScriptTarget>> views_;
};

}  // namespace postvine
