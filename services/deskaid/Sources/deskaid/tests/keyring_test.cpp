// The helper executable against a real Secret Service: a gnome-keyring-daemon of its own on a
// private session bus with a fresh HOME (testing/keyring), so the user's own keyrings are never seen.
#include "services/deskaid/Sources/DeskaidCore/tests/pdf_writer.hpp"
#include "services/deskaid/Sources/DeskaidCore/tests/support.hpp"

#include <gtest/gtest.h>

#include "testing/keyring/keyring_session.hpp"

namespace deskaid {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::RunResult;

// The shared private Secret Service, with the session's HOME a temporary folder of this test.
class KeyringSession {
 public:
  bool ready() const { return session_.ready(); }
  std::string log() const { return session_.log(); }
  std::map<std::string, std::string> env() const { return session_.env(); }

  RunResult helper(std::vector<std::string> args, const std::string& input = {}) const {
    args.insert(args.begin(), DESKAID_HELPER);
    std::map<std::string, std::optional<std::string>> e;
    for (const char* drop : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) e[drop] = std::nullopt;
    for (const auto& [k, v] : env()) e[k] = v;
    return run(args, input, e);
  }

  // A method call on the Secret Service through gdbus; its printed reply.
  RunResult secretService(const std::string& method, const std::string& arg) const {
    std::map<std::string, std::optional<std::string>> e;
    for (const auto& [k, v] : env()) e[k] = v;
    return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service." + method, arg},
               {}, e);
  }

  const fs::path& home() const { return home_.path(); }

 private:
  test::TempDir home_;
  postvine::testing::KeyringSession session_{home_.path()};
};

class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new KeyringSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(session_->ready()) << "the keyring session did not start:\n" << session_->log(); }
  static std::vector<std::string> item(const char* verb, const std::string& account) {
    return {"keychain", verb, "--service", "app.tolvex.postvine.bridge test", "--account", account};
  }
  static KeyringSession* session_;
};

KeyringSession* KeyringTest::session_ = nullptr;

TEST_F(KeyringTest, RoundTripThroughTheSecretService) {
  const std::string secret("tok\0en\xff\n", 8);  // any bytes, a trailing LF kept
  auto set = session_->helper(item("set", "acct 1"), secret);
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, "");

  auto get = session_->helper(item("get", "acct 1"));
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, secret);
  EXPECT_EQ(get.outReads.size(), 1u);

  // Replacing keeps one item; other accounts stay apart.
  ASSERT_EQ(session_->helper(item("set", "acct 1"), "second").status, 0);
  ASSERT_EQ(session_->helper(item("set", "acct 2"), "other").status, 0);
  EXPECT_EQ(session_->helper(item("get", "acct 1")).out, "second");
  EXPECT_EQ(session_->helper(item("get", "acct 2")).out, "other");

  auto del = session_->helper(item("delete", "acct 1"));
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out + del.err, "");
  auto gone = session_->helper(item("get", "acct 1"));
  EXPECT_EQ(gone.status, 3);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "deskaid: not-found\n");
  auto again = session_->helper(item("delete", "acct 1"));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(session_->helper(item("get", "acct 2")).out, "other");

  // The items are in the private login keyring of the session's HOME.
  EXPECT_TRUE(fs::exists(session_->home() / "share/keyrings/login.keyring"));
}

TEST_F(KeyringTest, EmptyInputIsAUsageErrorAndStoresNothing) {
  auto set = session_->helper(item("set", "empty"), "");
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.err, "deskaid: empty secret on stdin\n");
  EXPECT_EQ(session_->helper(item("get", "empty")).status, 3);
}

// Locked through the Secret Service, the login keyring can only be unlocked through a prompt,
// and no prompter can start without a display: every call on its items must fail, not pretend
// the item is missing.
TEST(LockedKeyringTest, CallsOnLockedItemsFailAndChangeNothing) {
  KeyringSession session;  // its own daemon: the lock cannot be undone for later tests
  ASSERT_TRUE(session.ready()) << session.log();
  auto item = [](const char* verb, const char* account) {
    return std::vector<std::string>{"keychain", verb, "--service", "locked test", "--account", account};
  };
  ASSERT_EQ(session.helper(item("set", "a"), "kept").status, 0);
  auto alias = session.secretService("ReadAlias", "default");
  auto path = alias.out.substr(alias.out.find('\''), alias.out.rfind('\'') - alias.out.find('\'') + 1);
  ASSERT_EQ(path, "'/org/freedesktop/secrets/collection/login'") << alias.out << alias.err;
  auto lock = session.secretService("Lock", "[" + path + "]");
  ASSERT_EQ(lock.status, 0) << lock.err;

  struct Case {
    const char* verb;
    std::string input;
  };
  for (const Case& c : {Case{"get", ""}, Case{"delete", ""}, Case{"set", "new"}}) {
    auto r = session.helper(item(c.verb, "a"), c.input);
    EXPECT_EQ(r.status, 2) << c.verb << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.verb;
    EXPECT_EQ(r.err, std::string("deskaid: keychain-error op=") + c.verb + " OSStatus=-25308\n");
  }
  // The item is still there, locked (its attributes stay searchable).
  auto found = session.secretService("SearchItems", "{'service': 'locked test', 'account': 'a'}");
  EXPECT_EQ(found.out, "(@ao [], [objectpath '/org/freedesktop/secrets/collection/login/1'])\n") << found.err;
  // Nothing matching at all is still "no such item": no locked item could hold it.
  EXPECT_EQ(session.helper(item("get", "absent")).status, 3);
  EXPECT_EQ(session.helper(item("delete", "absent")).status, 0);
}

