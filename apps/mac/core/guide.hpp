// The guide panel's controller: a small floating panel with the bundled guide page that walks the
// user through one step in the system's settings (switching a permission on, automatic login).
// `show` replaces the step and starts the guide task: look for the settings window (12 tries,
// 150 ms apart), place the panel beside it without animation, bring it up and tell the page
// "guide.shown()", then once a second ask the step's `check`; on its first true answer run the
// step's `onGranted` once and tell the page "guide.granted()", otherwise follow the window with an
// animated placement. `hide` ends the task, forgets the step and fades the panel out; a fade that
// started before a newer `show` leaves the panel up (the generation count tells them apart).
//
// The page talks back with {"action": "ready" | "done" | "close"}. The panel, the page and the
// settings window are ports; the waits run on the main actor's executor, so tests drive them with
// a manual clock. Main actor only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/mac/core/guide_geometry.hpp"
#include "apps/mac/core/task.hpp"
#include "apps/mac/core/value.hpp"

namespace postvine {

// The floating panel and its web view. `build` is called once, on the first `show`.
class GuidePanelPort {
 public:
  virtual ~GuidePanelPort() = default;
  virtual void build() = 0;
  virtual bool visible() const = 0;
  // Moves the panel; `animated` (0.25 s, ease in and out) only while it is visible.
  virtual void setFrame(const Rect& frame, bool animated) = 0;
  virtual void bringUp() = 0;  // full opacity, in front, without activating the application
  // Takes the panel's opacity to 0 over 0.12 s, then calls `done` on the main actor.
  virtual void fadeOut(std::function<void()> done) = 0;
  virtual void orderOut() = 0;  // off screen, opacity back to 1
  virtual void evaluate(const std::string& script) = 0;  // fire and forget
  virtual GuideScreens screens() const = 0;
};

// The system settings window's frame (bottom-left origin), or none.
class SettingsWindowFinder {
 public:
  virtual ~SettingsWindowFinder() = default;
  virtual std::optional<Rect> frame() = 0;
};

// Every wait of the guide task.
struct GuideSettings {
  int findTries = 12;
  Duration findInterval = std::chrono::milliseconds(150);
  Duration pollInterval = std::chrono::seconds(1);
};

class Guide {
 public:
  using Settings = GuideSettings;
  enum class Scene { toggle, automation, autoLogin };
  static const char* rawValue(Scene s);
  static std::optional<Scene> scene(std::string_view raw);

  struct Spec {
    Scene scene;
    std::string pane, app;
    int step = 1, total = 1;
    std::optional<std::string> user;
    std::function<Task<bool>()> check;
    std::function<void()> onGranted;
  };

  Guide(GuidePanelPort& panel, SettingsWindowFinder& finder, Settings settings = {});
  ~Guide();

  void show(Spec spec);
  void hide();
  // A message the page posted to the "guide" handler.
  void receive(const Any& body);
  // Only file URLs may load in the guide's web view.
  static bool allowsNavigation(std::string_view url);

  bool ready() const { return ready_; }
  int64_t generation() const { return generation_; }

 private:
  Detached run(CancelToken token);
  std::optional<Rect> findWindow();
  void place(bool animated);
  void configure();

  GuidePanelPort& panel_;
  SettingsWindowFinder& finder_;
  Settings settings_;
  bool built_ = false;
  bool ready_ = false;
  std::optional<Spec> spec_;
  std::optional<CancelToken> poll_;
  std::optional<Rect> lastSettingsFrame_;
  bool finishing_ = false;
  int64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace postvine
