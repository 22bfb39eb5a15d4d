// Recording fakes of the platform ports, for tests of the core's logic without a desktop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/mac/core/app_shell.hpp"
#include "apps/mac/core/login_item.hpp"

namespace postvine::fakes {

class RecordingWindow : public WindowPort {
 public:
  std::vector<std::string> calls;
  bool visible = false;
  void showAndActivate() override {
    calls.push_back("showAndActivate");
    visible = true;
  }
  void orderFrontQuietly() override {
    calls.push_back("orderFrontQuietly");
    visible = true;
  }
  bool isVisible() const override { return visible; }
};

// A web view that records loads and scripts; `loading` and the address are set by the test.
class RecordingWebView : public WebViewPort {
 public:
  std::optional<std::string> url;
  bool loading = false;
  std::vector<std::string> calls;  // "load <url>", "script <text>", "reload"
  std::optional<std::string> currentUrl() const override { return url; }
  void evaluateScript(const std::string& s) override { calls.push_back("script " + s); }
  bool isLoading() const override { return loading; }
  void loadUrl(const std::string& u) override {
    calls.push_back("load " + u);
    url = u;
    loading = true;
  }
  void reload() override { calls.push_back("reload"); }
};

class RecordingLoginService : public LoginService {
 public:
  bool enabled = false;
  std::optional<long> refuseWith;
  std::vector<bool> sets;
  bool isEnabled() override { return enabled; }
  pv::Result<void> setEnabled(bool on, long* code) override {
    sets.push_back(on);
    if (refuseWith) {
      *code = *refuseWith;
      return pv::fail("refused");
    }
    enabled = on;
    return {};
  }
};

}  // namespace postvine::fakes
