// Saving the recovery kit from the page against the fake bridge agent: the save panel answered by
// the test, the document writer and the password store recording what they were handed. The order
// of the requests, the owed notice "recovery.confirmPending", the errors, and that the kit bytes
// are gone afterwards.
#include "apps/mac/core/recovery_kit.hpp"

#include "apps/mac/core/setup.hpp"
#include "apps/mac/core/tests/app_fixture.hpp"
#include "apps/mac/platform/fakes/kit_password_store.hpp"

namespace postvine {
namespace {

using testing::FakeAgent;

// Answers at once with whatever the test has set; no answer means the user cancelled. The names
// offered are kept so that a test can check them, or check that no panel was opened.
struct ScriptedPanel : KitSavePanel {
  std::optional<std::filesystem::path> answer;
  std::vector<std::string> offered;
  Task<std::optional<std::filesystem::path>> choose(std::string suggestedName) override {
    offered.push_back(suggestedName);
    co_return answer;
  }
};

// A save panel that stays open until the test answers it.
struct HeldPanel : KitSavePanel {
  std::optional<std::filesystem::path> answer;
  // Empty until choose() has suspended, so a test can tell from it that the panel is open.
  std::coroutine_handle<> waiting;
  struct Hold {
    HeldPanel* p;
    // Returning false makes the await suspend every time, which is what keeps the panel open.
    bool await_ready() const { return false; }
    // Hands the suspended coroutine to the test, which must resume it itself; nothing else here
    // does.
    void await_suspend(std::coroutine_handle<> h) { p->waiting = h; }
    void await_resume() const {}
  };
  Task<std::optional<std::filesystem::path>> choose(std::string) override {
    co_await Hold{this};
    // Read after the resume, so an answer set while the panel is open still counts.
    co_return answer;
  }
};

// Keeps a copy of the text for comparison and also the bare address of the caller's buffer, which
// lets a test look at that memory after the save and see whether it was cleared.
struct RecordingWriter : KitDocumentWriter {
  bool succeed = true;
  std::vector<std::pair<std::string, std::filesystem::path>> written;
  const uint8_t* lastKit = nullptr;
  size_t lastSize = 0;
  bool writePDF(pv::ByteView kit, const std::filesystem::path& file) override {
    // The text is copied now because the buffer is zeroed once the save ends. The call is recorded
    // before the result is returned, so a failed write counts as well.
    written.emplace_back(std::string(pv::text(kit)), file);
    lastKit = kit.data();
    lastSize = kit.size();
    return succeed;
  }
};

class RecoveryKitTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    agent->start();
    // The ports are plain pointers, so the fixture keeps owning the socket, settings, panel,
    // writer and password store.
    kit = std::make_unique<RecoveryKit>(RecoveryKit::Ports{socket.get(), defaults.get(), &panel, &writer, &passwords});
    // Setup is reached through static functions and keeps its state between tests, so it is reset
    // first, then given this test's environment, and only then are the actions registered.
    Setup::resetForTesting();
    Setup::Environment e;
    e.socket = socket.get();
    e.defaults = defaults.get();
    e.recovery = kit.get();
    Setup::setEnvironment(e);
    Setup::registerAll();
    panel.answer = std::filesystem::path(root) / "Kit.pdf";
    // The kit that the agent gives unless a test scripts another reply; several tests compare
    // against this exact text and its length.
    agent->script("recovery.kit", FakeAgent::result(R"({"kit":"pv1-4f2a-secret"})"));
  }
  // Lists the agent's requests by name, so a test can check both which were made and in what
  // order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& r : agent->requests()) out.push_back(r.method);
    return out;
  }
  // An unanswered request gives an empty value, so the comparison fails with a message instead of
  // reading a missing reply.
  Any result(const std::string& id) {
    auto r = reply(id);
    return r ? r->at("result") : Any();
  }

  // The panel, writer and password store are declared before the kit, so they are destroyed after
  // it and its pointers to them hold for its whole life.
  ScriptedPanel panel;
  RecordingWriter writer;
  fakes::RecordingKitPasswordStore passwords;
  std::unique_ptr<RecoveryKit> kit;
};

