// libFuzzer target: the results of the client's info queries, read inside the call that sends
// the query. The client is linked (an in-memory store) and logged in to the loopback chat server
// once per process; each input then starts one query through the client's public call and the
// server answers it with the input.
//
// Input: a byte that picks the query (modulo their count), then the answer as a received frame
// (flag byte and node, as conn_fuzz reads one). The answer goes out as an "iq" with the query's
// id, whatever tag the input gave it, so that it always reaches the query's waiter; its type
// ("result", "error", anything) and content are the input's. An input whose frame does not
// decode starts nothing. The queries: device lists (usync, and the Messenger list for a
// Messenger address), status privacy, the registration check, user info, a profile picture, the
// media connection, pre-key bundles and the server's pre-key count, an app-state patch list, the
// passkey request options; every one reads an error answer too. The server answers everything
// else (the login's own queries) as it always does. The user-device cache is emptied after
// each input, so each device query goes to the server. Oracle: no crash, leak or sanitizer report,
// and no query waits past its time-out.
#include "tandri/appstate/processor.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/fuzz/linked_client.hpp"
#include "tandri/fuzz/reach.hpp"

#include <functional>
#include <mutex>
#include <optional>

namespace {

using namespace tandri;
using namespace std::chrono_literals;

JID jid(const char* text) {
  return ParseJID(text).value();
}

struct Query {
  const char* name;
  const char* xmlns;  // the namespace the answer is for
  std::function<void(Client&, const Context&)> run;
};

const std::vector<Query>& queries() {
  static const std::vector<Query> all = {
      {"usync devices", "usync",
       [](Client& c, const Context& ctx) {
         (void)c.GetUserDevices(ctx, {jid("5550001@s.whatsapp.net"), jid("777@lid")});
       }},
      {"messenger devices", "fbid:devices",
       [](Client& c, const Context& ctx) { (void)c.GetUserDevices(ctx, {jid("100@msgr")}); }},
      {"status privacy", "status", [](Client& c, const Context& ctx) { (void)c.GetStatusPrivacy(ctx); }},
      {"is on whatsapp", "usync",
       [](Client& c, const Context& ctx) {
         (void)c.IsOnWhatsApp(ctx, {"+15550001", "15550002"});
       }},
      {"user info", "usync",
       [](Client& c, const Context& ctx) {
         (void)c.GetUserInfo(ctx, {jid("5550001@s.whatsapp.net"), jid("777@lid")});
       }},
      {"profile picture", "w:profile:picture",
       [](Client& c, const Context& ctx) { (void)c.GetProfilePictureInfo(ctx, jid("5550001@s.whatsapp.net")); }},
      {"profile picture known", "w:profile:picture",
       [](Client& c, const Context& ctx) {
         GetProfilePictureParams p;
         p.ExistingID = "123";
         p.Preview = true;
         (void)c.GetProfilePictureInfo(ctx, jid("5550001@s.whatsapp.net"), p);
       }},
      {"community picture", "w:g2",
       [](Client& c, const Context& ctx) {
         GetProfilePictureParams p;
         p.IsCommunity = true;
         (void)c.GetProfilePictureInfo(ctx, jid("120363000000000001@g.us"), p);
       }},
      {"media connection", "w:m", [](Client& c, const Context& ctx) { (void)c.queryMediaConn(ctx); }},
      {"pre-key bundles", "encrypt",
       [](Client& c, const Context& ctx) {
         (void)c.fetchPreKeys(ctx, {jid("5550001:2@s.whatsapp.net"), jid("777:3@lid")});
       }},
      {"pre-key count", "encrypt", [](Client& c, const Context& ctx) { (void)c.getServerPreKeyCount(ctx); }},
      {"app-state patches", "w:sync:app:state",
       [](Client& c, const Context& ctx) { (void)c.fetchAppStatePatches(ctx, WAPatchName{"regular_low"}, 7, false); }},
      {"app-state snapshot", "w:sync:app:state",
       [](Client& c, const Context& ctx) {
         (void)c.fetchAppStatePatches(ctx, WAPatchName{"critical_block"}, 0, true);
       }},
      {"passkey options", "md", [](Client& c, const Context& ctx) { (void)c.getPasskeyRequestOptions(ctx); }},
  };
  return all;
}

// The answer the server gives to the next query of one namespace.
class ArmedAnswer {
 public:
  void arm(const char* xmlns, const char* name, Node answer) {
    std::lock_guard l(mu_);
    xmlns_ = xmlns;
    name_ = name;
    answer_ = std::move(answer);
  }
  void disarm() {
    std::lock_guard l(mu_);
    answer_.reset();
  }
  testing::IqReply reply(const Node& iq) {
    std::lock_guard l(mu_);
    const std::string ns = iq.AttrGetter().OptionalString("xmlns");
    if (!answer_ || ns != xmlns_) return testing::IqReply::builtin();
    Node out{"iq", answer_->Attrs.value_or(AttrMap{}), std::move(answer_->Content)};
    out.Attrs->set("id", iq.AttrGetter().OptionalString("id"));
    answer_.reset();
    fuzz::reached(name_);
    return testing::IqReply::answer(std::move(out));
  }

 private:
  std::mutex mu_;
  std::string xmlns_;
  const char* name_ = "";
  std::optional<Node> answer_;
};

struct Rig {
  std::unique_ptr<testing::FakeWA> server;
  std::shared_ptr<ArmedAnswer> armed = std::make_shared<ArmedAnswer>();
  std::shared_ptr<Client> cli;

  Rig() {
    auto fw = testing::FakeWA::start({});
    if (!fw) __builtin_trap();
    server = std::move(*fw);
    server->setIqHandler([a = armed](int, const Node& iq) { return a->reply(iq); });
    ClientSettings s;
    s.requestTimeout = 5s;  // an answer that never matched ends the query
    cli = fuzz::connectLinked(*server, s);
  }
  ~Rig() { cli->Disconnect(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  fuzz::reached("inputs");
  if (size < 2) return 0;
  auto answer = fuzz::frameNode(data + 1, size - 1);
  if (!answer) return 0;
  const Query& q = queries()[data[0] % queries().size()];
  rig.armed->arm(q.xmlns, q.name, **answer);
  q.run(*rig.cli, Context::background());
  rig.armed->disarm();
  {
    std::lock_guard l(rig.cli->sendState.userDevicesCacheLock);
    rig.cli->sendState.userDevicesCache.clear();
  }
  if (!rig.cli->IsConnected()) __builtin_trap();  // an answer must never cost the connection
  return 0;
}
