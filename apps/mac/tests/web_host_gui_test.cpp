// The web view host's own time-out on the page loads it starts, on a real X display against the
// local https origin: a page whose server never answers is stopped once the time-out has passed,
// leaving no page and no finished load; a page whose answer has begun to arrive is not stopped,
// however long its body takes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/platform/glib_executor.hpp"
#include "apps/mac/platform/gtk_web_host.hpp"
#include "testing/pageorigin/page_origin.hpp"

namespace postvine::gtk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WebHostGui : public ::testing::Test {
 protected:
  static constexpr auto kTimeout = 1000ms;

  void SetUp() override {
    if (!getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    MainActor::set(&mainActor);
    Log::setSink([this](LogLevel, const std::string& category, std::string_view m) {
      std::lock_guard lk(mu);
      logs.push_back(category + ": " + std::string(m));
    });
    origin.start();
    char tmpl[] = "/tmp/pvwebhost-XXXXXX";
    support = mkdtemp(tmpl);
    AppConfig::useForTesting({AppConfig::Origin{"localhost", origin.port()}, {}, support});
    context = webkit_web_context_new();
    GtkWebHost::configureContext(context, PV_BINARY_DIR "/apps/mac/webext");
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(origin.serverCertificatePem().c_str(), -1, nullptr);
    webkit_web_context_allow_tls_certificate_for_host(context, cert, "localhost");
    g_object_unref(cert);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    host = GtkWebHost::make(context, {std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout)});
    gtk_container_add(GTK_CONTAINER(window), host->widget());
    gtk_widget_show_all(window);
    host->onLoad = [this] { ++finished; };
    g_signal_connect(host->view(), "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char*, GError* e, gpointer p) {
                       static_cast<WebHostGui*>(p)->failures.push_back(e ? e->message : "");
                       return FALSE;
                     }),
                     this);
    // The view's first page, untimed: a load the host stops before the view's web process is up
    // is lost there and never ends, which a 60-second limit never meets.
    webkit_web_view_load_uri(host->view(), AppConfig::url("/").c_str());
    ASSERT_TRUE(runUntil([&] { return finished > 0; }, 20s));
    finished = 0;
    failures.clear();
  }
  void TearDown() override {
    if (window) gtk_widget_destroy(window);
    host.reset();
    if (context) g_object_unref(context);
    if (!support.empty()) std::filesystem::remove_all(support);
    Log::setSink({});
  }

  // Runs the main loop until `done` holds or `limit` has passed; answers whether it held.
  template <class Pred>
  bool runUntil(Pred done, std::chrono::milliseconds limit) {
    bool late = false;
    guint guard = g_timeout_add(static_cast<guint>(limit.count()), +[](gpointer p) {
      *static_cast<bool*>(p) = true;
      return G_SOURCE_REMOVE;
    }, &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(guard);
    return done();
  }
  bool logged(const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  GLibExecutor mainActor;
  testing::PageOrigin origin;
  std::filesystem::path support;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  std::shared_ptr<GtkWebHost> host;
  int finished = 0;
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::string> logs;
};

TEST_F(WebHostGui, ALoadThatIsNeverAnsweredIsStoppedAtItsTimeOut) {
  auto started = Clock::now();
  host->loadUrl(AppConfig::url("/silent"));
  ASSERT_TRUE(runUntil([&] { return !failures.empty(); }, 20s)) << "the load was never stopped";
  EXPECT_GE(Clock::now() - started, kTimeout);
  EXPECT_TRUE(logged("app: page load timed out"));
  ASSERT_TRUE(runUntil([&] { return !host->isLoading(); }, 5s));
  EXPECT_EQ(finished, 0) << "a stopped load is no finished navigation";
  EXPECT_EQ(host->committedUri, AppConfig::url("/")) << "the page shown before stays";
  // A later load starts afresh, with a time-out of its own.
  host->loadUrl(AppConfig::url("/away"));
  ASSERT_TRUE(runUntil([&] { return finished > 0; }, 20s));
  EXPECT_EQ(host->committedUri, AppConfig::url("/away"));
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(WebHostGui, APageWhoseAnswerIsArrivingIsNotStopped) {
  host->loadUrl(AppConfig::url("/trickle"));
  // The set-up's page is committed already: only the trickling page's own commit says its answer
  // has begun to arrive.
  ASSERT_TRUE(runUntil([&] { return host->committedUri == AppConfig::url("/trickle"); }, 20s));
  // Well past the time-out, the body is still arriving and nothing stopped it.
  auto committed = Clock::now();
  runUntil([&] { return !failures.empty(); }, std::chrono::duration_cast<std::chrono::milliseconds>(3 * kTimeout));
  EXPECT_GE(Clock::now() - committed, 3 * kTimeout);
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(host->isLoading());
  EXPECT_FALSE(logged("app: page load timed out"));
}

}  // namespace
}  // namespace postvine::gtk
