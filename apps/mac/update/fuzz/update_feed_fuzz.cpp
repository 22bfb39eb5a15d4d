// Any bytes as the update feed, its ".sig" file and the archive it points to, taken the way one
// check and its download take them: the signature file is read and verified over the feed's exact
// bytes (verifiedFeed), the verified document parsed with its versions checked, the decision made
// against a running 1.4, and, for an upgrade or a rollback to an https address, the archive
// verified against the entry's signature (verifyAndUnpack: archiveSignatureValid, then the
// directory and its entries). Unpacking stops there: the unzip tool named is one that does not
// exist, so no process is started. Layout and flags: feed_fuzz_input.hpp. Oracle: no crash, leak,
// hang or sanitizer report.
#include "apps/mac/core/log.hpp"
#include "apps/mac/update/fuzz/feed_fuzz_input.hpp"
#include "apps/mac/update/staging.hpp"
#include "apps/mac/update/update_feed.hpp"
#include "common/encoding.hpp"
#include "common/fuzz_work_folder.hpp"

#include <filesystem>

using namespace postvine::update;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::FeedSigner signer;
  static const PublicKey key = *PublicKey::fromRaw(signer.publicRaw());
  static const pv::fuzz::WorkFolder work("update-feed");
  static const bool quiet =
      (postvine::Log::setSink([](postvine::LogLevel, const std::string&, std::string_view) {}), true);
  (void)quiet;

  const fuzz::FeedInput in = fuzz::splitFeedInput(data, size);
  std::string sigFile(in.sigPart);
  if (in.flags & fuzz::kSignFeed) sigFile += pv::base64Encode(signer.sign(in.feed)) + std::string(in.sigPart);
  auto feed = verifiedFeed(pv::view(in.feed), pv::view(sigFile), key);
  if (!feed) return 0;
  if (decide(*feed, "1.4", {"1.9"}) == Decision::none || !archiveURLUsable(feed->url)) return 0;
  if (in.flags & fuzz::kSignArchive) feed->signature = pv::base64Encode(signer.sign(in.archive));

  const fs::path archive = work / "archive.zip";
  pv::fuzz::writeWhole(archive, reinterpret_cast<const uint8_t*>(in.archive.data()), in.archive.size());
  StagingEnv env;
  env.stagingDir = work / "staging";
  env.bundleID = "app.tolvex.postvine";
  env.unzip = (work / "no-unzip").string();
  UpdateSettings limits;
  (void)verifyAndUnpack(archive, *feed, key, env, limits);
  return 0;
}
