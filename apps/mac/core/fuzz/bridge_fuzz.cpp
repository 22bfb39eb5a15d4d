// libFuzzer target: the JSON that reaches the application from the web page and from the bridge
// agent. The first input byte chooses: an even byte, the rest is a message the page posted, read
// as the web view host reads it (parseJson) and handed to NativeBridge::receive from the app
// origin's main frame, with an action that answers its arguments, so that replies and their
// JSON-safe form are written too; an odd byte, the rest is what the bridge agent sends on the
// control socket, cut into lines by the line framer (in reads of 1 + byte/2 bytes) and each line
// read by classifyLine, an event's data and a reply's result converted as their listeners and
// callers convert them. Oracle: no crash, leak or sanitizer report.
#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/control_protocol.hpp"
#include "apps/mac/core/executor.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_bridge.hpp"

#include <string_view>
#include <vector>

using namespace postvine;

namespace {

class View final : public ScriptTarget {
 public:
  std::optional<std::string> currentUrl() const override { return "https://app.test/"; }
  void evaluateScript(const std::string&) override {}
};

struct Rig {
  ManualClock clock;
  PollLoop loop{clock};
  std::shared_ptr<View> view = std::make_shared<View>();
  Rig() {
    AppConfig::useForTesting({AppConfig::Origin{"app.test", 0}, {}, {}});
    MainActor::set(&loop);
    Log::setSink([](LogLevel, const std::string&, std::string_view) {});
    // An action reads its arguments with the argument readers and answers with a value.
    NativeBridge::registerAction("test.echo", [](Dict args) -> Task<ActionResult> {
      for (const auto& [key, value] : args) {
        (void)argString(args, key);
        (void)argInt(args, key);
        (void)argBool(args, key);
      }
      co_return Any(args);
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto body = parseJson(text);
    NativeBridge::shared().receive(NativeBridge::handlerName, body ? *body : Any(), {true, "https", "app.test", 0},
                                   rig.view);
    rig.loop.runUntilIdle();
    if (body) NativeBridge::shared().emitTo("fuzz", jsonSafe(*body), *rig.view);
    return 0;
  }
  const size_t piece = 1 + data[0] / 2;
  LineFramer framer;
  for (size_t at = 0; at < text.size() && !framer.overflow(); at += piece) {
    for (const auto& line : framer.push(text.substr(at, piece))) {
      auto parsed = classifyLine(line);
      if (auto* e = std::get_if<EventLine>(&parsed)) {
        (void)jsonSafeText(Any(e->data));
      } else if (auto* r = std::get_if<ReplyLine>(&parsed)) {
        (void)replyScript(Any(r->id), r->result, "fuzz");
      }
    }
  }
  return 0;
}
