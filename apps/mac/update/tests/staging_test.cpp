// Download and staging against the HTTPS server: only an archive signed with the feed's key, holding
// a bundle with this app's identifier and exactly the feed's version, is staged; every refusal
// leaves the staging folder empty and the temporary download gone.
#include "apps/mac/update/staging.hpp"

#include "apps/mac/update/tests/update_fixture.hpp"

#include <chrono>

namespace postvine::update {
namespace {

using postvine::testing::Route;
namespace fs = std::filesystem;

class StagingTest : public testing::UpdateFixture {
 protected:
  Feed entry(const std::string& version, const std::string& archive, const testing::SigningKey& by) {
    return Feed{version, server->url("/a.zip"), by.signBase64(archive), {}, {}, {}};
  }
  size_t tempDownloads() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(env.downloadDir)) ++n;
    return n;
  }
};

TEST_F(StagingTest, GoodArchiveIsStaged) {
  const std::string zip = packApp("1.5.0");
  server->set("/a.zip", {200, zip});
  const Feed f = entry("1.5.0", zip, signer);
  auto staged = fetchVerified(client(), f.url, f, signer.publicKey(), env);
  ASSERT_TRUE(staged);
  auto folders = workFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(staged->parent_path(), folders[0]);
  EXPECT_EQ(staged->filename(), "Postvine.app");
  EXPECT_TRUE(fs::exists(*staged / "Postvine"));
  EXPECT_FALSE(fs::exists(folders[0] / "update.zip"));
  const std::string name = folders[0].filename().string();
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << name;
  EXPECT_EQ(tempDownloads(), 0u);
}

TEST_F(StagingTest, RefusalsLeaveNothingBehind) {
  testing::SigningKey other;
  const std::string good = packApp("1.5.0");
  const std::string shortVersion = packApp("1.5");
  const std::string otherID = packApp("1.5.0", "com.example.other");
  const std::string noApp = packApp("1.5.0", "app.tolvex.postvine", "Postvine.bundle");
  using E = UpdateError;
  struct Case {
    const char* name;
    Route archive;
    Feed feed;
    std::optional<PublicKey> key;
    std::optional<E> why;  // the refusal of the downloaded bytes; none when the download itself fails
  } cases[] = {
      {"signed with another key", {200, good}, entry("1.5.0", good, other), signer.publicKey(), E::badSignature},
      {"no key configured", {200, good}, entry("1.5.0", good, signer), std::nullopt, E::badSignature},
      {"app says 1.5, feed 1.5.0", {200, shortVersion}, entry("1.5.0", shortVersion, signer), signer.publicKey(), E::badApp},
      {"other bundle identifier", {200, otherID}, entry("1.5.0", otherID, signer), signer.publicKey(), E::badApp},
      {"no .app inside", {200, noApp}, entry("1.5.0", noApp, signer), signer.publicKey(), E::badApp},
      {"not a zip", {200, "PK not really"}, entry("1.5.0", "PK not really", signer), signer.publicKey(), E::unpack},
      {"invalid version", {200, good}, entry("1.5.0-beta", good, signer), signer.publicKey(), E::badApp},
      {"status 404", {404, good}, entry("1.5.0", good, signer), signer.publicKey(), std::nullopt},
  };
  for (const auto& c : cases) {
    server->set("/a.zip", c.archive);
    EXPECT_FALSE(fetchVerified(client(), c.feed.url, c.feed, c.key, env)) << c.name;
    EXPECT_TRUE(workFolders().empty()) << c.name;
    if (!c.why) continue;
    const fs::path file = root / "download.zip";
    std::ofstream(file, std::ios::binary) << c.archive.body;
    auto r = verifyAndUnpack(file, c.feed, c.key, env);
    ASSERT_FALSE(r) << c.name;
    const E* got = pv::as<E>(r.error());
    ASSERT_TRUE(got) << c.name << ": " << r.error().message();
    EXPECT_EQ(*got, *c.why) << c.name;
    EXPECT_TRUE(workFolders().empty()) << c.name;
  }
  EXPECT_EQ(tempDownloads(), 0u);
}

TEST_F(StagingTest, CodeCheckFailureRefusesBundle) {
  const std::string zip = packApp("1.5.0");
  server->set("/a.zip", {200, zip});
  env.codeCheck = [](const fs::path&) { return false; };
  const Feed f = entry("1.5.0", zip, signer);
  EXPECT_FALSE(fetchVerified(client(), f.url, f, signer.publicKey(), env));
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(StagingTest, LinuxCodeCheck) {
  const fs::path app = root / "Postvine.app";
  fs::create_directories(app);
  EXPECT_FALSE(signedLikeThisApp(app));  // no executable
  std::ofstream(app / "Postvine") << "#!/bin/sh\n";
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {{0755, true}, {0700, true}, {0775, false}, {0757, false}, {0644, false}};
  for (const auto& c : cases) {
    ::chmod((app / "Postvine").c_str(), c.mode);
    EXPECT_EQ(signedLikeThisApp(app), c.ok) << std::oct << c.mode;
  }
  fs::remove(app / "Postvine");
  fs::create_symlink("/bin/sh", app / "Postvine");
  EXPECT_FALSE(signedLikeThisApp(app));
}

TEST_F(StagingTest, ArchiveAddressMustBeHttps) {
  struct Case {
    const char* url;
    bool usable;
  } cases[] = {{"https://updates.test/a.zip", true}, {"http://updates.test/a.zip", false},
               {"HTTPS://updates.test/a.zip", false}, {"ftp://updates.test/a.zip", false},
               {"https://", false}, {"not a url", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(archiveURLUsable(c.url), c.usable) << c.url;
}

TEST_F(StagingTest, StalledDownloadEndsOnIdleTimeout) {
  const std::string zip = packApp("1.5.0");
  server->set("/a.zip", {200, zip, false, /*stallAfter=*/16});
  settings.idleTimeout = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  auto st = client().download(server->url("/a.zip"), root / "partial.zip");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no data for 200 ms"), std::string::npos) << st.error().message();
  // libcurl looks at progress about once a second while idle: far below the default minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(StagingTest, RunToolStatus) {
  EXPECT_EQ(runTool("/bin/sh", {"-c", "exit 3"}), 3);
  EXPECT_EQ(runTool("/bin/sh", {"-c", "echo noise; echo more >&2"}), 0);
  EXPECT_EQ(runTool("/nonexistent/tool", {}), -1);
  EXPECT_EQ(runTool("/bin/sh", {"-c", "kill -9 $$"}), -1);
}

}  // namespace
}  // namespace postvine::update
