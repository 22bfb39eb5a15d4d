// The old install: what its agent file says (XML and binary), which helper is trusted, launchctl's
// answers while stopping and reloading the old agent, and when the new agent counts as checked in.
#include <fcntl.h>
#include <plist/plist.h>

#include "common/encoding.hpp"

#include "apps/mac/movein/tests/move_in_fixture.hpp"

namespace postvine::movein::test {
namespace {

// The tests take the old install apart at two levels. Parsing, service names and trust checks are
// called directly with texts and paths; stopping, reloading and checking in are seen through whole
// move-ins run by the fixture, whose fakes answer for launchctl, the keychain and the new agent. A
// move-in changes files, keychain and launchd state, so tests that run several cases call
// startOver() and installOld() before each. This helper turns XML into the binary form, so that
// one set of expectations covers both.
std::string binaryPlist(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  std::string out(bin, len);
  free(bin);
  plist_free(root);
  return out;
}

TEST(OldAgentFileTest, CandidatesInTheirOrder) {
  // Seven candidates come out: PV_DESKAID first, then two build folders for each of three roots.
  // The roots are the working directory /w, then each argument with /apps/bridge/src/main.ts or
  // main.js cut off. For the last argument nothing is left before the cut, so its paths begin at
  // /services; "node" gives no root.
  const std::string args =
      "<key>WorkingDirectory</key><string>/w</string><key>ProgramArguments</key><array><string>node</string>"
      "<string>/g/apps/bridge/src/main.ts</string><string>/apps/bridge/src/main.js</string></array>";
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    std::string xml = plistXml({{"PV_DESKAID", "/d/deskaid"}, {"PV_KEYCHAIN_SERVICE", "app.tolvex.postvine.x"}}, args);
    auto f = parseOldAgentPlist(binary ? binaryPlist(xml) : xml);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->service, "app.tolvex.postvine.x");
    EXPECT_EQ(f->candidates,
              (std::vector<std::string>{"/d/deskaid", "/w/services/deskaid/.build/apple/Products/Release/deskaid",
                                        "/w/services/deskaid/.build/release/deskaid",
                                        "/g/services/deskaid/.build/apple/Products/Release/deskaid",
                                        "/g/services/deskaid/.build/release/deskaid",
                                        "/services/deskaid/.build/apple/Products/Release/deskaid",
                                        "/services/deskaid/.build/release/deskaid"}));
  }
}

TEST(OldAgentFileTest, ValuesOfAnotherTypeCountAsAbsent) {
  // One number among the environment's texts empties it; arguments that are not all texts too.
  auto f = parseOldAgentPlist(plistXml(
      {}, "<key>EnvironmentVariables</key><dict><key>PV_DESKAID</key><string>/d</string><key>N</key><integer>1</integer>"
          "</dict><key>ProgramArguments</key><array><string>/g/apps/bridge/src/main.ts</string><true/></array>"
          "<key>WorkingDirectory</key><integer>3</integer>"));
  // Values of the wrong type do not make the file unreadable. PV_DESKAID is a proper text here,
  // yet it is lost with the whole environment because of the number beside it, and the good first
  // argument is lost with its array.
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->deskaid);
  EXPECT_FALSE(f->service);
  EXPECT_TRUE(f->candidates.empty());
  // What does fail: an empty text, a plist whose top is not a dictionary, text that is no plist,
  // and one byte over the size limit.
  for (const std::string& bad : std::vector<std::string>{"", "<plist><array/></plist>", "garbage", std::string(kMaxPlistBytes + 1, ' ')})
    EXPECT_FALSE(parseOldAgentPlist(bad)) << bad.substr(0, 20);
}

// A binary agent file can hold NUL bytes inside its keys and texts, on which libplist's own text
// accessors assert (the process would end): such a file is read, and such a text counts as absent.
TEST(OldAgentFileTest, NulBytesInsideKeysAndTextsAreNoCrash) {
  const std::string hex =
      "62706c6973743030d301070902080a5f1014456e7669726f6e6d656e745661726961626c6573d2030504065a50565f44"
      "45e34b414944522f645f1013501000000000000000494e5f534552564943455f10156170702e746f6c7665782e706f65"
      "6e747376692e785f1010576f726b696e674469726563746f7291522f775f101050726f6772616d417267756d656e7473"
      "a20b0c546e6f9c9aa0e61a2f672f617070732f627269646563722f2f73676d61696e2e7473080f262b33384f677a7d90"
      "93980000000000000101000000000000000d000000000000000000000000000000b5";
  auto bytes = pv::hexDecode(hex);
  ASSERT_TRUE(bytes);
  // Built from a pair of iterators to keep the full length; a conversion from a C string would
  // stop at the first NUL byte.
  auto f = parseOldAgentPlist(std::string(bytes->begin(), bytes->end()));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->deskaid);
}