TEST_F(RecoveryKitTest, SavedKitIsAcknowledgedAndTheOwedNoticeCleared) {
  // The notice is already owed from before, so the test can see that a delivered "recovery.saved"
  // removes it.
  ASSERT_TRUE(defaults->set(RecoveryKit::confirmPendingKey, true));
  post("recovery.save", "s", R"({"to":"pdf"})");
  EXPECT_EQ(result("s"), Any(Dict{{"saved", true}, {"to", "pdf"}}));
  EXPECT_EQ(panel.offered, std::vector<std::string>{"Postvine Recovery Kit.pdf"});
  ASSERT_EQ(writer.written.size(), 1u);
  EXPECT_EQ(writer.written[0].first, "pv1-4f2a-secret");
  EXPECT_EQ(writer.written[0].second, *panel.answer);
  // The kit is fetched first and the agent is told only after the file was written.
  EXPECT_EQ(methods(), (std::vector<std::string>{"recovery.kit", "recovery.saved"}));
  EXPECT_FALSE(defaults->value(RecoveryKit::confirmPendingKey).has_value()) << "removed, not set to false";
}

TEST_F(RecoveryKitTest, UndeliveredNoticeStaysOwedAndTheSaveStillCounts) {
  // Only the notice fails; the kit request still gets its normal reply, so the PDF is written.
  agent->script("recovery.saved", FakeAgent::error("down", "The agent stopped."));
  post("recovery.save", "s", R"({"to":"pdf"})");
  EXPECT_EQ(result("s"), Any(Dict{{"saved", true}, {"to", "pdf"}}));
  // The flag stays true as the record that the agent has yet to be told, while the page already
  // has its success.
  EXPECT_TRUE(defaults->boolValue(RecoveryKit::confirmPendingKey));
  // The log list is shared, so it is read under its lock.
  std::lock_guard lk(logMu);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "app: recovery.saved not delivered; will retry"), logs.end());
}

TEST_F(RecoveryKitTest, CancelledPanelAsksTheAgentNothing) {
  panel.answer.reset();
  post("recovery.save", "s", R"({"to":"pdf"})");
  EXPECT_EQ(result("s"), Any(Dict{{"saved", false}}));
  // The panel comes before the kit request, so cancelling means the secret is not even fetched.
  EXPECT_TRUE(agent->requests().empty());
  EXPECT_TRUE(writer.written.empty());
}

TEST_F(RecoveryKitTest, FailuresReachThePageWithoutANotice) {
  // The write count tells the two stages apart: a bad or missing kit stops before the writer (0),
  // while a failed PDF has reached it (1).
  struct Case {
    const char* name;
    FakeAgent::Response kitReply;
    bool writerSucceeds;
    std::pair<std::string, std::string> outcome;
    size_t writes;
  } cases[] = {
      {"no kit", FakeAgent::result(R"({"other":1})"), true, {"kit_unavailable", "The recovery kit isn't available."}, 0},
      {"empty kit", FakeAgent::result(R"({"kit":""})"), true, {"kit_unavailable", "The recovery kit isn't available."}, 0},
      {"kit not text", FakeAgent::result(R"({"kit":42})"), true, {"kit_unavailable", "The recovery kit isn't available."}, 0},
      {"agent error", FakeAgent::error("locked", "The vault is locked."), true, {"locked", "The vault is locked."}, 0},
      {"pdf not written", FakeAgent::result(R"({"kit":"k"})"), false, {"pdf_failed", "The PDF couldn't be saved there."}, 1},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->script("recovery.kit", c.kitReply);
    writer.succeed = c.writerSucceeds;
    // Cleared for each row, since the writer keeps adding to one list and the expected counts are
    // per save.
    writer.written.clear();
    // Each save has its own id, so outcome() cannot pick up the reply of an earlier row.
    std::string id = "s" + std::to_string(n++);
    post("recovery.save", id, R"({"to":"pdf"})");
    EXPECT_EQ(outcome(id), c.outcome);
    EXPECT_EQ(writer.written.size(), c.writes);
  }
  // No "recovery.saved" may appear: the agent must not hear of a kit that was not kept.
  for (auto& m : methods()) EXPECT_EQ(m, "recovery.kit");
  EXPECT_FALSE(defaults->value(RecoveryKit::confirmPendingKey).has_value());
}

TEST_F(RecoveryKitTest, KitBytesAreWipedOnceTheSaveEnds) {
  // The writer saw the kit in the buffer the save holds; reading that buffer after the save is
  // only sound because SecureBytes clears without freeing until it is reassigned or destroyed.
  post("recovery.save", "s", R"({"to":"pdf"})");
  ASSERT_EQ(result("s"), Any(Dict{{"saved", true}, {"to", "pdf"}}));
  ASSERT_NE(writer.lastKit, nullptr);
  // The length is checked first so that the loop covers the whole kit and does not pass on an
  // empty buffer.
  ASSERT_EQ(writer.lastSize, std::string("pv1-4f2a-secret").size());
  for (size_t i = 0; i < writer.lastSize; ++i) EXPECT_EQ(writer.lastKit[i], 0) << i;
}

