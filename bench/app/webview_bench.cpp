// One page action through the real web view and back, next to the control-socket call alone, in
// the same run and both awaited on the GLib main loop: the page posts "bench.ping", the native
// handler calls the fake agent's "ping" over the control socket, and the reply script runs in the
// page, whose replaced `__pvNative.reply` posts "bench.done" back. So the page figure holds one
// script injection and one extra page post beyond the action's own round trip.
//
// The physical reference is a bare WebKitGTK view in the same process, with nothing of ours in
// it: its own web context (no extension), a script message handler registered in the UI process,
// a blank page. The same four crossings: a script posts {action, id}, the handler answers by
// evaluating a reply call, the page's reply function posts {action, id} back. BM_PageActionVsBare
// runs one of each per iteration and reports their time ratio, so both see the same load. On a
// loaded machine wall time is mostly waiting for the scheduler, so the two alone also report
// "tree_cpu_us": the CPU time per iteration of the whole process tree (this process, the web,
// network and helper processes), read from /proc once before and once after the run.
//
// Needs a display (Xvfb) and the web-process module of the build tree:
//   xvfb-run -a build/default/bench/app/pv_bench_webview --benchmark_repetitions=3
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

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
  WebKitWebView* bare = nullptr;
  int64_t bareDone = -1;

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
    ok = makeBare(window);
  }

  // The bare view: a UI-process script message handler on a context of its own.
  bool makeBare(GtkWidget* window) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(bareMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    WebKitWebContext* context = webkit_web_context_new();
    bare = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        nullptr));
    g_object_unref(content);
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    g_object_ref(box);
    gtk_container_remove(GTK_CONTAINER(window), box);
    GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_paned_pack1(GTK_PANED(paned), box, TRUE, FALSE);
    gtk_paned_pack2(GTK_PANED(paned), GTK_WIDGET(bare), TRUE, FALSE);
    g_object_unref(box);
    gtk_container_add(GTK_CONTAINER(window), paned);
    gtk_widget_show_all(window);
    bool loaded = false;
    auto onLoad = +[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
      if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
    };
    gulong id = g_signal_connect(bare, "load-changed", G_CALLBACK(onLoad), &loaded);
    webkit_web_view_load_html(bare,
                              "<!doctype html><script>window.reply = o => "
                              "window.webkit.messageHandlers.bare.postMessage({action: 'done', id: o.id});</script>",
                              "http://localhost/");
    bool ok = pump([&] { return loaded; });
    g_signal_handler_disconnect(bare, id);
    return ok;
  }

  // A "ping" is answered by evaluating the reply call; a "done" ends the round trip.
  static void bareMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebEnv*>(data);
    JSCValue* body = webkit_javascript_result_get_js_value(result);
    JSCValue* action = jsc_value_object_get_property(body, "action");
    JSCValue* id = jsc_value_object_get_property(body, "id");
    char* name = jsc_value_to_string(action);
    int64_t n = jsc_value_to_int32(id);
    if (g_strcmp0(name, "ping") == 0) {
      std::string script = "window.reply({id: " + std::to_string(n) + ", ok: true, result: {pong: true}});";
      webkit_web_view_evaluate_javascript(self->bare, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    } else {
      self->bareDone = n;
    }
    g_free(name);
    g_object_unref(action);
    g_object_unref(id);
  }

  bool pageAction(int64_t n) {
    host->evaluateScript("post({action: 'bench.ping', id: " + std::to_string(n) + "});");
    return pump([&] { return done == n; });
  }

  bool bareRoundTrip(int64_t n) {
    std::string script = "window.webkit.messageHandlers.bare.postMessage({action: 'ping', id: " + std::to_string(n) + "});";
    webkit_web_view_evaluate_javascript(bare, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return pump([&] { return bareDone == n; });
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

// User and system CPU seconds of process `pid` and all its descendants (from /proc).
double treeCpuSeconds(long pid) {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // Fields after the parenthesised command: state is the 3rd, utime the 14th, stime the 15th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double cpu = 0;
  for (int i = 3; i <= 15 && rest >> field; i++)
    if (i >= 14) cpu += std::stod(field) / tick;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (long child; children >> child;) cpu += treeCpuSeconds(child);
  }
  return cpu;
}

// Sets "tree_cpu_us" from the tree's CPU seconds before the run.
void reportTreeCpu(benchmark::State& state, double before) {
  if (state.iterations() == 0) return;
  state.counters["tree_cpu_us"] = (treeCpuSeconds(getpid()) - before) * 1e6 / static_cast<double>(state.iterations());
}

WebEnv& env() {
  static WebEnv* e = new WebEnv;  // lives to the end: WebKit's objects are not torn down
  return *e;
}

// Round trips along one road, with the process tree's CPU time per iteration.
void roundTrips(benchmark::State& state, bool (WebEnv::*road)(int64_t)) {
  auto& e = env();
  if (!e.ok) return state.SkipWithError("no display or the test page did not load");
  int64_t n = 1000;
  const double cpu = treeCpuSeconds(getpid());
  for (auto _ : state) {
    if (!(e.*road)(++n)) return state.SkipWithError("no reply");
  }
  reportTreeCpu(state, cpu);
}

void BM_PageActionThroughWebView(benchmark::State& state) { roundTrips(state, &WebEnv::pageAction); }

// Reference: the bare script-message round trip.
void BM_BareWebViewRoundTrip(benchmark::State& state) { roundTrips(state, &WebEnv::bareRoundTrip); }

// One page action and one bare round trip per iteration, alternating which goes first; "ratio" is
// the page action's total time over the bare one's.
void BM_PageActionVsBare(benchmark::State& state) {
  auto& e = env();
  if (!e.ok) return state.SkipWithError("no display or the test page did not load");
  using Clock = std::chrono::steady_clock;
  Clock::duration page{}, bare{};
  int64_t n = 1000000;
  for (auto _ : state) {
    ++n;
    for (int k = 0; k < 2; k++) {
      bool pageTurn = (k == 0) == (n % 2 == 0);
      auto t0 = Clock::now();
      if (!(pageTurn ? e.pageAction(n) : e.bareRoundTrip(n))) return state.SkipWithError("no reply");
      (pageTurn ? page : bare) += Clock::now() - t0;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  auto us = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / iterations; };
  state.counters["page_us"] = us(page);
  state.counters["bare_us"] = us(bare);
  state.counters["ratio"] = us(page) / us(bare);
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
BENCHMARK(BM_BareWebViewRoundTrip)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);
BENCHMARK(BM_PageActionVsBare)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);
BENCHMARK(BM_ControlSocketCallOnMainLoop)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);

}  // namespace
