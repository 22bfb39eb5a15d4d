// Another own device on the loopback collections; see other_device.hpp.
#include "testing/fakeappstate/other_device.hpp"

#include "tandri/appstate/tests/support.hpp"
#include "tandri/proto/runtime.hpp"

namespace tandri::testing {

OtherDevice::OtherDevice(Clock& clock)
    : stores_(std::make_shared<appstate::testsupport::MemoryStores>()),
      proc_(std::make_unique<appstate::Processor>(stores_, stores_, nullptr, clock)) {}

OtherDevice::~OtherDevice() = default;

void OtherDevice::addKey(const pv::Bytes& keyID, const pv::Bytes& keyData) { stores_->keys[keyID] = {keyData, {}, 1}; }

pv::Status OtherDevice::push(FakeAppState& server, appstate::PatchInfo info, const pv::Bytes& keyID) {
  if (auto seen = read(server, info.Type); !seen) return pv::fail(seen.error());
  const std::string name = info.Type.str();
  auto state = stores_->GetAppStateVersion(Context::background(), name).value();
  appstate::HashState hs;
  hs.Version = state.version;
  std::copy_n(state.hash.begin(), std::min(state.hash.size(), hs.Hash.size()), hs.Hash.begin());
  auto raw = proc_->EncodePatch(Context::background(), keyID, hs, info);
  if (!raw) return pv::fail(raw.error());
  server.addPatch(name, *raw);
  if (auto stored = read(server, info.Type); !stored) return pv::fail(stored.error());
  return {};
}

pv::Result<std::vector<appstate::Mutation>> OtherDevice::read(FakeAppState& server, const WAPatchName& name) {
  const Context bg = Context::background();
  auto state = stores_->GetAppStateVersion(bg, name.str()).value();
  appstate::PatchList list{name, false, {}, std::nullopt};
  auto stored = server.patches(name.str());
  for (size_t i = state.version; i < stored.size(); ++i) {
    auto p = proto::decodeAs<appstate::SyncdPatch>(stored[i]);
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

}  // namespace tandri::testing