TEST(HelperProcessTest, NoServiceIsAKeychainError) {
  test::TempDir home;
  // A bus address that nothing listens on.
  auto r = run({DESKAID_HELPER, "keychain", "get", "--service", "s", "--account", "a"}, {},
               {{"HOME", home.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "none").string()},
                {"DISPLAY", std::nullopt}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("deskaid: keychain-error op=get OSStatus=", 0), 0u) << r.err;
}

TEST(HelperProcessTest, UsageAndErrorLinesGoToStandardError) {
  auto none = run({DESKAID_HELPER});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "usage: deskaid keychain get|set|delete --service <s> --account <a>\n"
            "       deskaid contacts [--no-photos] | status | authorize | token\n"
            "       deskaid pdf-preview [--width <px>]\n"
            "       deskaid video-poster [--width <px>] <path>\n"
            "       deskaid uiauto | perms\n"
            "       deskaid --version\n");
  auto perms = run({DESKAID_HELPER, "perms"});
  EXPECT_EQ(perms.status, 64);
  EXPECT_EQ(perms.err, "deskaid: perms not implemented yet\n");
  auto version = run({DESKAID_HELPER, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "postvine deskaid 0.4.0\n");
}

TEST(HelperProcessTest, ModulesAreLoadedFromBesideTheExecutable) {
  test::TempDir dir;
  auto clip = (dir / "clip.mp4").string();
  auto made = run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10", "-frames:v", "2", "-c:v",
                   "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip});
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = run({DESKAID_HELPER, "video-poster", clip});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"height\":90,\"jpeg\":\"/9j/", 0), 0u) << r.out.substr(0, 80);
  EXPECT_EQ(r.outReads.size(), 1u);
  std::string pdf = test::writePdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>"});
  auto preview = run({DESKAID_HELPER, "pdf-preview", "--width", "100"}, pdf);
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.out.rfind("{\"height\":50,\"jpeg\":\"/9j/", 0), 0u) << preview.out.substr(0, 80);

  // A copy of the executable without its module: a clear failure, arguments still checked first.
  fs::copy_file(DESKAID_HELPER, dir / "helper");
  fs::permissions(dir / "helper", fs::perms::owner_all);
  auto alone = run({(dir / "helper").string(), "video-poster", clip});
  EXPECT_EQ(alone.status, 7);
  EXPECT_EQ(alone.err, "deskaid: video-error unavailable\n");
  auto alonePdf = run({(dir / "helper").string(), "pdf-preview"}, pdf);
  EXPECT_EQ(alonePdf.status, 6);
  EXPECT_EQ(alonePdf.err, "deskaid: pdf-error unavailable\n");
  EXPECT_EQ(run({(dir / "helper").string(), "video-poster"}).err, "deskaid: video-poster needs a path\n");
  auto noKeychain = run({(dir / "helper").string(), "keychain", "get", "--service", "s", "--account", "a"});
  EXPECT_EQ(noKeychain.status, 2);
  EXPECT_EQ(noKeychain.err, "deskaid: keychain-error op=get OSStatus=-25291\n");
}

// Commands that need no back end load none of their libraries: the dynamic loader's own list of
// what it opened for "--version" names no module and none of poppler's, libav's or libsecret's.
TEST(HelperProcessTest, ModulesAreLoadedOnlyForTheirCommands) {
  auto r = run({DESKAID_HELPER, "--version"}, {}, {{"LD_DEBUG", "files"}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.err.find("file=libc.so.6"), std::string::npos) << "no loader trace:\n" << r.err;
  for (const char* lib : {"libdeskaid_", "libpoppler", "libnss3", "libavformat", "libavcodec", "libsecret"}) {
    EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << " loaded for --version";
  }
}

TEST(HelperProcessTest, ContactsFromTheVCardFolderOfHome) {
  test::TempDir home;
  test::writeFile(home / ".local/share/contacts/default/a.vcf",
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:A/1\r\nFN:Ann\r\nTEL: 555 \r\nEND:VCARD\r\n");
  std::map<std::string, std::optional<std::string>> env{{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}};
  auto r = run({DESKAID_HELPER, "contacts"}, {}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"emails\":[],\"id\":\"A\\/1\",\"name\":\"Ann\",\"phones\":[\"555\"]}\n");
  EXPECT_EQ(run({DESKAID_HELPER, "contacts", "status"}, {}, env).out, "authorized\n");
  auto token = run({DESKAID_HELPER, "contacts", "token"}, {}, env);
  EXPECT_EQ(token.status, 0);
  EXPECT_EQ(token.out.size(), 13u);  // 8 bytes in base64 and a LF
}

}  // namespace
}  // namespace deskaid
