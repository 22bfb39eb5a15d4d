// One page action through the real web view and back, next to the control-socket call alone, in
// the same run and both awaited on the GLib main loop: the page posts "bench.ping", the native
// handler calls the fake agent's "ping" over the control socket, and the reply script runs in the
// page, whose replaced `__pvNative.reply` posts "bench.done" back. So the page figure holds one
// script injection and one extra page post beyond the action's own round trip.
//
// Needs a display (Xvfb) and the web-process module of the build tree:
//   xvfb-run -a build/default/bench/app/pv_bench_webview --benchmark_repetitions=3 \
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/control_socket.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_bridge.hpp"
#include "apps/mac/platform/glib_executor.hpp"
#include "apps/mac/platform/gtk_web_host.hpp"
#include "testing/fakeagent/fake_agent.hpp"
#include "testing/pageorigin/page_origin.hpp"

namespace {

using namespace postvine;

struct WebEnv {
  bool ok = false;
  std::unique_ptr<gtk::GLibExecutor> mainActor;
  testing::PageOrigin origin;
  std::string root;
  std::unique_ptr<testing::FakeAgent> agent;
  PollLoop queue;
  std::unique_ptr<ControlSocket> socket;
  std::shared_ptr<gtk::GtkWebHost> host;
  int64_t done = -1;

  WebEnv() {
    if (!getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) return;
    Log::setSink([](LogLevel, const std::string&, std::string_view) {});
    mainActor = std::make_unique<gtk::GLibExecutor>();
    MainActor::set(mainActor.get());
    origin.start();
    char tmpl[] = "/tmp/pvbenchweb-XXXXXX";
    root = mkdtemp(tmpl);
    AppConfig::useForTesting({AppConfig::Origin{"localhost", origin.port()}, {}, std::filesystem::path(root)});
    agent = std::make_unique<testing::FakeAgent>(root + "/bridge/control.sock");
    agent->script("ping", testing::FakeAgent::result(R"({"pong":true})"));
    agent->start();
    queue.start();
    socket = std::make_unique<ControlSocket>(root + "/bridge/control.sock", queue);

    NativeBridge::registerAction("bench.ping", [this](Dict) -> Task<ActionResult> {
      auto r = co_await socket->call("ping");
      if (!r) co_return pv::fail(r.error());
      co_return Any(std::move(*r));
    });
    NativeBridge::registerAction("bench.done", [this](Dict args) -> Task<ActionResult> {
      done = argInt(args, "n").value_or(-2);
      co_return Any();
    });

    WebKitWebContext* context = webkit_web_context_get_default();
    gtk::GtkWebHost::configureContext(context, PV_BINARY_DIR "/apps/mac/webext");
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(origin.serverCertificatePem().c_str(), -1, nullptr);
    webkit_web_context_allow_tls_certificate_for_host(context, cert, "localhost");
    g_object_unref(cert);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    host = gtk::GtkWebHost::make(context);
    gtk_container_add(GTK_CONTAINER(window), host->widget());
    gtk_widget_show_all(window);
    bool loaded = false;
    host->onLoad = [&loaded] { loaded = true; };
    host->loadUrl(AppConfig::url("/"));
    if (!pump([&] { return loaded; })) return;
    host->evaluateScript(
        "window.__pvNative.reply = o => { if (typeof o.id === 'number' && o.id >= 1000) "
        "window.webkit.messageHandlers.pv.postMessage({action: 'bench.done', id: 'd', args: {n: o.id}}); };");
    ok = true;
  }

  // Runs the main loop until `until` holds; false after 10 s.
  static bool pump(const std::function<bool()>& until) {
    gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!until()) {
      if (g_get_monotonic_time() > end) return false;
      g_main_context_iteration(nullptr, TRUE);
    }
    return true;
  }
};

WebEnv& env() {
  static WebEnv* e = new WebEnv;  // lives to the end: WebKit's objects are not torn down
  return *e;
}

void BM_PageActionThroughWebView(benchmark::State& state) {
  auto& e = env();
  if (!e.ok) return state.SkipWithError("no display or the test page did not load");
  int64_t n = 1000;
  for (auto _ : state) {
    ++n;
    e.host->evaluateScript("post({action: 'bench.ping', id: " + std::to_string(n) + "});");
    if (!WebEnv::pump([&] { return e.done == n; })) return state.SkipWithError("no reply");
  }
}

void BM_ControlSocketCallOnMainLoop(benchmark::State& state) {
  auto& e = env();
  if (!e.ok) return state.SkipWithError("no display or the test page did not load");
  for (auto _ : state) {
    bool done = false;
    spawn<int>(*e.mainActor, [&]() -> Task<int> {
      (void)co_await e.socket->call("ping");
      done = true;
      co_return 0;
    }, [](int) {});
    if (!WebEnv::pump([&] { return done; })) return state.SkipWithError("no reply");
  }
}

double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_PageActionThroughWebView)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);
BENCHMARK(BM_ControlSocketCallOnMainLoop)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);

}  // namespace
