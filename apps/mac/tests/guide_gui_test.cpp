// The guide panel on a real X display: the first show loads the bundled page, which reports
// ready and receives the step; the panel window comes up beside the settings window (14 points to
// its right, tops aligned), and hide fades it out and takes it off screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "apps/mac/platform/glib_executor.hpp"
#include "apps/mac/platform/gtk_guide_panel.hpp"

namespace postvine::gtk {
namespace {

class DisplayOpen : public ::testing::Environment {
 public:
  void SetUp() override {
    if (getenv("DISPLAY")) ok = gtk_init_check(nullptr, nullptr);
  }
  static inline bool ok = false;
};
[[maybe_unused]] auto* const guideDisplay = ::testing::AddGlobalTestEnvironment(new DisplayOpen);

// Runs the main loop until `done` or 20 s; a wake-up source keeps the blocking iteration short.
bool runUntil(const std::function<bool()>& done) {
  guint wake = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  return done();
}

// The text of `script`'s result in the page, once it came.
std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer p) {
        auto* o = static_cast<Out*>(p);
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, nullptr)) {
          char* s = jsc_value_to_string(value);
          o->text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        }
        o->done = true;
      },
      &out);
  runUntil([&] { return out.done; });
  return out.text;
}

struct FixedWindow : SettingsWindowFinder {
  std::optional<Rect> at;
  std::optional<Rect> frame() override { return at; }
};

TEST(GuideGui, ShowsTheBundledPageNextToTheWindowAndHidesAgain) {
  if (!DisplayOpen::ok) GTEST_SKIP() << "no display";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the web view's process cannot load under a sanitizer";
#endif
  GLibExecutor mainActor;
  MainActor::set(&mainActor);
  GtkGuidePanel panel(std::filesystem::path(PV_BINARY_DIR) / "apps/mac/Resources/guide.html");
  FixedWindow window;
  window.at = Rect{100, 300, 500, 400};
  Guide guide(panel, window);
  panel.onMessage = [&](const Any& body) { guide.receive(body); };

  guide.show(Guide::Spec{Guide::Scene::toggle, "Full Disk Access", "Postvine", 1, 2, std::nullopt, {}, {}});
  ASSERT_TRUE(runUntil([&] { return guide.ready() && panel.visible(); }));
  std::string uri = webkit_web_view_get_uri(panel.view());
  EXPECT_EQ(uri.rfind("file://", 0), 0u) << uri;
  EXPECT_NE(uri.find("/Resources/guide.html"), std::string::npos) << uri;
  EXPECT_EQ(evaluate(panel.view(), "document.getElementById('title').textContent"), "Switch on Postvine");
  EXPECT_EQ(evaluate(panel.view(), "document.getElementById('count').textContent"), "Step 1 of 2");

  int rootHeight = gdk_window_get_height(gdk_get_default_root_window());
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(panel.window()), &x, &y);
  gtk_window_get_size(GTK_WINDOW(panel.window()), &w, &h);
  EXPECT_EQ(x, 100 + 500 + 14);
  EXPECT_EQ(y, rootHeight - 700) << "tops aligned with the settings window";
  EXPECT_EQ(w, 296);
  EXPECT_EQ(h, 252);

  // A link to the web does not navigate the guide.
  evaluate(panel.view(), "location.href = 'https://example.com/'; 'sent'");
  runUntil([] { return !g_main_context_pending(nullptr); });
  EXPECT_EQ(std::string(webkit_web_view_get_uri(panel.view())), uri);

  // The page's close button posts "close": the panel fades out and leaves the screen.
  evaluate(panel.view(), "document.getElementById('close').click(); 'clicked'");
  EXPECT_TRUE(runUntil([&] { return !panel.visible(); }));
}

}  // namespace
}  // namespace postvine::gtk