// The "passwords" branch: the kit goes to the password store after it was fetched; only a stored
// kit is told to the agent, a dismissed unlock prompt is a cancelled save, a store that cannot be
// reached is the page's error. The buffer the store saw is wiped whatever the outcome.
TEST_F(RecoveryKitTest, PasswordsKeepTheKitAndOnlyAStoredKitIsTold) {
  using Answer = fakes::RecordingKitPasswordStore::Answer;
  // A row with an empty result expects the error instead; the loop chooses between the two on
  // that.
  struct Case {
    const char* name;
    Answer answer;
    Any result;  // none: the error below
    std::pair<std::string, std::string> error;
    std::vector<std::string> methods;
  } cases[] = {
      {"stored",
       Answer::store,
       Any(Dict{{"saved", true}, {"to", "passwords"}}),
       {},
       {"recovery.kit", "recovery.saved"}},
      {"prompt dismissed", Answer::dismiss, Any(Dict{{"saved", false}}), {}, {"recovery.kit"}},
      {"no store",
       Answer::unavailable,
       Any(),
       {"passwords_unavailable", "No password manager is running to keep the kit."},
       {"recovery.kit"}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent's request list grows over all rows, so each row remembers where its own part
    // begins.
    const size_t before = methods().size();
    passwords.answer = c.answer;
    passwords.stored.clear();
    std::string id = "p" + std::to_string(n++);
    post("recovery.save", id, R"({"to":"passwords"})");
    if (!c.result.isNone())
      EXPECT_EQ(result(id), c.result);
    else
      EXPECT_EQ(outcome(id), c.error);
    // The store records the kit before it answers, so even the dismissed and unavailable rows have
    // seen it, which is why the wipe is checked for them too.
    EXPECT_EQ(passwords.stored, std::vector<std::string>{"pv1-4f2a-secret"});
    auto asked = methods();
    // Only the requests made since this row began: two for a stored kit, one otherwise.
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<long>(before), asked.end()), c.methods);
    ASSERT_EQ(passwords.lastSize, std::string("pv1-4f2a-secret").size());
    for (size_t i = 0; i < passwords.lastSize; ++i) EXPECT_EQ(passwords.lastKit[i], 0) << i;
  }
  EXPECT_TRUE(writer.written.empty());
  EXPECT_TRUE(panel.offered.empty()) << "no save panel for the password store";

  // Without a kit nothing reaches the store.
  passwords.stored.clear();
  // Replaces the scripted kit with a reply that lacks the field, which must end the save before
  // the store is called.
  agent->script("recovery.kit", FakeAgent::result(R"({"other":1})"));
  post("recovery.save", "none", R"({"to":"passwords"})");
  EXPECT_EQ(outcome("none"),
            std::make_pair(std::string("kit_unavailable"), std::string("The recovery kit isn't available.")));
  EXPECT_TRUE(passwords.stored.empty());
}

TEST_F(RecoveryKitTest, ASecondSaveWhileThePanelIsOpenIsRefusedAndTheFirstStillFinishes) {
  HeldPanel held;
  held.answer = std::filesystem::path(root) / "Kit.pdf";
  // No password store is given because both saves here go to a PDF.
  RecoveryKit heldKit({socket.get(), defaults.get(), &held, &writer});
  Setup::Environment e;
  e.socket = socket.get();
  e.defaults = defaults.get();
  e.recovery = &heldKit;
  // Only the environment is replaced. The actions registered in SetUp look the kit up there, so
  // they now reach heldKit.
  Setup::setEnvironment(e);

  post("recovery.save", "first", R"({"to":"pdf"})");
  // Runs the loop until the first save waits in the panel; a second save posted earlier would not
  // be sure to find the first in progress.
  main.runUntil([&] { return bool(held.waiting); });
  ASSERT_TRUE(held.waiting);
  post("recovery.save", "second", R"({"to":"pdf"})");
  EXPECT_EQ(outcome("second"), std::make_pair(std::string("busy"), std::string("The recovery kit is already being saved.")));
  // The handle is emptied before the resume, so it cannot be used a second time after the
  // coroutine has moved on.
  std::exchange(held.waiting, {}).resume();
  EXPECT_EQ(result("first"), Any(Dict{{"saved", true}, {"to", "pdf"}}));
  // One write in total shows that the refused save left nothing behind to run later.
  EXPECT_EQ(writer.written.size(), 1u);
}

TEST(LongDate, FollowsTheLocale) {
  // Noon UTC falls on the same date in zones from twelve hours behind to just under twelve ahead.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797681600));  // 2026-12-19 12:00 UTC
  EXPECT_EQ(longDate(when, "en_US"), "December 19, 2026");
  EXPECT_EQ(longDate(when, "de_DE"), "19. Dezember 2026");
}

}  // namespace
}  // namespace postvine