// The agent file is anyone's who can write the LaunchAgents folder: nesting as deep as its size
// allows is read or refused, never a crash.
TEST(OldAgentFileTest, DeepNestingUpToTheSizeLimit) {
  // Each level costs 15 bytes, 7 for <array> and 8 for </array>. The 200 bytes held back cover the
  // text around them, and the assertion below confirms that the size limit is not what the parser
  // meets.
  const size_t depth = (kMaxPlistBytes - 200) / 15;
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>";
  for (size_t i = 0; i < depth; ++i) xml += "<array>";
  for (size_t i = 0; i < depth; ++i) xml += "</array>";
  xml += "</dict></plist>";
  ASSERT_LE(xml.size(), kMaxPlistBytes);
  auto f = parseOldAgentPlist(xml);
  // Both outcomes pass, since the parser may refuse such depth. If it reads the file, the key "k"
  // must not yield a candidate.
  if (f) {
    EXPECT_TRUE(f->candidates.empty());
  }
}

TEST(OldAgentFileTest, ServicesUnderTheProductsOwnPrefixOnly) {
  // The prefix ends with a dot and something must follow it: "app.tolvex.postvine." is too short
  // and "app.tolvex.postvinex.a" lacks the dot. The name ending in .bridge.movein has the prefix
  // and is refused all the same.
  for (const char* ok : {"app.tolvex.postvine.bridge", "app.tolvex.postvine.bridge.dev"}) EXPECT_TRUE(acceptedOldService(ok));
  for (const char* bad : {"app.tolvex.postvine.", "app.tolvex.postvine", "com.apple.account", "app.tolvex.postvinex.a",
                          "app.tolvex.postvine.bridge.movein", ""})
    EXPECT_FALSE(acceptedOldService(bad)) << bad;
}

class OldInstallTest : public MoveInFixture {};

TEST_F(OldInstallTest, TheHelperToolMustBeTheUsersOwnAndSafe) {
  const fs::path dir = home / "bin";
  writeFile(dir / "deskaid", "#!/bin/sh\n", kProgramMode);
  const std::string p = (dir / "deskaid").string();
  EXPECT_EQ(untrustedReason(p, getuid()), "");
  EXPECT_EQ(untrustedReason("bin/deskaid", getuid()), "not an absolute path");
  EXPECT_EQ(untrustedReason((dir / "none").string(), getuid()), "missing");
  EXPECT_EQ(untrustedReason(dir.string(), getuid()), "not a regular file");
  // Asking on behalf of another uid makes the file a stranger's. When the tests run as root, the
  // file is root's, which is accepted for any user, so no reason is expected then.
  EXPECT_EQ(untrustedReason(p, getuid() + 1), getuid() == 0 ? "" : "owned by another user");
  fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(untrustedReason(p, getuid()), "writable by group or others");
  fs::permissions(p, fs::perms::group_write, fs::perm_options::remove);
  // Every folder up to the root: the user's or root's, written by nobody else unless it is
  // root's and sticky (as /tmp and /dev/shm are).
  struct FolderCase {
    const char* name;
    fs::path folder;
    fs::perms add;
    const char* reason;
  };
  // The bits in "add" go on top of the folder's present mode. A null reason means the folder is
  // accepted: under root the temporary home belongs to root, so with the sticky bit it is like
  // /tmp.
  const FolderCase folders[] = {
      {"its folder writable by others", dir, fs::perms::others_write, "is writable by group or others"},
      {"its folder writable by its group", dir, fs::perms::group_write, "is writable by group or others"},
      {"a folder above writable by others", home, fs::perms::others_write | fs::perms::others_exec,
       "is writable by group or others"},
      {"a folder above writable by its group", home, fs::perms::group_write | fs::perms::group_exec,
       "is writable by group or others"},
      {"a folder above writable by others, sticky but not root's", home,
       fs::perms::others_all | fs::perms::sticky_bit, getuid() == 0 ? nullptr : "is writable by group or others"},
  };
  for (const FolderCase& c : folders) {
    SCOPED_TRACE(c.name);
    // The mode is put back after each case, since a folder left open would give the later cases a
    // reason of their own. The check after the loop confirms that the path is accepted again.
    const auto mode = fs::status(c.folder).permissions();
    fs::permissions(c.folder, c.add, fs::perm_options::add);
    // The reason names the folder at fault, which may lie above the one that holds the helper:
    // opening home is reported with home's path, not with bin's.
    EXPECT_EQ(untrustedReason(p, getuid()), c.reason ? "folder " + c.folder.string() + " " + c.reason : "");
    fs::permissions(c.folder, mode);
  }
  EXPECT_EQ(untrustedReason(p, getuid()), "");
  if (getuid() == 0) {
    // Root may hand a folder to another user: then it is neither the user's nor root's.
    ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0);
    EXPECT_EQ(untrustedReason(p, getuid()), "folder " + dir.string() + " is owned by another user");
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
  }
  // A link is judged by the folders it is reached through and by the file it reaches.
  fs::create_directories(home / "open");
  // The target p passes on its own, so the refusal can only come from the folder that holds the
  // link: 0777 without the sticky bit lets anyone exchange the link. The same link placed directly
  // in home is accepted.
  fs::permissions(home / "open", fs::perms::all);
  fs::create_symlink(p, home / "open/deskaid");
  EXPECT_EQ(untrustedReason((home / "open/deskaid").string(), getuid()),
            "folder " + (home / "open").string() + " is writable by group or others");
  fs::create_symlink(p, home / "link");
  EXPECT_EQ(untrustedReason((home / "link").string(), getuid()), "");
  fs::create_directories(home / "safe");
  fs::create_symlink(p, home / "open/reached");
  fs::create_directory_symlink(home / "open", home / "safe/through");
  // Two links in a row: safe/through leads to open, and open/reached leads to p. The folders named
  // in the path and the final file all pass; only the folder crossed in between is open. Just the
  // presence of a reason is checked, not its wording.
  EXPECT_NE(untrustedReason((home / "safe/through/reached").string(), getuid()), "");
}

