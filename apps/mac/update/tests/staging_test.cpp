// Download and staging against the HTTPS server: only an archive signed with the feed's key, holding
// a bundle with this app's identifier and exactly the feed's version, is staged; every refusal
// leaves the staging folder empty and the temporary download gone.
#include "apps/mac/update/staging.hpp"

#include "apps/mac/update/tests/update_fixture.hpp"
#include "apps/mac/update/tests/zip_writer.hpp"

#include <chrono>

namespace postvine::update {
namespace {

using postvine::testing::Route;
namespace fs = std::filesystem;

// Takes archives through the whole path from server to staging folder, and through its parts
// alone. A test packs or writes an archive, signs it into a Feed with entry or signBase64, and
// either serves it at /a.zip for fetchVerified or puts it on disk for verifyAndUnpack, which also
// tells the reason of a refusal. The fixture's env and settings steer both calls, so a test
// changes them before it makes the call. The remaining tests drive the downloader, the address
// check, the code check and the tool runner directly.
class StagingTest : public testing::UpdateFixture {
 protected:
  // The signature covers exactly the bytes passed in and comes from whichever key the case names,
  // so a case can pair a good archive with a foreign signer, or a broken archive with a valid
  // signature that lets it reach the later checks.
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
  auto staged = fetchVerified(client(), f.url, f, signer.publicKey(), env, settings);
  ASSERT_TRUE(staged);
  auto folders = workFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(staged->parent_path(), folders[0]);
  EXPECT_EQ(staged->filename(), "Postvine.app");
  EXPECT_TRUE(fs::exists(*staged / "Postvine"));
  // The work folder holds the archive only while it is being unpacked; once staged, the bundle
  // must not have it as a neighbour.
  EXPECT_FALSE(fs::exists(folders[0] / "update.zip"));
  const std::string name = folders[0].filename().string();
  // The work folder's name has the shape of an uppercase UUID: 32 hex digits and 4 dashes make 36
  // characters.
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << name;
  EXPECT_EQ(tempDownloads(), 0u);
}

TEST_F(StagingTest, RefusalsLeaveNothingBehind) {
  testing::SigningKey other;
  const std::string good = packApp("1.5.0");
  // Versions are compared as text, not as numbers: an app saying 1.5 under a feed saying 1.5.0 is
  // refused with badApp, though both could be read as the same release.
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
  // Each case runs twice. fetchVerified shows that the whole path refuses and cleans up, but its
  // result carries no reason; verifyAndUnpack then gets the same bytes from a file, and its error
  // is compared with the expected one.
  for (const auto& c : cases) {
    server->set("/a.zip", c.archive);
    EXPECT_FALSE(fetchVerified(client(), c.feed.url, c.feed, c.key, env, settings)) << c.name;
    EXPECT_TRUE(workFolders().empty()) << c.name;
    // The 404 case stops here: its body is a good archive with a good signature, so verifying it
    // directly would succeed. Only the status makes the download fail.
    if (!c.why) continue;
    const fs::path file = root / "download.zip";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // verifyAndUnpack opens the file.
    std::ofstream(file, std::ios::binary) << c.archive.body;
    auto r = verifyAndUnpack(file, c.feed, c.key, env, settings);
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
  // Signature, identifier and version are all good here, so the refusal can come only from this
  // hook.
  env.codeCheck = [](const fs::path&) { return false; };
  const Feed f = entry("1.5.0", zip, signer);
  EXPECT_FALSE(fetchVerified(client(), f.url, f, signer.publicKey(), env, settings));
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(StagingTest, LinuxCodeCheck) {
  const fs::path app = root / "Postvine.app";
  fs::create_directories(app);
  EXPECT_FALSE(signedLikeThisApp(app));  // no executable
  std::ofstream(app / "Postvine") << "#!/bin/sh\n";
  // The executable must be runnable and writable by its owner alone: 0775 fails on the group write
  // bit (020), 0757 on the write bit for others (002), and 0644 because no execute bit is set.
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {{0755, true}, {0700, true}, {0775, false}, {0757, false}, {0644, false}};
  for (const auto& c : cases) {
    ::chmod((app / "Postvine").c_str(), c.mode);
    EXPECT_EQ(signedLikeThisApp(app), c.ok) << std::oct << c.mode;
  }
  // The file has to go first, since create_symlink throws when the name is taken. The link leads
  // to a real executable and is still refused, so the check looks at the entry itself and does not
  // follow it.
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

// Archives signed with the right key whose contents must still not be staged. Each is refused, the
// staging folder stays empty and nothing appears outside the work folder.
TEST_F(StagingTest, HostileArchivesAreRefused) {
  using E = UpdateError;
  using Items = std::vector<testing::ZipItem>;
  const std::string info = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>app.tolvex.postvine</string>"
                           "<key>CFBundleShortVersionString</key><string>1.5.0</string></dict></plist>\n";
  // Starts from three entries that would pass and appends the case's own, so the addition alone
  // causes the refusal. The order matters for the duplicate and for the entry below a link: the
  // first holder of the name is already there. The octal modes carry the file type: 040000 is a
  // folder, 0100000 a regular file, 0120000 a link whose content is its target.
  auto bundle = [&](Items more) {
    Items items{{"Postvine.app/", "", 040755}, {"Postvine.app/Info.plist", info}, {"Postvine.app/Postvine", "#!/bin/sh\n", 0100755}};
    items.insert(items.end(), more.begin(), more.end());
    return items;
  };
  // The 3 base entries and 40 more make 43, over the limit of 30 set below, while the total size
  // stays tiny, so only the count can refuse it.
  Items many = bundle({});
  for (int i = 0; i < 40; ++i) many.push_back({"Postvine.app/f" + std::to_string(i), "x"});
  // A bomb made by the zip tool: 8 MiB of zeros deflate to a few kilobytes.
  const fs::path bombSrc = root / "bomb" / "Postvine.app";
  fs::create_directories(bombSrc);
  std::ofstream(bombSrc / "Info.plist") << info;
  std::ofstream(bombSrc / "zeros", std::ios::binary) << std::string(8 << 20, '\0');
  // The paths travel as $1 and $2 ("sh" fills $0), so the shell never parses them as code. The cd
  // makes the entry names start at Postvine.app instead of the full path.
  ASSERT_EQ(runTool("/bin/sh", {"-c", "cd \"$1\" && zip -qr \"$2\" Postvine.app", "sh", (root / "bomb").string(),
                                (root / "bomb.zip").string()}), 0);
  std::ifstream bombIn(root / "bomb.zip", std::ios::binary);
  const std::string bomb((std::istreambuf_iterator<char>(bombIn)), std::istreambuf_iterator<char>());
  // A coarse check that zip did compress: the bomb must get past the archive size limit to be
  // stopped by the unpacked one.
  ASSERT_LT(bomb.size(), 100'000u);
  struct Case {
    const char* name;
    std::string archive;
    E why;
  } cases[] = {
      {"unpacks past the size limit", bomb, E::unpack},
      {"more entries than allowed", testing::writeZip(many), E::unpack},
      {"a name with ../", testing::writeZip(bundle({{"Postvine.app/../../escaped", "x"}})), E::unpack},
      {"an absolute name", testing::writeZip(bundle({{(root / "escaped").string(), "x"}})), E::unpack},
      {"a name with a backslash", testing::writeZip(bundle({{"Postvine.app\\..\\..\\escaped", "x"}})), E::unpack},
      {"an entry twice", testing::writeZip(bundle({{"Postvine.app/Postvine", "again"}})), E::unpack},
      {"Resources a link to a folder outside",
       testing::writeZip(bundle({{"Postvine.app/Resources", root.string(), 0120777}})), E::badApp},
      {"a link climbing out", testing::writeZip(bundle({{"Postvine.app/Resources", "../../..", 0120777}})), E::badApp},
      {"an entry written through a link",
       testing::writeZip(bundle({{"Postvine.app/Resources", "r", 0120777}, {"Postvine.app/Resources/x", "y"}})), E::unpack},
      {"a size that lies", testing::writeZip(bundle({{"Postvine.app/big", std::string(50'000, 'b'), 0100644, 10}})), E::unpack},
      {"not a zip at all", std::string(5000, 'P'), E::unpack},
      {"larger than the archive limit", testing::writeZip(bundle({{"Postvine.app/pad", std::string(70'000, 'p')}})),
       E::download},
  };
  // The limits are tight enough for small archives to break one at a time. The bomb's 8 MiB
  // exceeds the 1 MiB unpacked; the 70,000-byte pad exceeds the 65,536 allowed for an archive,
  // while the 50,000 bytes of the lying entry stay below it and reach the unpacking.
  settings.maxUnpackedBytes = 1 << 20;
  settings.maxArchiveEntries = 30;
  settings.maxArchiveBytes = 64 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root / "download.zip";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.archive;
    // Signed over the exact bytes of the case, so the signature check passes and the refusal has
    // to come from a size limit or the contents.
    const Feed f{"1.5.0", "https://x/a.zip", signer.signBase64(c.archive), {}, {}, {}};
    auto r = verifyAndUnpack(file, f, signer.publicKey(), env, settings);
    ASSERT_FALSE(r) << "staged at " << r->string();
    const E* got = pv::as<E>(r.error());
    ASSERT_TRUE(got) << r.error().message();
    EXPECT_EQ(*got, c.why) << r.error().message();
    EXPECT_TRUE(workFolders().empty());
    // This is the very path that the absolute-name case asks for.
    EXPECT_FALSE(fs::exists(root / "escaped"));
    EXPECT_FALSE(fs::exists(env.stagingDir.parent_path() / "escaped"));
  }
  // The same checks let a bundle with a link inside it through.
  const std::string fine = testing::writeZip(bundle({{"Postvine.app/v1/", "", 040755},
                                                     {"Postvine.app/v1/data", "d"},
                                                     {"Postvine.app/Current", "v1", 0120777}}));
  const fs::path file = root / "download.zip";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << fine;
  auto ok = verifyAndUnpack(file, Feed{"1.5.0", "https://x/a.zip", signer.signBase64(fine), {}, {}, {}}, signer.publicKey(),
                            env, settings);
  ASSERT_TRUE(ok) << ok.error().message();
  // Reads the link's own text, which shows that it was unpacked as a link and not replaced by a
  // copy of v1.
  EXPECT_EQ(fs::read_symlink(*ok / "Current"), "v1");
}

// Each bound of a download, against a server that breaks it; every one ends the download long
// before the generous limits that the case does not test.
TEST_F(StagingTest, DownloadsAreBoundedWhileTheyRun) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Route route;
    std::function<void(UpdateSettings&)> tune;
    const char* says;
  } cases[] = {
      {"a Content-Length over the limit, refused at the header",
       {200, "abc", false, /*stallAfter=*/0, /*declaredLength=*/3LL << 30},
       [](UpdateSettings&) {},
       "larger than"},
      {"a body longer than the limit with no Content-Length said up front",
       {200, std::string(300'000, 'z'), false, -1, -1, 50'000, 5},
       [](UpdateSettings& s) { s.maxArchiveBytes = 100'000; },
       "larger than"},
      {"a server dripping two bytes every 20 ms",
       {200, std::string(2'000, 'd'), false, -1, -1, 2, 20},
       [](UpdateSettings& s) {
         // Two bytes every 20 ms bring about 30 bytes into a 300 ms window, far below the 1,000
         // required. The whole body would take some 20 s, so the low-speed rule has to end it.
         s.lowSpeedWindow = 300ms;
         s.minDownloadBytes = 1'000;
       },
       "fewer than 1000 bytes in 300 ms"},
      {"fast enough but never done",
       {200, std::string(400'000, 'f'), false, -1, -1, 4'000, 20},
       [](UpdateSettings& s) { s.downloadTimeout = 500ms; },
       "not done within 500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the defaults for each case, so a limit tuned for the one before cannot end this one.
    // The idle timeout goes up to 30 s to keep it from firing in place of the bound under test.
    settings = UpdateSettings{};
    settings.idleTimeout = 30s;
    c.tune(settings);
    server->set("/a.zip", c.route);
    const fs::path file = root / "partial.zip";
    const auto started = std::chrono::steady_clock::now();
    auto st = client().download(server->url("/a.zip"), file);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(st) << "downloaded";
    EXPECT_NE(st.error().message().find(c.says), std::string::npos) << st.error().message();
    EXPECT_LT(took, 8s);
    // A failed download leaves its partial file to the caller (file_size would throw without one),
    // and not one byte past the limit may have been written to it.
    EXPECT_LE(fs::file_size(file), settings.maxArchiveBytes);
  }
}

TEST_F(StagingTest, StalledDownloadEndsOnIdleTimeout) {
  const std::string zip = packApp("1.5.0");
  // The server falls silent after 16 bytes without ending the response, so the client sees neither
  // an error nor an end, only the lack of data.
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
  // Output on either stream leaves the status alone.
  EXPECT_EQ(runTool("/bin/sh", {"-c", "echo noise; echo more >&2"}), 0);
  // A tool that cannot be started gives -1, which no exit status can equal, as those run from 0 to
  // 255.
  EXPECT_EQ(runTool("/nonexistent/tool", {}), -1);
  // The shell kills itself ($$ is its own pid). A death by signal also gives -1, not the 137 (128
  // + 9) that a shell would report for it.
  EXPECT_EQ(runTool("/bin/sh", {"-c", "kill -9 $$"}), -1);
}

}  // namespace
}  // namespace postvine::update
