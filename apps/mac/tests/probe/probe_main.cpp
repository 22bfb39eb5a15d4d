// The application as the GUI test runs it: the product's start-up, pointed at a local https
// origin through AppConfig's test settings, trusting the test's certificate, with two test
// actions: "test.echo" answers its arguments and emits "test.event"; "test.screenshot" saves the
// main window as PNG. Activations are emitted to the page as "test.activated", and addresses
// handed to the default applications as "test.opened" {"url"} instead of being opened.
//
//   postvine_probe --host H --port P --cert PEM --bundle-id ID --support DIR --screenshot PNG [app args…]
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/native_bridge.hpp"
#include "apps/mac/platform/gtk_app.hpp"
#include "apps/mac/platform/gtk_web_host.hpp"

using namespace postvine;

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 < argc && (a == "--host" || a == "--port" || a == "--cert" || a == "--bundle-id" || a == "--support" ||
                         a == "--screenshot")) {
      opt[a] = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  AppConfig::useForTesting({AppConfig::Origin{opt["--host"], std::stoi(opt["--port"])}, opt["--bundle-id"],
                            std::filesystem::path(opt["--support"])});
  gtk::AppHooks hooks;
  std::ifstream pem(opt["--cert"]);
  std::string cert((std::istreambuf_iterator<char>(pem)), std::istreambuf_iterator<char>());
  hooks.trustedCertificates = {{cert, "localhost"}, {cert, "127.0.0.1"}};
  hooks.onActivate = [] { NativeBridge::emit("test.activated", Dict{}); };
  gtk::setExternalOpenerForTesting([](const std::string& url) { NativeBridge::emit("test.opened", Dict{{"url", url}}); });

  NativeBridge::registerAction("test.echo", [](Dict args) -> Task<ActionResult> {
    NativeBridge::emit("test.event", Dict{{"echoed", Any(args)}, {"at", Any(Date{1.25})}});
    co_return Any(args);
  });
  std::string shot = opt["--screenshot"];
  NativeBridge::registerAction("test.screenshot", [shot](Dict) -> Task<ActionResult> {
    if (!gtk::saveWindowScreenshot(shot)) co_return pv::fail(NativeError{"no_window", "No window to capture."}.error());
    co_return Any(shot);
  });
  return gtk::runApplication(static_cast<int>(rest.size()), rest.data(), hooks);
}
