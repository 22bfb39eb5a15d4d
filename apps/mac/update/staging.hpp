// Download, verification and staging of a new application bundle. The archive must verify under
// the feed's Ed25519 signature before anything is written to the staging folder; the unpacked
// bundle must carry the feed's version and the running bundle's identifier and pass the code
// check. Every failure leaves no work folder behind.
//
// A bundle is a folder named "*.app" holding Info.plist and the executable "Postvine" side by side
// (the layout AppConfig reads the running bundle's Info.plist from).
#pragma once

#include "apps/mac/update/http_client.hpp"
#include "apps/mac/update/update_feed.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace postvine::update {

enum class UpdateError { download, badSignature, unpack, badApp };
const char* updateErrorName(UpdateError e);

// The code-signature check of a staged bundle. There is no code signing on Linux; this back end
// checks what can be checked: the executable exists, is a regular file owned by this user and
// not writable by group or others. Integrity rests on the archive's Ed25519 signature.
bool signedLikeThisApp(const std::filesystem::path& bundle);

// Runs `program` (an absolute path) with `args`, output to /dev/null; its exit status, or -1 when
// it cannot be started or does not exit normally (a file grown past `fileSizeLimit`, when not 0,
// ends it with SIGXFSZ).
int runTool(const std::string& program, const std::vector<std::string>& args, std::uint64_t fileSizeLimit = 0);

struct StagingEnv {
  std::filesystem::path stagingDir;
  std::optional<std::string> bundleID;  // the running application's
  std::filesystem::path downloadDir;  // for the temporary archive; empty: the system's temporary folder
  std::string unzip = "/usr/bin/unzip";
  std::function<bool(const std::filesystem::path&)> codeCheck = signedLikeThisApp;
};

// `file` holds the downloaded archive; it is unpacked where it lies once its signature verified
// and its directory passed the checks of unpack_checks.hpp. The staged bundle inside a fresh
// UUID-named work folder.
pv::Result<std::filesystem::path> verifyAndUnpack(const std::filesystem::path& file, const Feed& feed,
                                                   const std::optional<PublicKey>& key, const StagingEnv& env,
                                                   const UpdateSettings& limits);

// What unzip left in `work`: the tree passes checkUnpackedTree, and its first "*.app" folder (a
// real folder, not a link) has an Info.plist naming the running bundle's identifier and the
// feed's version, and passes the code check. That folder, or badApp.
pv::Result<std::filesystem::path> checkStagedBundle(const std::filesystem::path& work, const Feed& feed,
                                                    const StagingEnv& env, const UpdateSettings& limits);

// Downloads the feed's archive to a temporary file (always removed) and stages it. Empty on any
// failure, which is logged as "update <version> rejected or failed to download" (a download that
// `http.cancel` stopped only as stopped).
std::optional<std::filesystem::path> fetchVerified(const HttpClient& http, const std::string& archiveURL,
                                                   const Feed& feed, const std::optional<PublicKey>& key,
                                                   const StagingEnv& env, const UpdateSettings& limits);

// The archive address if a download may start: it parses and its scheme is exactly "https".
bool archiveURLUsable(std::string_view url);

}  // namespace postvine::update
