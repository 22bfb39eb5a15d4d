// The processor's key cache and missing-key search; see processor.hpp.
#include "tandri/appstate/processor.hpp"

#include "tandri/appstate/errors.hpp"
#include "tandri/store/device.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"

#include <set>

namespace tandri::appstate {

// Finds app-state sync keys for a collection's data. getAppStateKey answers from a cache of
// expanded keys and reads the key store only on a miss, while GetMissingKeyIDs passes the cache by
// and asks the store about each distinct id it visits. Both use the unpadded base64 text of the id
// to recognise it again.
const std::vector<WAPatchName> AllPatchNames = {WAPatchCriticalBlock, WAPatchCriticalUnblockLow, WAPatchRegularHigh,
                                                WAPatchRegular, WAPatchRegularLow};

// A null logger becomes a no-op one, so the methods log without a check. The clock is kept by
// reference and must outlive the processor.
Processor::Processor(std::shared_ptr<store::AppStateSyncKeyStore> keys, std::shared_ptr<store::AppStateStore> state,
                     LoggerPtr log, Clock& clock)
    : keys_(std::move(keys)), state_(std::move(state)), log_(log ? std::move(log) : noopLogger()), clock_(clock) {}

std::unique_ptr<Processor> NewProcessor(const store::Device& device, LoggerPtr log) {
  return std::make_unique<Processor>(device.AppStateKeys, device.AppState, std::move(log));
}

pv::Result<std::shared_ptr<const ExpandedAppStateKeys>> Processor::getAppStateKey(const Context& ctx,
                                                                                  pv::ByteView keyID) {
  std::string cacheKey = pv::base64Encode(keyID, pv::B64::StdRaw);
  std::lock_guard lock(keyCacheLock_);
  if (auto it = keyCache_.find(cacheKey); it != keyCache_.end()) return it->second;
  auto found = keys_->GetAppStateSyncKey(ctx, keyID);
  if (!found) return pv::fail(found.error());
  // Neither failure is cached, so a key that reaches the store later is found by the next call.
  if (!found->has_value()) return pv::fail(ErrKeyNotFound);
  auto expanded = std::make_shared<const ExpandedAppStateKeys>(expandAppStateKeys((*found)->Data));
  keyCache_.emplace(std::move(cacheKey), expanded);
  return expanded;
}

std::vector<pv::Bytes> Processor::GetMissingKeyIDs(const Context& ctx, const PatchList& list) {
  std::vector<pv::Bytes> missing;
  std::set<std::string> seen;
  auto visit = [&](bool has, const std::string& id) {
    if (!has) return;
    // The id is marked before the read, so a failing id is read and logged once per call, however
    // often it occurs.
    if (!seen.insert(pv::base64Encode(id, pv::B64::StdRaw)).second) return;
    auto found = keys_->GetAppStateSyncKey(ctx, pv::view(id));
    if (!found) {
      log_->Warnf("Error fetching key %X while checking if it's missing: %v", pv::view(id), found.error());
      // A failed read does not prove the key absent, so the id is not reported as missing.
      return;
    }
    if (!found->has_value()) missing.push_back(pv::toBytes(id));
  };
  if (list.Snapshot) {
    visit(list.Snapshot->keyid().has_id(), list.Snapshot->keyid().id());
    for (const auto& r : list.Snapshot->records()) visit(r.keyid().has_id(), r.keyid().id());
  }
  for (const auto& p : list.Patches) visit(p.keyid().has_id(), p.keyid().id());
  return missing;
}

std::string warningList(const std::vector<pv::Error>& warnings) {
  std::string out = "[";
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i) out += ' ';
    out += warnings[i].message();
  }
  return out + "]";
}

}  // namespace tandri::appstate
