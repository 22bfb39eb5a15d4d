// The guide panel on the Linux desktop: an undecorated, keep-above GTK window of 296 × 252 that
// takes no focus, skips the task bar and pager, and holds a WebKitGTK view of the bundled guide
// page (Resources/guide.html beside the executable, read access to its folder). Only file URLs
// load in it. The page's messages to the "guide" handler go to `onMessage`, parsed from JSON.
//
// Moves are immediate: a window manager places GTK windows itself, so an animated move would
// fight it. The fade-out steps the window's opacity down over 0.12 s. Screen rectangles are
// turned to the y-up convention of the core here.
//
// No settings window exists on Linux: `NoSettingsWindow` never finds one, so the panel sits at
// the top-right corner of the main monitor's work area.
#pragma once

#include <filesystem>
#include <functional>

#include "apps/mac/core/guide.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace postvine::gtk {

class GtkGuidePanel : public GuidePanelPort {
 public:
  explicit GtkGuidePanel(std::filesystem::path page) : page_(std::move(page)) {}
  ~GtkGuidePanel() override;

  std::function<void(const Any&)> onMessage;

  void build() override;
  bool visible() const override;
  void setFrame(const Rect& frame, bool animated) override;
  void bringUp() override;
  void fadeOut(std::function<void()> done) override;
  void orderOut() override;
  void evaluate(const std::string& script) override;
  GuideScreens screens() const override;

  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  std::filesystem::path page_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  unsigned fadeTimer_ = 0;
  struct Fade;
};

class NoSettingsWindow : public SettingsWindowFinder {
 public:
  std::optional<Rect> frame() override { return std::nullopt; }
};

}  // namespace postvine::gtk
