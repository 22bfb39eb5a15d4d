// Another own device on the loopback collections; see other_device.hpp.
#include "testing/fakeappstate/other_device.hpp"

#include "tandri/appstate/tests/support.hpp"
#include "tandri/proto/runtime.hpp"

namespace tandri::testing {

// The processor gets the same store object twice and shares it with this class, so keys put in by
// addKey and the collection states read below are the ones it works on. stores_ must stay declared
// before proc_, whose construction uses it.
OtherDevice::OtherDevice(Clock& clock)
    : stores_(std::make_shared<appstate::testsupport::MemoryStores>()),
      proc_(std::make_unique<appstate::Processor>(stores_, stores_, nullptr, clock)) {}

OtherDevice::~OtherDevice() = default;

void OtherDevice::addKey(const pv::Bytes& keyID, const pv::Bytes& keyData) { stores_->keys[keyID] = {keyData, {}, 1}; }

// Reads before sealing so that the new patch builds on everything stored, and again afterwards to
// take in its own patch. With the device at version 2 and the server at 4, the first read covers 3
// and 4, the patch is stored as 5 and the second read covers 5. Nothing else may store to the
// collection in between, or the number would not match the state the patch was sealed on.
pv::Status OtherDevice::push(FakeAppState& server, appstate::PatchInfo info, const pv::Bytes& keyID) {
  if (auto seen = read(server, info.Type); !seen) return pv::fail(seen.error());
  const std::string name = info.Type.str();
  auto state = stores_->GetAppStateVersion(Context::background(), name).value();
  appstate::HashState hs;
  hs.Version = state.version;
  // The copy stops at the shorter of the two, so a stored hash of another length can't overrun the
  // fixed array.
  std::copy_n(state.hash.begin(), std::min(state.hash.size(), hs.Hash.size()), hs.Hash.begin());
  auto raw = proc_->EncodePatch(Context::background(), keyID, hs, info);
  if (!raw) return pv::fail(raw.error());
  server.addPatch(name, *raw);
  if (auto stored = read(server, info.Type); !stored) return pv::fail(stored.error());
  return {};
}

pv::Result<appstate::SyncdSnapshot> OtherDevice::snapshot(FakeAppState& server, appstate::PatchInfo info,
                                                         const pv::Bytes& keyID) {
  const WAPatchName name = info.Type;
  if (!server.patches(name.str()).empty()) return pv::fail("a snapshot here starts a collection");
  // Sealed on a fresh HashState, which is right only because the check above found the collection
  // empty.
  auto raw = proc_->EncodePatch(Context::background(), keyID, appstate::HashState{}, info);
  if (!raw) return pv::fail(raw.error());
  auto patch = proto::decodeAs<appstate::SyncdPatch>(*raw);
  if (!patch) return pv::fail(patch.error());
  server.addPatch(name.str(), *raw);
  // Must come before the state is fetched below: this read verifies patch 1 and brings the version
  // and hash that the snapshot's MAC is made from.
  if (auto seen = read(server, name); !seen) return pv::fail(seen.error());
  auto stored = stores_->GetAppStateVersion(Context::background(), name.str()).value();
  appstate::HashState state;
  state.Version = stored.version;
  std::copy_n(stored.hash.begin(), std::min(stored.hash.size(), state.Hash.size()), state.Hash.begin());
  auto keys = proc_->getAppStateKey(Context::background(), keyID);
  if (!keys) return pv::fail(keys.error());
  appstate::SyncdSnapshot snap;
  snap.mutable_version()->set_version(state.Version);
  // The records are taken over as sealed, so the snapshot and patch 1 carry identical ones.
  for (const auto& m : patch->mutations()) *snap.add_records() = m.record();
  const pv::Bytes mac = appstate::generateSnapshotMAC(state, name.str(), (*keys)->SnapshotMAC.view());
  snap.set_mac(pv::text(mac).data(), mac.size());
  snap.mutable_keyid()->set_id(pv::text(keyID).data(), keyID.size());
  return snap;
}

pv::Result<std::vector<appstate::Mutation>> OtherDevice::read(FakeAppState& server, const WAPatchName& name) {
  const Context bg = Context::background();
  auto state = stores_->GetAppStateVersion(bg, name.str()).value();
  appstate::PatchList list{name, false, {}, std::nullopt};
  auto stored = server.patches(name.str());
  // stored[i] is version i + 1, so a state at version 2 starts with index 2, the third patch.
  for (size_t i = state.version; i < stored.size(); ++i) {
    auto p = proto::decodeAs<appstate::SyncdPatch>(stored[i]);
    // One undecodable patch fails the whole read before any of the batch reaches the processor.
    if (!p) return pv::fail(p.error());
    list.Patches.push_back(std::move(*p));
  }
  appstate::HashState hs;
  hs.Version = state.version;
  std::copy_n(state.hash.begin(), std::min(state.hash.size(), hs.Hash.size()), hs.Hash.begin());
  auto r = proc_->DecodePatches(bg, list, hs, true);
  if (r.Error) return pv::fail(r.Error);
  return std::move(r.Mutations);
}

// The separator depends on the text so far, not on the position: "archive" and "1" give "archive
// 1", while an empty first element adds no leading space.
std::string indexText(const appstate::Mutation& m) {
  std::string s;
  for (const auto& e : m.Index) s += (s.empty() ? "" : " ") + e;
  return s;
}

std::vector<std::string> indexTexts(const std::vector<appstate::Mutation>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(indexText(m));
  return out;
}

}  // namespace tandri::testing
