/*
 * Connects web pages with native handlers: actions come in through `receive`, while replies and
 * events go out as calls on `window.__pvNative`. `receive` checks the message, looks up the
 * handler by name, runs it on the main executor and answers under the page's own id. `emit`
 * addresses the attached views and `emitTo` a single one; like the replies, both end in `send`,
 * which looks at the view's current URL just before evaluating. The handler table and its order
 * are process-wide and have no lock.
 */
#include "apps/mac/core/native_bridge.hpp"

#include "apps/mac/core/control_protocol.hpp"
#include "apps/mac/core/log.hpp"
#include "common/json_writer.hpp"

namespace postvine {
namespace {

std::map<std::string, ActionHandler, std::less<>>& handlers() {
  static std::map<std::string, ActionHandler, std::less<>> h;
  return h;
}

std::vector<std::string>& registrationOrder() {
  static std::vector<std::string> order;
  return order;
}

std::string deliveryScript(std::string_view function, const std::string& json) {
  // The leading test makes the script do nothing on a page that has not defined the object.
  std::string s = "window.__pvNative && window.__pvNative.";
  s += function;
  s += "(";
  s += json;
  s += ");";
  return s;
}

}  // namespace

// The first matching error type decides. Any other error reaches the page only as the general
// "failed" message, and the log line names the action alone.
NativeError pageError(const pv::Error& e, std::string_view action) {
  if (auto n = pv::as<NativeError>(e)) return *n;
  if (auto f = pv::as<ControlFailure>(e)) return f->nativeError();
  if (auto c = pv::as<CodedError>(e)) return {c->code, c->message};
  Log::app().error("native action failed: " + std::string(action));
  return {"failed", "Something went wrong. Try again."};
}

std::string replyScript(const Any& id, const ActionResult& result, std::string_view action) {
  Dict reply{{"id", id}};
  if (result) {
    reply.emplace("ok", true);
    reply.emplace("result", jsonSafe(*result));
  } else {
    auto err = pageError(result.error(), action);
    reply.emplace("ok", false);
    reply.emplace("error", Dict{{"code", err.code}, {"message", err.message}});
  }
  return deliveryScript("reply", toJson(Any(std::move(reply))));
}

std::string eventScript(std::string_view name, const Any& safeData) {
  return deliveryScript("event", toJson(Any(Dict{{"type", std::string(name)}, {"data", safeData}})));
}

NativeBridge& NativeBridge::shared() {
  static NativeBridge b;
  return b;
}

void NativeBridge::registerAction(std::string name, ActionHandler handler) {
  // Registering a name again replaces its handler and moves the name to the end of the order. The
  // name is copied into the list first because the map line moves from it.
  std::erase(registrationOrder(), name);
  registrationOrder().push_back(name);
  handlers()[std::move(name)] = std::move(handler);
}

std::vector<std::string> NativeBridge::registeredActions() { return registrationOrder(); }

bool NativeBridge::isRegistered(std::string_view name) { return handlers().find(name) != handlers().end(); }

void NativeBridge::attach(std::weak_ptr<ScriptTarget> view) {
  std::erase_if(views_, [](auto& w) { return w.expired(); });
  views_.push_back(std::move(view));
}

void NativeBridge::emit(std::string name, const Any& data) {
  // The script is built right away, so later changes to the caller's data do not affect it. The
  // views are chosen when the posted task runs, so one attached in between gets the event too.
  std::string script = eventScript(name, jsonSafe(data));
  MainActor::executor().post([script = std::move(script)] {
    auto& self = shared();
    std::erase_if(self.views_, [](auto& w) { return w.expired(); });
    // The loop runs over a copy, so an `attach` during delivery cannot invalidate it.
    auto views = self.views_;
    for (auto& w : views) {
      if (auto v = w.lock()) send(script, *v);
    }
  });
}

void NativeBridge::emitTo(std::string_view name, const Any& data, ScriptTarget& view) {
  send(eventScript(name, jsonSafe(data)), view);
}

void NativeBridge::send(const std::string& script, ScriptTarget& view) {
  auto url = view.currentUrl();
  if (!url || !isAppOrigin(*url)) return;  // navigated away, or never loaded
  view.evaluateScript(script);
}

void NativeBridge::receive(std::string_view handler, const Any& body, const FrameInfo& frame,
                           const std::shared_ptr<ScriptTarget>& view) {
  // A wrong handler name or a missing view ends here too, under the same log line.
  if (handler != handlerName || !view || !isTrusted(frame)) {
    Log::app().error("native message dropped: untrusted frame");
    return;
  }
  const Dict* msg = body.get<Dict>();
  if (!msg) return;
  auto action = argString(*msg, "action");
  if (!action) return;
  auto idIt = msg->find("id");
  if (idIt == msg->end()) return;
  const Any id = idIt->second;
  // Without a string or number as id no reply could be matched to its call, so the message is
  // dropped silently, as are those lacking an action or an id.
  if (!id.get<std::string>() && !id.get<int64_t>() && !id.get<double>()) return;
  Dict args;
  // Missing arguments, or ones that are not a dictionary, reach the handler as an empty
  // dictionary.
  if (auto a = msg->find("args"); a != msg->end() && a->second.get<Dict>()) args = *a->second.get<Dict>();

  auto it = handlers().find(*action);
  if (it == handlers().end()) {
    NativeError e{"unknown_action", "This version of the app doesn\u2019t do " + *action};
    send(replyScript(id, pv::fail(e.error()), *action), *view);
    return;
  }
  // The action does not keep the view alive; if the view has gone by the end, the reply is
  // dropped. `send` checks the URL again then, so a page that has meanwhile left the app's origin
  // gets no result.
  std::weak_ptr<ScriptTarget> weakView = view;
  // Copied, so registering the same name again while the action runs does not replace the handler
  // in use.
  ActionHandler h = it->second;
  std::string name = *action;
  spawn<ActionResult>(
      MainActor::executor(), [h, args = std::move(args)]() mutable { return h(std::move(args)); },
      [weakView, id, name](ActionResult r) {
        if (auto v = weakView.lock()) send(replyScript(id, r, name), *v);
      });
}

}  // namespace postvine
