// Privacy permissions over a scripted system: the status words of every kind, the remembered
// automation answer, and what each request asks, opens and records.
#include "apps/mac/core/permissions.hpp"

#include <stdlib.h>

#include <filesystem>
#include <map>

#include "apps/mac/core/native_error.hpp"
#include "apps/mac/core/tests/run_now.hpp"
#include "apps/mac/core/tests/scripted_systems.hpp"

namespace postvine {
namespace {

class PermissionsTest : public ::testing::Test {
 protected:
  // Table rows call TearDown and SetUp again for a fresh system and defaults.
  void SetUp() override {
    // Assigned in place, so `perms` can be rebuilt over the same `sys` object with its script and
    // log cleared.
    sys = ScriptedPermissions();
    char tmpl[] = "/tmp/pvperm-XXXXXX";
    root = mkdtemp(tmpl);
    defaults = std::make_unique<UserDefaults>(std::filesystem::path(root) / "defaults.json");
    // Built last because it works on the new `defaults` object made just above.
    perms = std::make_unique<Permissions>(sys, *defaults);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  // For requests that should succeed. After a failure it returns an empty dictionary, so the
  // caller's comparison fails instead of reading a missing value.
  Dict request(PermissionKind kind, bool bb = false) {
    auto r = runNow(perms->request(kind, bb));
    EXPECT_TRUE(r.has_value());
    return r && r->get<Dict>() ? *r->get<Dict>() : Dict{};
  }

  std::string root;
  ScriptedPermissions sys;
  std::unique_ptr<UserDefaults> defaults;
  std::unique_ptr<Permissions> perms;
};

// Full disk access is found out by opening files in turn. The first that opens means granted,
// EPERM or EACCES ends the search, and other errors move on to the next file. With TCC.db refused,
// an openable chat.db no longer counts.
TEST_F(PermissionsTest, StatusWordsOfEveryKind) {
  const char* tcc = "Library/Application Support/com.apple.TCC/TCC.db";
  const char* chat = "Library/Messages/chat.db";
  const char* bookmarks = "Library/Safari/Bookmarks.plist";
  struct Case {
    const char* name;
    // The error for opening each path, where 0 means it opens. A path that is not listed behaves
    // as a missing file.
    std::map<std::string, int> openErrors;
    bool trusted;
    int contacts, appleEvent;
    // Decides between "denied" and "notAsked" for full disk access and accessibility, where the
    // system reports only yes or no. Automation with -1744 stays "notAsked" even when this is set.
    bool askedBefore;  // "perm.asked.*" set for every kind
    Dict want;
  };
  const Case cases[] = {
      {"nothing exists, never asked", {}, false, 0, -1744, false,
       {{"fullDisk", "notAsked"}, {"accessibility", "notAsked"}, {"contacts", "notAsked"}, {"automation", "notAsked"}}},
      {"nothing exists, asked before", {}, false, 1, -1743, true,
       {{"fullDisk", "denied"}, {"accessibility", "denied"}, {"contacts", "denied"}, {"automation", "denied"}}},
      {"a later probe opens", {{chat, 0}}, true, 3, 0, false,
       {{"fullDisk", "granted"}, {"accessibility", "granted"}, {"contacts", "granted"}, {"automation", "granted"}}},
      {"a refused probe ends the test", {{tcc, EPERM}, {chat, 0}}, false, 2, -1744, false,
       {{"fullDisk", "notAsked"}, {"accessibility", "notAsked"}, {"contacts", "denied"}, {"automation", "notAsked"}}},
      {"permission denied ends it too", {{chat, EACCES}, {bookmarks, 0}}, false, 7, -1744, true,
       {{"fullDisk", "denied"}, {"accessibility", "denied"}, {"contacts", "granted"}, {"automation", "notAsked"}}},
      {"other errors go on to the next file", {{tcc, EISDIR}, {chat, ENOTDIR}, {bookmarks, 0}}, false, 0, -1744, false,
       {{"fullDisk", "granted"}, {"accessibility", "notAsked"}, {"contacts", "notAsked"}, {"automation", "notAsked"}}},
  };
  for (const auto& c : cases) {
    // Asked flags are stored in the defaults, so without a new set a row would inherit those of
    // the row before.
    TearDown();
    SetUp();
    sys.openErrors = c.openErrors;
    sys.trusted = c.trusted;
    sys.contacts = c.contacts;
    sys.appleEvents = {c.appleEvent};
    if (c.askedBefore)
      for (const auto& p : kPermissions) (void)defaults->set(std::string("perm.asked.") + p.raw, true);
    EXPECT_EQ(runNow(perms->statusDict()), c.want) << c.name;
  }
}

// One scripted code is used per status call. -600 with nothing stored reads "notAsked"; -1743
// stores "denied", which the next -600 and -1728 repeat; 0 stores "granted", which the last -600
// repeats. Only -1743 and 0 change the stored answer.
TEST_F(PermissionsTest, AutomationRemembersOnlyDefiniteAnswers) {
  // Messages closed, nothing stored yet.
  sys.appleEvents = {-600, -1743, -600, -1728, 0, -600};
  const char* want[] = {"notAsked", "denied", "denied", "denied", "granted", "granted"};
  for (const char* w : want) EXPECT_EQ(runNow(perms->status(PermissionKind::automation)), w);
  EXPECT_EQ(defaults->value(Permissions::automationLastKey), Any("granted"));
}

// Full disk access and accessibility are the numbered steps, and only those still missing are
// counted. With both missing, accessibility is 2/2; once full disk access is granted it becomes
// 1/1. Contacts and automation stand alone as 1/1.
TEST_F(PermissionsTest, GuideStepAndTotalCountPendingNumberedSteps) {
  struct Case {
    PermissionKind kind;
    bool fullDisk, trusted;
    const char* want;
  };
  const Case cases[] = {
      {PermissionKind::fullDisk, false, false, "guide fullDisk Postvine 1/2"},
      {PermissionKind::fullDisk, false, true, "guide fullDisk Postvine 1/1"},
      {PermissionKind::accessibility, false, false, "guide accessibility Postvine 2/2"},
      {PermissionKind::accessibility, true, false, "guide accessibility Postvine 1/1"},
      {PermissionKind::contacts, false, false, "guide contacts Postvine 1/1"},
      {PermissionKind::automation, false, false, "guide automation Postvine 1/1"},
  };
  for (const auto& c : cases) {
    // The rows share one system, so the log is cleared to leave a single guide entry to compare.
    sys.log.clear();
    sys.openErrors = c.fullDisk ? std::map<std::string, int>{{"Library/Messages/chat.db", 0}} : std::map<std::string, int>{};
    sys.trusted = c.trusted;
    perms->openPaneWithGuide(c.kind);
    EXPECT_EQ(sys.log, std::vector<std::string>{c.want});
  }
}

// The state returned is read after the request has been recorded, so a first full disk request
// already gives "denied". A request for BlueBubbles is not recorded and stays "notAsked", with a
// guide numbered 1/1.
TEST_F(PermissionsTest, RequestsAskOpenAndRecordByKind) {
  struct Case {
    const char* name;
    PermissionKind kind;
    bool bb = false;
    int contacts = 0;
    // Codes handed out in order. For {-600, 0, -600} the first check finds no answer, the prompt
    // returns 0, and the final status reads -600 but reports the remembered "granted". With -1712
    // at the prompt nothing is stored, and the state stays "notAsked".
    std::vector<int> appleEvents{-600};
    // The expected log in order. Messages is launched before the automation prompt, and a guide
    // follows only if the answer was a refusal.
    std::vector<std::string> want;
    const char* state;
    std::optional<Any> automationLast;
  };
  const Case cases[] = {
      {"full disk missing", PermissionKind::fullDisk, false, 0, {-600}, {"guide fullDisk Postvine 1/2"}, "denied", {}},
      {"for BlueBubbles", PermissionKind::fullDisk, true, 0, {-600}, {"guide fullDisk BlueBubbles 1/1"}, "notAsked", {}},
      {"first accessibility request prompts", PermissionKind::accessibility, false, 0, {-600},
       {"axPrompt", "guide accessibility Postvine 2/2"}, "denied", {}},
      {"contacts not determined", PermissionKind::contacts, false, 0, {-600}, {"contactsRequest"}, "notAsked", {}},
      {"contacts restricted", PermissionKind::contacts, false, 1, {-600}, {"guide contacts Postvine 1/1"}, "denied", {}},
      {"contacts authorized", PermissionKind::contacts, false, 3, {-600}, {}, "granted", {}},
      {"automation refused before", PermissionKind::automation, false, 0, {-1743}, {"guide automation Postvine 1/1"},
       "denied", Any("denied")},
      {"automation granted at the prompt", PermissionKind::automation, false, 0, {-600, 0, -600},
       {"launchMessages", "aePrompt"}, "granted", Any("granted")},
      {"automation refused at the prompt", PermissionKind::automation, false, 0, {-1744, -1743, -600},
       {"launchMessages", "aePrompt", "guide automation Postvine 1/1"}, "denied", Any("denied")},
      {"automation prompt without an answer", PermissionKind::automation, false, 0, {-600, -1712, -600},
       {"launchMessages", "aePrompt"}, "notAsked", {}},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    sys.contacts = c.contacts;
    sys.appleEvents = c.appleEvents;
    Dict got = request(c.kind, c.bb);
    EXPECT_EQ(sys.log, c.want) << c.name;
    EXPECT_EQ(got, (Dict{{"kind", permissionInfo(c.kind).raw}, {"state", c.state}})) << c.name;
    // Holds for the granted contacts row as well: the request is recorded even when nothing had to
    // be asked.
    EXPECT_EQ(perms->asked(c.kind), !c.bb) << c.name;
    EXPECT_EQ(defaults->value(Permissions::automationLastKey), c.automationLast) << c.name;
  }
}

TEST_F(PermissionsTest, AccessibilityPromptIsShownOnce) {
  (void)request(PermissionKind::accessibility);
  sys.log.clear();
  (void)request(PermissionKind::accessibility);
  // The second request skips the system prompt and goes straight to the guide. It is step 2 of 2
  // because full disk access is still missing.
  EXPECT_EQ(sys.log, std::vector<std::string>{"guide accessibility Postvine 2/2"});
}

TEST_F(PermissionsTest, OnlyOwnFullDiskGuideRestartsTheAgentOnceGranted) {
  (void)request(PermissionKind::fullDisk, true);
  (void)request(PermissionKind::fullDisk);
  (void)request(PermissionKind::accessibility);
  ASSERT_EQ(sys.guides.size(), 3u);
  // The guides sit in request order: BlueBubbles, own full disk access, accessibility. An empty
  // function here means the guide has nothing to poll or to run.
  EXPECT_FALSE(sys.guides[0].check) << "BlueBubbles: the guide only follows the window";
  EXPECT_FALSE(sys.guides[0].onGranted);
  EXPECT_FALSE(sys.guides[2].onGranted);
  ASSERT_TRUE(sys.guides[1].check);
  EXPECT_FALSE(runNow(sys.guides[1].check()));
  // Opening just the last probe file is enough. The check made earlier must notice it, so it has
  // to test the files again on each call.
  sys.openErrors = {{"Library/Safari/Bookmarks.plist", 0}};
  EXPECT_TRUE(runNow(sys.guides[1].check()));
  sys.guides[1].onGranted();
  // "kick" is the agent restart, logged only once the follow-up itself is called.
  EXPECT_EQ(sys.log.back(), "kick");
}

TEST_F(PermissionsTest, AFailedContactsRequestIsPassedOn) {
  sys.contactsRequest = pv::fail(pv::Error::make("contacts store refused"));
  // Runs the request directly because the request() helper expects success. The error must arrive
  // with its own message, not be turned into a state word.
  auto r = runNow(perms->request(PermissionKind::contacts, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "contacts store refused");
}

}  // namespace
}  // namespace postvine
