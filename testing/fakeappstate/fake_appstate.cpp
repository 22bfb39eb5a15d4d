// App-state collections on the loopback chat server; see fake_appstate.hpp.
#include "testing/fakeappstate/fake_appstate.hpp"

#include "tandri/binary/attrs.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waServerSync/WAWebProtobufsServerSync.pb.h"
#include "testing/fakewa/script.hpp"

namespace tandri::testing {

namespace {

// A missing attribute map, a missing key and a value that is neither text nor a JID all give an
// empty string, so callers can't tell absent from empty.
std::string attrText(const Node& n, std::string_view key) {
  if (!n.Attrs) return {};
  const AttrValue* v = n.Attrs->find(key);
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return j->toString();
  return {};
}

// The patch with its version field set to `version`.
pv::Bytes withVersion(const pv::Bytes& raw, uint64_t version) {
  WAWebProtobufsServerSync::SyncdPatch p;
  if (!proto::decode(raw, p)) return raw;  // stored as given: the client will refuse it
  p.mutable_version()->set_version(version);
  // Only the version is replaced; the other fields keep what the sender put there.
  return *proto::encode(p);
}

// stored[i] holds version i + 1, so index `above` is the first patch past that version: with four
// stored and above 2, indexes 2 and 3 go out, which are versions 3 and 4.
NodeList patchNodes(const std::vector<pv::Bytes>& stored, uint64_t above) {
  NodeList out;
  for (size_t i = above; i < stored.size(); ++i) out.push_back(Node{"patch", std::nullopt, Blob(stored[i])});
  return out;
}

Node sync(Node collection) { return Node{"sync", std::nullopt, NodeList{std::move(collection)}}; }

}  // namespace

FakeAppState::FakeAppState(FakeWA& server) {
  // The lambda holds its own shared_ptr to the state, so the server may go on calling it after
  // this FakeAppState is gone.
  server.addStanzaHandler([s = s_](int, const Node& iq) -> IqReply {
    if (iq.Tag != "iq" || attrText(iq, "xmlns") != "w:sync:app:state") return IqReply::builtin();
    auto [collection, ok] = iq.GetOptionalChildByTag({"sync", "collection"});
    if (!ok) return IqReply::answer(nodes::iqError(iq, 400, "bad-request"));
    const std::string name = attrText(*collection, "name");
    // A collection without a version attribute reads as "", which strtoull turns into 0: the
    // client holds nothing yet.
    const uint64_t from = std::strtoull(attrText(*collection, "version").c_str(), nullptr, 10);
    auto [patch, isSend] = collection->GetOptionalChildByTag({"patch"});
    // Held until the reply is built, so checking the version and storing the patch are one step
    // against addPatch and the getters.
    std::lock_guard l(s->m);
    auto& stored = s->patches[name];
    if (!isSend) {
      ++s->fetches;
      // -1 means no limit is armed, so a backoff of 0 still counts as one. Sends leave an armed
      // limit in place.
      if (s->rateLimit >= 0) {
        Node err{"error", AttrMap{{"code", std::string("429")}, {"text", std::string("rate-overlimit")},
                                  {"backoff", std::to_string(s->rateLimit)}}, {}};
        s->rateLimit = -1;
        // iqError is used for its attributes alone; the child is replaced by the error node built
        // above, which carries the backoff.
        return IqReply::answer(Node{"iq", nodes::iqError(iq, 429, "").Attrs, NodeList{std::move(err)}});
      }
      const bool snapshot = attrText(*collection, "return_snapshot") == "true";
      auto snap = s->snapshots.find(name);
      const bool withSnapshot = snapshot && snap != s->snapshots.end();
      // With a snapshot at version 3 and five patches stored, patches 4 and 5 follow it. If a
      // snapshot is asked for but none was set, all patches are served from 0. Otherwise the
      // client's own version decides.
      const uint64_t above = withSnapshot ? snap->second.second : snapshot ? 0 : from;
      NodeList children;
      if (withSnapshot) children.push_back(Node{"snapshot", std::nullopt, Blob(snap->second.first)});
      children.push_back(Node{"patches", std::nullopt, patchNodes(stored, std::min<uint64_t>(above, stored.size()))});
      Node c{"collection", AttrMap{{"name", name}, {"has_more_patches", std::string("false")}}, std::move(children)};
      // Runs under the state's mutex, which is not recursive, so the edit function must not call
      // back into FakeAppState.
      if (s->editAttrs) s->editAttrs(*c.Attrs);
      return IqReply::answer(nodes::iqResult(iq, NodeList{sync(std::move(c))}));
    }
    ++s->sends;
    const auto* raw = std::get_if<Blob>(&patch->Content);
    // With two patches stored, a send from version 2 becomes version 3. One from version 1
    // conflicts and gets patch 2 back, and a patch node without byte content conflicts as well.
    if (!s->conflictAlways && raw && from == stored.size()) {
      stored.push_back(withVersion(raw->toBytes(), stored.size() + 1));
      Node c{"collection", AttrMap{{"name", name}, {"version", std::to_string(stored.size())}}, {}};
      return IqReply::answer(nodes::iqResult(iq, NodeList{sync(std::move(c))}));
    }
    // The iq itself is still a result; the conflict is reported on the collection inside it.
    Node c{"collection", AttrMap{{"name", name}, {"type", std::string("error")}},
           NodeList{Node{"error", AttrMap{{"code", std::string("409")}, {"text", std::string("conflict")}}, {}},
                    Node{"patches", std::nullopt, patchNodes(stored, std::min<uint64_t>(from, stored.size()))}}};
    if (s->editAttrs) s->editAttrs(*c.Attrs);
    return IqReply::answer(nodes::iqResult(iq, NodeList{sync(std::move(c))}));
  });
}

// Takes the next number without comparing versions, so a client that has not fetched since will
// conflict on its next send.
void FakeAppState::addPatch(const std::string& name, const pv::Bytes& patch) {
  std::lock_guard l(s_->m);
  auto& stored = s_->patches[name];
  stored.push_back(withVersion(patch, stored.size() + 1));
}

void FakeAppState::setSnapshot(const std::string& name, const pv::Bytes& reference, uint64_t version) {
  std::lock_guard l(s_->m);
  s_->snapshots[name] = {reference, version};
}

void FakeAppState::rateLimitNext(int backoffSeconds) {
  std::lock_guard l(s_->m);
  s_->rateLimit = backoffSeconds;
}

void FakeAppState::setConflictAlways(bool on) {
  std::lock_guard l(s_->m);
  s_->conflictAlways = on;
}

void FakeAppState::editAnswerAttributes(std::function<void(AttrMap&)> edit) {
  std::lock_guard l(s_->m);
  s_->editAttrs = std::move(edit);
}

// The version is the number of stored patches, which is why patches are appended and not removed.
// An unknown name counts as 0.
uint64_t FakeAppState::version(const std::string& name) {
  std::lock_guard l(s_->m);
  return s_->patches[name].size();
}

std::vector<pv::Bytes> FakeAppState::patches(const std::string& name) {
  std::lock_guard l(s_->m);
  return s_->patches[name];
}

// Counts rate-limited fetches too.
int FakeAppState::fetches() {
  std::lock_guard l(s_->m);
  return s_->fetches;
}

// Counts sends that ended in a conflict too.
int FakeAppState::sends() {
  std::lock_guard l(s_->m);
  return s_->sends;
}

}  // namespace tandri::testing
