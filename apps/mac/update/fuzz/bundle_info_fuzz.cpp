// Any bytes as the Info.plist of a staged bundle: the staging's check of what unzip left
// (checkStagedBundle: the tree, the ".app" folder, readBundleInfo's identifier and version
// against the running bundle's and the feed's, the code check), then the update keys that
// the staged bundle's updater reads from the same file at its first launch (readUpdateKeys).
// The bundle's executable is real, so a plist that matches is staged. Oracle: no crash, leak,
// hang or sanitizer report.
#include "apps/mac/core/log.hpp"
#include "apps/mac/update/staging.hpp"
#include "apps/mac/update/update_keys.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace postvine::update;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

// A work folder as the staging makes it, under the fuzzer's work folder (its current folder):
// "Postvine.app" with its executable; the plist is written per input.
fs::path stagedWork() {
  postvine::Log::setSink([](postvine::LogLevel, const std::string&, std::string_view) {});
  std::string tmpl = (fs::current_path() / "bundle-info-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  const fs::path app = fs::path(tmpl) / "Postvine.app";
  fs::create_directory(app);
  const uint8_t exe[] = "#!/bin/sh\n";
  writeFile(app / "Postvine", exe, sizeof exe - 1);
  if (::chmod((app / "Postvine").c_str(), 0755) != 0) std::abort();
  return tmpl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path work = stagedWork();
  static const struct Remove {
    ~Remove() {
      std::error_code ec;
      fs::remove_all(work, ec);
    }
  } remove;
  const fs::path plist = work / "Postvine.app" / "Info.plist";
  writeFile(plist, data, size);
  Feed feed;
  feed.version = "1.5.0";
  StagingEnv env;
  env.stagingDir = work.parent_path();
  env.bundleID = "app.tolvex.postvine";
  UpdateSettings limits;
  (void)checkStagedBundle(work, feed, env, limits);
  (void)readUpdateKeys(plist);
  return 0;
}