// The helper is opened once, checked through its descriptor and run through it: a file put in its
// place after the check is not what runs.
TEST_F(OldInstallTest, WhatRunsIsTheFileThatWasChecked) {
  const fs::path dir = home / "bin";
  writeFile(dir / "deskaid", "#!/bin/sh\necho checked \"$@\"\n", kProgramMode);
  auto trusted = openTrusted((dir / "deskaid").string(), getuid());
  ASSERT_TRUE(trusted) << trusted.error().message();
  writeFile(dir / "other", "#!/bin/sh\necho swapped\n", kProgramMode);
  // A rename puts a new file under the name and leaves the checked one alive behind the open
  // descriptor. Writing to the old path instead would change the very file that the descriptor
  // refers to, and the test would prove nothing.
  fs::rename(dir / "other", dir / "deskaid");
  ChildPrograms children(main);
  std::optional<SetupProcess::Result> out;
  spawn<SetupProcess::Result>(
      main, [&] { return children.runOpened(**trusted, {"a b"}, std::nullopt); },
      [&](SetupProcess::Result r) { out = std::move(r); });
  // The child's result is delivered on the main loop, which runs only while the test turns it
  // here.
  ASSERT_TRUE(main.runUntil([&] { return out.has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(std::string(out->out.text()), "checked a b\n");
  // A program file (not a script) runs by its descriptor too, named by its path.
  auto shell = std::make_shared<const OpenedProgram>("named-helper", open("/bin/sh", O_PATH | O_CLOEXEC));
  // A failed open gives -1 and is caught here, before anything tries to run it. O_PATH yields a
  // descriptor that names the file without opening it for reading.
  ASSERT_GE(shell->fd(), 0);
  // Without the reset the wait below would end at once on the result of the first run.
  out.reset();
  spawn<SetupProcess::Result>(
      main, [&] { return children.runOpened(*shell, {"-c", "echo $0"}, std::nullopt); },
      [&](SetupProcess::Result r) { out = std::move(r); });
  ASSERT_TRUE(main.runUntil([&] { return out.has_value(); }, std::chrono::seconds(20)));
  // With no argument after the command text, the shell's $0 is its own argv[0], so this shows that
  // the name given to OpenedProgram reaches the program.
  EXPECT_EQ(std::string(out->out.text()), "named-helper\n");
  // A program that is refused is never opened for running.
  fs::permissions(dir / "deskaid", fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(openTrusted((dir / "deskaid").string(), getuid()));
}

TEST_F(OldInstallTest, TheFirstTrustedCandidateIsChosen) {
  installOld();
  // PV_DESKAID wins over the development folders, which are tried in order; a refused one is skipped.
  const fs::path named = home / "named/deskaid", wd = home / "wd/services/deskaid/.build/release/deskaid";
  writeFile(named, "#!/bin/sh\n", kProgramMode | fs::perms::others_write);  // refused
  writeFile(wd, "#!/bin/sh\n", kProgramMode);
  writeFile(oldPlist(), plistXml({{"PV_DESKAID", named.string()}},
                                 "<key>WorkingDirectory</key><string>" + (home / "wd").string() + "</string>"));
  // installOld() filed the secrets under kOldService, but the agent file written above names no
  // service. The move-in then falls back to SetupMoveIn::service, so the secrets have to be there.
  keychain.items.clear();
  for (const auto& [account, secret] : oldSecrets()) keychain.items[{SetupMoveIn::service, account}] = secret;
  neverBeat();  // stops at "check"; the notes hold what "find" chose until the rollback
  std::optional<State> chosen;
  // Set before makeMoveIn(), which copies the callback into the environment. Only the first save
  // is kept, because the notes are gone after the rollback.
  onSaved = [&] {
    if (!chosen) chosen = **loadNotes(moveInFolder() / "state.json");
  };
  (void)runMoveIn(*makeMoveIn());
  ASSERT_TRUE(chosen);
  // The apple/Products/Release path under wd comes earlier in the order but does not exist, so the
  // search goes on to the release build.
  EXPECT_EQ(chosen->oldDeskaid, wd.string());
  EXPECT_EQ(chosen->oldService, SetupMoveIn::service);  // none named
  bool refusedLogged = false;
  for (const auto& l : logs) refusedLogged |= l.find("refused: writable by group or others") != std::string::npos;
  EXPECT_TRUE(refusedLogged);
}

TEST_F(OldInstallTest, StoppingTheOldAgent) {
  struct Case {
    const char* name;
    int printStatus;
    size_t prints;
    const char* code;
  };
  // The status is forced for every "print", whatever bootout did. 113 means not loaded, so one
  // question is enough; 0 means still loaded, and the move-in gives up after 50 questions; -1 is
  // an error at once and is not asked again.
  const Case cases[] = {
      {"not loaded", 113, 1, "ok"},
      {"stays loaded", 0, 50, "move_in_failed"},
      {"launchctl cannot start", -1, 1, "move_in_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    installOld();
    keychain.launchctlStatus = {{"print", c.printStatus}};
    auto r = runMoveIn(*makeMoveIn());
    EXPECT_EQ(codeOf(r).first, c.code);
    auto verbs = keychain.launchctlVerbs();
    EXPECT_EQ(verbs.front(), "bootout");
    // Looks only at the first bootout and the c.prints entries after it, all of which must be
    // "print". What launchctl is asked later in the run does not count.
    EXPECT_EQ(static_cast<size_t>(std::count(verbs.begin(), verbs.begin() + 1 + c.prints, "print")), c.prints);
    takeEvents();
  }
  // startOver() clears the calls, so these are from the last case. The very first call is the
  // bootout, ahead of any keychain access, and for uid 501 its target would be
  // gui/501/app.tolvex.postvine.bridge.
  EXPECT_EQ(keychain.calls.front().args, (std::vector<std::string>{"bootout", "gui/" + std::to_string(getuid()) +
                                                                                  "/app.tolvex.postvine.bridge"}));
}

TEST_F(OldInstallTest, ReloadingTheOldAgentRetriesWhileLaunchdIsBusy) {
  struct Case {
    const char* name;
    std::vector<int> bootstrap;  // statuses of the attempts
    int print;                   // the isLoaded question's answer, when asked
    bool asked;
    const char* code;
  };
  // Status 5 is tried again, up to five attempts in all; status 1 is not. When the attempts end
  // without success, "print" decides: 0 means the old agent is loaded after all and the rollback
  // is complete, 113 leaves it partly done. A success on the fifth attempt needs no question.
  const Case cases[] = {
      {"busy four times", {5, 5, 5, 5, 0}, 113, false, "move_in_failed"},
      {"busy five times, then loaded", {5, 5, 5, 5, 5}, 0, true, "move_in_failed"},
      {"busy five times, not loaded", {5, 5, 5, 5, 5}, 113, true, "move_in_failed_partly"},
      {"another failure while loaded already", {1}, 0, true, "move_in_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    installOld();
    // Without a heartbeat the move-in fails at its check, and the rollback that follows is what
    // reloads the old agent.
    neverBeat();
    size_t attempt = 0;
    bool rollingBack = false;
    keychain.fault = [&](const Call& call, int) -> std::optional<SetupProcess::Result> {
      if (call.program != keychain.launchctlPath) return std::nullopt;
      if (call.args[0] == "bootstrap") {
        rollingBack = true;
        // at() throws when there are more attempts than the case lists, where [] would read past
        // the end. The count after the run catches too few.
        return SetupProcess::Result{c.bootstrap.at(attempt++), {}};
      }
      // Before the first bootstrap, "print" belongs to the stopping step and gets the fake's own
      // answer. A case with print 0 would otherwise look like an old agent that never stops, and
      // the run would fail before it reached the reload.
      if (call.args[0] == "print" && rollingBack) return SetupProcess::Result{c.print, {}};
      return std::nullopt;
    };
    auto r = runMoveIn(*makeMoveIn());
    EXPECT_EQ(codeOf(r).first, c.code) << codeOf(r).second;
    EXPECT_EQ(attempt, c.bootstrap.size());
    auto verbs = keychain.launchctlVerbs();
    // The question comes after the last attempt, so the final launchctl verb tells whether it was
    // asked: "bootstrap" in the first case, "print" in the others.
    EXPECT_EQ(verbs.back() == "print", c.asked);
    // The fault holds references to attempt and rollingBack, which end with this round of the
    // loop.
    keychain.fault = nullptr;
    takeEvents();
  }
}

TEST_F(OldInstallTest, WhenTheNewAgentCountsAsCheckedIn) {
  // Numbers are milliseconds since 1970, so 1714557600250 is 1714557600.25 seconds. Texts are read
  // with or without a fraction; a truth value is no number, and an empty value is no date.
  EXPECT_DOUBLE_EQ(SetupMoveIn::date(Any(int64_t{1714557600250}))->secondsSince1970, 1714557600.25);
  EXPECT_DOUBLE_EQ(SetupMoveIn::date(Any("2024-05-01T10:00:00.250Z"))->secondsSince1970, 1714557600.25);
  EXPECT_DOUBLE_EQ(SetupMoveIn::date(Any("2024-05-01T10:00:00Z"))->secondsSince1970, 1714557600);
  EXPECT_FALSE(SetupMoveIn::date(Any("May 1")));
  EXPECT_FALSE(SetupMoveIn::date(Any(true)));
  EXPECT_FALSE(SetupMoveIn::date(Any()));

  struct Case {
    const char* status;
    const char* message;  // of the failure, or "" when the wait ends
  };
  // A null or absent heartbeat passes if the agent says it is running, and a recent enough one
  // passes even if it says it is not. A heartbeat of 1000 is one second after 1970 and too old,
  // and "soon" is not treated as absent: "running" helps neither. A mode that is not a text is
  // shown as "?".
  const Case cases[] = {
      {R"({"lastHeartbeat":null,"running":true})", ""},
      {R"({"running":true})", ""},
      {R"({"lastHeartbeat":"2099-01-01T00:00:00Z","running":false})", ""},
      {R"({"lastHeartbeat":1000,"running":true,"mode":"bridge","state":"old"})",
       "The bridge didn't check in (mode bridge, state old)."},
      {R"({"lastHeartbeat":"soon","running":true,"mode":"m","state":"s","error":"e"})",
       "The bridge didn't check in (mode m, state s, error e)."},
      {R"({"mode":7})", "The bridge didn't check in (mode ?, state ?)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    startOver();
    installOld();
    agent->script("status", testing::FakeAgent::result(c.status));
    auto r = runMoveIn(*makeMoveIn());
    if (*c.message) {
      EXPECT_EQ(codeOf(r).second, std::string("Moving in didn't work, so your bridge is back the way it was. Step: check. ") +
                                      c.message);
    } else {
      EXPECT_TRUE(r) << codeOf(r).second;
    }
    takeEvents();
  }
  // No agent on the socket at all.
  startOver();
  installOld();
  // This comes last because the fake agent is not started again, so no later case could get a
  // status.
  agent->stop();
  EXPECT_EQ(codeOf(runMoveIn(*makeMoveIn())).second,
            "Moving in didn't work, so your bridge is back the way it was. Step: check. The bridge didn't check in (no "
            "answer on the control socket).");
  bool logged = false;
  for (const auto& l : logs) logged |= l == "bridge: move-in check timed out: no answer on the control socket";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace postvine::movein::test
