// Seeds of update_feed_fuzz: the feed documents of the feed and feed-check tests (an upgrade, a
// rollback, extra keys, wrong shapes, bad versions), under signature files that verify (bare, in
// white space) and ones that do not (a broken line, dropped padding, a stray byte, a zero
// signature), each with the test bundle's archive signed, unsigned, and as ZIP64.
#include "apps/mac/update/fuzz/feed_fuzz_input.hpp"
#include "apps/mac/update/tests/zip_writer.hpp"
#include "common/encoding.hpp"
#include "common/fuzz_seeds.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace postvine::update;
  using testing::writeZip;
  using testing::ZipItem;
  const fuzz::FeedSigner signer;
  const std::vector<ZipItem> bundle{{"Postvine.app/", "", 040755},
                                    {"Postvine.app/Info.plist", "<plist/>"},
                                    {"Postvine.app/Postvine", "#!/bin/sh\n", 0100755}};
  const std::string zip = writeZip(bundle), zip64 = writeZip(bundle, true);
  auto doc = [](const std::string& version, const std::string& extra = "") {
    return R"({"version":")" + version + R"(","url":"https://updates.test/a.zip","signature":"c2ln")" + extra + "}";
  };
  const std::vector<std::string> feeds = {
      doc("1.5"),
      doc("1.5", R"(,"notes":"n","released":1700000000.5,"rollbackFrom":["1.6"],"extra":{"ignored":[1,2]})"),
      doc("1.3", R"(,"rollbackFrom":["1.4","1.2"])"),
      doc("1.9"),
      doc("1.5", R"(,"rollbackFrom":["1.x"])"),
      doc("1.5-beta"),
      doc("10.0.0.7", R"(,"notes":"caf\u00e9 \ud83d\ude00","released":-1e308)"),
      R"({"version":"1.5","url":"http://updates.test/a.zip","signature":"c2ln"})",
      R"({"version":1.5,"url":"u","signature":"s"})",
      R"({"version":"1.5","url":"u","signature":"s","rollbackFrom":["1.4",2]})",
      R"(["version","1.5"])",
      R"({"version":"1.5","url":"u","signature":"s")",
  };
  std::vector<std::string> seeds;
  for (const auto& f : feeds) {
    seeds.push_back(fuzz::joinFeedInput(fuzz::kSignFeed | fuzz::kSignArchive, f, "", zip));
    seeds.push_back(fuzz::joinFeedInput(fuzz::kSignFeed, f, " \r\n", zip64));
  }
  const std::string good = feeds[0], sig = pv::base64Encode(signer.sign(good));
  seeds.push_back(fuzz::joinFeedInput(fuzz::kSignFeed | fuzz::kSignArchive, good, "\t", zip64));
  for (const std::string& file : {sig, sig + "\n", sig.substr(0, 40) + "\n" + sig.substr(40),
                                  sig.substr(0, sig.size() - 2), "\xff" + sig, pv::base64Encode(pv::Bytes(64, 0))}) {
    seeds.push_back(fuzz::joinFeedInput(fuzz::kSignArchive, good, file, zip));
  }
  return pv::fuzz::writeSeeds(argc, argv, seeds);
}
