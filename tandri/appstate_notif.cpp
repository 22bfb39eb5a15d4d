// What starts app-state fetches on the client's own: the server's "server_sync" notification
// (the named collections changed) and app-state keys shared by another own device (a sync that
// failed for want of a key can go on).
//
// <notification type="server_sync"><collection name="regular_low" version="7"/>...</notification>
// fetches each named collection in order. A fetch that failed because the connection is gone
// skips the rest and withholds a synchronous acknowledgement, so the server says it again; a
// rate limit or any other failure is logged and the next collection is fetched.
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"
#include "tandri/errors.hpp"

namespace tandri {

namespace {

// True when the notification must not be acknowledged.
bool handleAppStateNotification(Client& cli, const Context& ctx, const Node& node) {
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "collection") continue;
    auto ag = child.AttrGetter();
    WAPatchName name{ag.string("name")};
    const uint64_t version = ag.uint64("version");
    cli.Log->Debugf("Got server sync notification that app state %s has updated to version %d", name.str(), version);
    auto st = cli.FetchAppState(ctx, name, false, false);
    if (st) continue;
    const pv::Error& err = st.error();
    if (pv::is(err, ErrNotConnected) || pv::is(err, ErrIQDisconnected)) {
      cli.Log->Debugf("Failed to sync app state after notification: %v, not trying to sync other states", err);
      return true;
    }
    if (pv::is(err, ErrAppStateRateLimited)) {
      cli.Log->Debugf("Not syncing app state after notification: %v", err);
    } else {
      cli.Log->Errorf("Failed to sync app state after notification: %v", err);
    }
  }
  return false;
}

}  // namespace

void installAppState(Client& cli) {
  cli.SetNotificationHandler("server_sync", [&cli](const Context& ctx, const NodeRef& node) {
    return handleAppStateNotification(cli, ctx, *node);
  });
  cli.RecvHooks.appStateKeysStored = [&cli](const Context& ctx, bool onlyIfNotSynced) {
    for (const auto& name : appstate::AllPatchNames) {
      if (auto st = cli.FetchAppState(ctx, name, false, onlyIfNotSynced); !st && cli.endedByOwnStop(st.error())) {
        cli.Log->Debugf("Initial fetch of app state %s stopped with the client: %v", name.str(), st.error());
      } else if (!st) {
        cli.Log->Errorf("Failed to do initial fetch of app state %s: %v", name.str(), st.error());
      }
    }
  };
}

}  // namespace tandri
