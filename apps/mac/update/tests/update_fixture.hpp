// A loopback HTTPS feed server with a test CA, a signing key made by the test, and bundles packed
// as zip archives the way a release is.
#pragma once

#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/update/http_client.hpp"
#include "apps/mac/update/staging.hpp"
#include "apps/mac/update/tests/signing_key.hpp"
#include "testing/feedserver/feed_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace postvine::update::testing {

namespace fs = std::filesystem;

// Each test runs on its own server, certificate authority and folder tree. The tree is built in
// SetUp and removed in TearDown, so nothing a test writes below root reaches the next one.
class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = tandri::testing::TestCA::make();
    ASSERT_TRUE(made) << made.error().message();
    ca = std::move(*made);
    auto started = postvine::testing::FeedServer::start(ca);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    // Process id and test name together keep the trees of tests running side by side apart. The
    // removal that follows clears what an aborted run with the same id may have left.
    root = fs::temp_directory_path() / ("pv-update-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // Only the download folder is created here. The staging folder is just named, so a test starts
    // without one, and workFolders() then reports an empty list.
    env.stagingDir = root / "staging";
    env.downloadDir = root / "downloads";
    fs::create_directories(env.downloadDir);
    env.bundleID = "app.tolvex.postvine";
    defaults = std::make_unique<UserDefaults>(root / "defaults.json");
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an ASSERT has ended SetUp early, so the server may still
    // be null here.
    if (server) server->stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  HttpClient client() const { return HttpClient(settings, ca.caCertPEM); }

  // A zip holding "<name>" with Info.plist and an executable "Postvine".
  std::string packApp(const std::string& version, const std::string& id = "app.tolvex.postvine",
                      const std::string& name = "Postvine.app") {
    // The counter gives each call a new source folder and archive name: the first call uses src-0
    // and archive-1.zip. A reused archive name would make zip add to the old archive instead of
    // starting one.
    const fs::path src = root / ("src-" + std::to_string(packed++));
    fs::create_directories(src / name);
    std::ofstream(src / name / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << id << "</string>"
        << "<key>CFBundleShortVersionString</key><string>" << version << "</string></dict></plist>\n";
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // mode is set and zip reads it.
    std::ofstream(src / name / "Postvine") << "#!/bin/sh\n";
    ::chmod((src / name / "Postvine").c_str(), 0755);
    const fs::path zip = root / ("archive-" + std::to_string(packed) + ".zip");
    // Changing into the source folder first makes the entry names start at the bundle, not at the
    // temp path. The paths travel as arguments $1 to $3, so the shell never parses them; "sh" only
    // fills $0.
    EXPECT_EQ(runTool("/bin/sh", {"-c", "cd \"$1\" && zip -qr \"$2\" \"$3\"", "sh", src.string(), zip.string(), name}), 0);
    std::ifstream in(zip, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::vector<fs::path> workFolders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // An error ends the listing without failing the test: a missing staging folder looks the same
    // as an empty one.
    for (fs::directory_iterator it(env.stagingDir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
  }

  tandri::testing::TestCA ca;
  std::unique_ptr<postvine::testing::FeedServer> server;
  SigningKey signer;
  UpdateSettings settings;
  StagingEnv env;
  std::unique_ptr<UserDefaults> defaults;
  fs::path root;
  int packed = 0;
};

}  // namespace postvine::update::testing
