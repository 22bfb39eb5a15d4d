// The media connection: hosts and upload credential from the "w:m" info query, cached on the
// client until FetchedAt + TTL.
#include "tandri/client.hpp"

#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"

namespace tandri {

// Hands out a shared, read-only media connection, querying for a new one when none is cached, when
// forced, or once the clock has passed its expiry. The lock is held during the query, so
// concurrent callers wait and then reuse the fresh result unless they force another. A failed
// query empties the cache, so the next call asks again.
pv::Result<std::shared_ptr<const MediaConn>> Client::refreshMediaConn(const Context& ctx, bool force) {
  std::lock_guard l(mediaConnLock_);
  if (!mediaConnCache_ || force || clock_.now() > mediaConnCache_->Expiry()) {
    auto fresh = queryMediaConn(ctx);
    mediaConnCache_ = fresh ? *fresh : nullptr;
    if (!fresh) return fresh;
  }
  return mediaConnCache_;
}

pv::Result<std::shared_ptr<const MediaConn>> Client::queryMediaConn(const Context& ctx) {
  infoQuery q;
  q.Namespace = "w:m";
  q.Type = "set";
  q.To = ServerJID;
  q.Content = NodeList{Node{"media_conn", std::nullopt, {}}};
  auto res = sendIQ(ctx, std::move(q));
  if (!res) return pv::fail(pv::errorf("failed to query media connections: %w", res.error()));
  const NodeList& kids = (*res)->GetChildren();
  if (kids.empty() || kids[0].Tag != "media_conn") {
    return pv::fail(pv::Error::make("failed to query media connections: unexpected child tag"));
  }
  const Node& mc = kids[0];
  auto conn = std::make_shared<MediaConn>();
  // Taken after the reply has arrived, so the lifetime counts from receipt, not from sending.
  conn->FetchedAt = clock_.now();
  AttrUtility ag = mc.AttrGetter();
  conn->Auth = ag.string("auth");
  conn->TTL = ag.integer("ttl");
  conn->AuthTTL = ag.integer("auth_ttl");
  conn->MaxBuckets = ag.integer("max_buckets");
  // One check after the four reads covers them all.
  if (!ag.ok()) return pv::fail(pv::errorf("failed to parse media connections: %+v", ag.error()));
  for (const Node& child : mc.GetChildren()) {
    // Unknown children are logged and skipped, while a host whose hostname fails to parse fails
    // the whole query. A reply without hosts still succeeds, with an empty list.
    if (child.Tag != "host") {
      Log->Warnf("Unexpected child in media_conn element: %s", child.toString());
      continue;
    }
    AttrUtility hg = child.AttrGetter();
    MediaConnHost host{hg.string("hostname")};
    if (!hg.ok()) return pv::fail(pv::errorf("failed to parse media connection host: %+v", hg.error()));
    conn->Hosts.push_back(std::move(host));
  }
  return std::shared_ptr<const MediaConn>(std::move(conn));
}

}  // namespace tandri
