// Any bytes as the Info.plist of a staged bundle: the staging's check of what unzip left
// (checkStagedBundle: the tree, the ".app" folder, readBundleInfo's identifier and version
// against the running bundle's and the feed's, the code check), then the update keys that
// the staged bundle's updater reads from the same file at its first launch (readUpdateKeys).
// The bundle's executable is real, so a plist that matches is staged. Oracle: no crash, leak,
// hang or sanitizer report.
#include "apps/mac/core/log.hpp"
#include "apps/mac/update/staging.hpp"
#include "apps/mac/update/update_keys.hpp"
#include "common/fuzz_work_folder.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

using namespace postvine::update;
namespace fs = std::filesystem;

namespace {

// The work folder as the staging leaves it after unzip: "Postvine.app" with its executable; the
// plist is written per input.
const pv::fuzz::WorkFolder& stagedWork() {
  static const pv::fuzz::WorkFolder work("bundle-info");
  static const bool made = [] {
    postvine::Log::setSink([](postvine::LogLevel, const std::string&, std::string_view) {});
    const fs::path app = work / "Postvine.app";
    fs::create_directory(app);
    const uint8_t exe[] = "#!/bin/sh\n";
    pv::fuzz::writeWhole(app / "Postvine", exe, sizeof exe - 1);
    return ::chmod((app / "Postvine").c_str(), 0755) == 0;
  }();
  if (!made) std::abort();
  return work;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pv::fuzz::WorkFolder& work = stagedWork();
  const fs::path plist = work / "Postvine.app" / "Info.plist";
  pv::fuzz::writeWhole(plist, data, size);
  Feed feed;
  feed.version = "1.5.0";
  StagingEnv env;
  env.stagingDir = work.path().parent_path();
  env.bundleID = "app.tolvex.postvine";
  UpdateSettings limits;
  (void)checkStagedBundle(work.path(), feed, env, limits);
  (void)readUpdateKeys(plist);
  return 0;
}
