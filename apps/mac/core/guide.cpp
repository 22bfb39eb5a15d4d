/*
 * Takes the user through one settings step: a coroutine waits for the settings window, places the
 * panel and polls the step's check until it is granted. Each show starts a run with a fresh token
 * and cancels the one before, which then ends at its next look at the token. The page can be
 * configured only when both the step and its "ready" message are there, so show and receive each
 * send the configuration if the other half came first.
 */
#include "apps/mac/core/guide.hpp"

#include "apps/mac/core/sleep.hpp"

namespace postvine {

const char* Guide::rawValue(Scene s) {
  switch (s) {
    case Scene::toggle: return "toggle";
    case Scene::automation: return "automation";
    case Scene::autoLogin: return "autoLogin";
  }
  return "";
}

std::optional<Guide::Scene> Guide::scene(std::string_view raw) {
  // Searches through rawValue, so the two directions cannot disagree; a new scene must be added to
  // this list as well as to the switch.
  for (Scene s : {Scene::toggle, Scene::automation, Scene::autoLogin})
    if (raw == rawValue(s)) return s;
  return std::nullopt;
}

Guide::Guide(GuidePanelPort& panel, SettingsWindowFinder& finder, Settings settings)
    : panel_(panel), finder_(finder), settings_(settings) {}

Guide::~Guide() {
  *alive_ = false;
  if (poll_) poll_->cancel();
}

// rfind from position 0 can match only at the very start, so "file:" further along a URL does not
// count.
bool Guide::allowsNavigation(std::string_view url) { return url.rfind("file:", 0) == 0; }

std::optional<Rect> Guide::findWindow() { return qualifyingSettingsWindow(finder_.frame()); }

void Guide::configure() {
  if (!spec_) return;
  Dict step{{"scene", rawValue(spec_->scene)}, {"pane", spec_->pane}, {"app", spec_->app},
            {"step", spec_->step},             {"total", spec_->total}};
  if (spec_->user) step.emplace("user", *spec_->user);
  panel_.evaluate("guide.configure(" + jsonSafeText(Any(std::move(step))) + ")");
}

void Guide::place(bool animated) {
  if (!built_) return;
  auto frame = placeGuidePanel(findWindow(), lastSettingsFrame_, animated, panel_.screens());
  if (frame) panel_.setFrame(*frame, animated && panel_.visible());
}

void Guide::show(Spec spec) {
  spec_ = std::move(spec);
  finishing_ = false;
  ++generation_;
  if (!built_) {
    panel_.build();
    built_ = true;
  }
  if (ready_) configure();
  if (poll_) poll_->cancel();
  poll_ = CancelToken();
  run(*poll_);
}

void Guide::hide() {
  if (poll_) poll_->cancel();
  poll_.reset();
  spec_.reset();
  if (!built_ || !panel_.visible()) return;
  int64_t noted = generation_;
  std::weak_ptr<bool> alive = alive_;
  panel_.fadeOut([this, noted, alive] {
    auto a = alive.lock();
    // alive is tested first because reading generation_ goes through `this`, which may be gone by
    // the time the fade ends.
    if (!a || !*a || generation_ != noted) return;
    panel_.orderOut();
  });
}

void Guide::receive(const Any& body) {
  const Dict* d = body.get<Dict>();
  if (!d) return;
  auto action = argString(*d, "action");
  if (!action) return;
  if (*action == "ready") {
    ready_ = true;
    if (spec_) configure();
    if (built_ && panel_.visible()) panel_.evaluate("guide.shown()");
  } else if (*action == "done" || *action == "close") {
    hide();
  }
}

// `this` is touched only while `token` is not cancelled: show, hide and the destructor cancel it
// before the step or the guide goes away.
Detached Guide::run(CancelToken token) {
  Executor& ex = MainActor::executor();
  // With the default settings this waits at most 12 times 150 ms, 1.8 s; after that the panel is
  // placed even without a window.
  for (int i = 0; i < settings_.findTries && !findWindow(); ++i) {
    (void)co_await sleepFor(ex, settings_.findInterval, token);
    if (token.cancelled()) co_return;
  }
  place(false);
  panel_.bringUp();
  panel_.evaluate("guide.shown()");
  if (token.cancelled()) co_return;
  for (;;) {
    (void)co_await sleepFor(ex, settings_.pollInterval, token);
    if (token.cancelled() || !spec_) co_return;
    bool granted = false;
    if (spec_->check) {
      auto check = spec_->check;  // the step may be replaced while its check runs
      granted = co_await check();
      if (token.cancelled()) co_return;
    }
    if (granted) {
      if (!finishing_) {
        finishing_ = true;
        if (spec_ && spec_->onGranted) spec_->onGranted();
        panel_.evaluate("guide.granted()");
      }
      // Ends the polling but leaves the panel up and the step set, until hide or the next show.
      co_return;
    }
    place(true);
    if (token.cancelled()) co_return;
  }
}

}  // namespace postvine
