// App-state sync against the loopback server's collections: send and fetch back, full sync,
// one resend after a conflict, concurrent sends on one collection, the rate-limit back-off, key requests once a day,
// and an answer whose second patch is bad. Time is a manual clock; every wait is on an event or a call.
#include "tandri/client.hpp"

#include "tandri/appstate/errors.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakeappstate/fake_appstate.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tandri {
namespace {

using namespace std::chrono_literals;
using testing::FakeAppState;
using testing::FakeWA;

// Runs app-state sync between a client under test and a second simulated device, with a loopback
// server holding the patches between them. Patches reach the server through otherPatch, which
// encodes them on otherState, or through the client's own SendAppState; FetchAppState brings them
// into the client's store. Callbacks set on the client copy its events, mutations and key requests
// into mutex-guarded records, which the tests compare with the server's version, send and fetch
// counters. otherState follows only what otherPatch adds, so after a client send it is behind the
// server and must catch up before otherPatch is used again.
const pv::Bytes kKey = {0, 0, 0, 0, 0x1A};
// Both devices store this data under kKey, so each can open and verify what the other sealed.
const pv::Bytes kKeyData = pv::toBytes("app state key shared by own devices");

// Another own device: encodes patches with the same key on its own idea of the collection.
struct OtherDevice {
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<appstate::Processor> proc;
};

class AppStateSyncTest : public ::testing::Test {
 protected:
  // The endpoint and the key are in place before the client connects, and the hooks are set before
  // Connect so that nothing the connection triggers can miss the records. The other device never
  // connects; it only encodes and decodes locally.
  void SetUp() override {
    auto fw = FakeWA::start({});
    ASSERT_TRUE(fw) << fw.error().message();
    server = std::move(*fw);
    appState = std::make_unique<FakeAppState>(*server);
    // The client gets the loopback server's address, root key and CA certificate from here, so
    // this has to run before Connect.
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                 HTTPClient{false, server->caPEM()}});
    device = newDevice(db, container);
    ASSERT_TRUE(device->AppStateKeys->PutAppStateSyncKey(bg, kKey, {kKeyData, {}, 1}));
    ClientSettings s;
    s.requestTimeout = 5s;
    // The same manual clock goes to the client and to the other device's processor, so
    // clock.advance moves time for both.
    cli = Client::NewClient(device, log, s, clock);
    // Each callback captures its own shared_ptr to the record instead of the fixture, so the
    // record lives as long as the callback that writes to it.
    cli->AddEventHandler([ev = events](const events::EventPtr& e) {
      std::lock_guard l(ev->m);
      ev->all.push_back(e);
    });
    // Takes the place of the step that receives decoded mutations: they are only recorded, so
    // decoded() counts exactly what reached this step, over all fetches of the test.
    cli->AppState.collectEvents = [got = mutations](const Context&, const WAPatchName&, const std::vector<appstate::Mutation>& ms, bool,
                                                    std::vector<events::EventPtr>*) {
      std::lock_guard l(got->m);
      for (const auto& m : ms) got->all.push_back(m);
      return pv::Status{};
    };
    // Records the key ids of each request instead of sending them to a phone, and wakes a test
    // that waits on cv.
    cli->AppState.sendKeyRequest = [asked = keyRequests](const Context&, const std::vector<pv::Bytes>& ids) {
      std::lock_guard l(asked->m);
      asked->all.push_back(ids);
      asked->cv.notify_all();
      return pv::Status{};
    };
    auto connected = cli->Connect();
    ASSERT_TRUE(connected) << connected.error().message();
    ASSERT_TRUE(cli->WaitForConnection(10s)) << log->dump();

    other.device = newDevice(otherDB, other.container);
    ASSERT_TRUE(other.device->AppStateKeys->PutAppStateSyncKey(bg, kKey, {kKeyData, {}, 1}));
    other.proc = std::make_unique<appstate::Processor>(other.device->AppStateKeys, other.device->AppState, nullptr, clock);
  }

  void TearDown() override {
    // cli is still null when SetUp stopped at an early assertion. The client disconnects first, so
    // that it does not lose its server while connected.
    if (cli) cli->Disconnect();
    server.reset();
  }

  // Builds a migrated store on d and a linked device in it, and hands the container back through c
  // so that the fixture keeps it. The checks are EXPECT because ASSERT can only be used in
  // functions that return void.
  std::shared_ptr<store::Device> newDevice(store::testing::TempDB& d, std::shared_ptr<store::Container>& c) {
    auto made = store::Container::NewWithDB(d.db, "sqlite3", nullptr);
    EXPECT_TRUE(made);
    c = *made;
    EXPECT_TRUE(c->Upgrade(bg));
    auto dev = c->NewDevice();
    testing::markLinked(*dev, ParseJID("1234567890:5@s.whatsapp.net").value());
    EXPECT_TRUE(c->PutDevice(bg, *dev));
    return dev;
  }

  // The other device's patch on top of what the server holds, stored there as the next version.
  void otherPatch(appstate::PatchInfo info, const pv::Bytes& keyID = kKey) {
    auto raw = other.proc->EncodePatch(bg, keyID, otherState, info);
    EXPECT_TRUE(raw) << raw.error().message();
    // The decoded copy gets the version the patch will have on the server, since the MAC check
    // depends on it; the raw bytes go to the server without this edit. With otherState at version
    // 1, the copy is numbered 2.
    auto patch = proto::decodeAs<appstate::SyncdPatch>(*raw);
    patch->mutable_version()->set_version(otherState.Version + 1);
    appstate::PatchList list{info.Type, false, {*patch}, std::nullopt};
    // Decoding its own patch with MAC validation on is how the other device moves to the new
    // state. Without this step the next patch would be sealed on the old state and fail
    // verification at the client.
    auto r = other.proc->DecodePatches(bg, list, otherState, true);
    EXPECT_FALSE(r.Error) << r.Error.message();
    otherState = r.State;
    appState->addPatch(info.Type.str(), *raw);
  }

  // Reads the client's own store, not the server: it shows how far the client has applied the
  // collection, 0 when nothing has been applied.
  uint64_t storedVersion(const std::string& name = "regular_low") {
    return device->AppState->GetAppStateVersion(bg, name)->version;
  }
  size_t decoded() {
    std::lock_guard l(mutations->m);
    return mutations->all.size();
  }
  size_t eventsOf(events::Kind k) {
    std::lock_guard l(events->m);
    size_t n = 0;
    for (auto& e : events->all) n += e->kind() == k;
    return n;
  }

  // A record filled by client callbacks, which may run on other threads; m guards all. Only the
  // key-request hook notifies cv, so waiting on it works for keyRequests alone.
  template <class T>
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<T> all;
  };

  const Context bg = Context::background();
  ManualClock clock{Clock::real().now()};  // the server certificate is checked against it
  store::testing::TempDB db, otherDB;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<testsupport::RecordingLogger> log = std::make_shared<testsupport::RecordingLogger>();
  std::unique_ptr<FakeWA> server;
  std::unique_ptr<FakeAppState> appState;
  std::shared_ptr<Client> cli;
  std::shared_ptr<Shared<events::EventPtr>> events = std::make_shared<Shared<events::EventPtr>>();
  std::shared_ptr<Shared<appstate::Mutation>> mutations = std::make_shared<Shared<appstate::Mutation>>();
  std::shared_ptr<Shared<std::vector<pv::Bytes>>> keyRequests = std::make_shared<Shared<std::vector<pv::Bytes>>>();
  OtherDevice other;
  // The other device's view of regular_low, starting at version 0 and moved on by otherPatch.
  appstate::HashState otherState;
  JID chat = ParseJID("555@s.whatsapp.net").value();
  // A fixed action time for the patches, separate from the clock, so advancing the clock does not
  // change what they contain.
  TimePoint t0 = TimePoint{} + std::chrono::seconds(1700000000);
};

// The last two arguments of FetchAppState ask for a full sync and for a fetch only if the
// collection was not synced before. Here the stored version is 0, so the first call does fetch.
TEST_F(AppStateSyncTest, FullSyncThenSendAndFetchBack) {
  otherPatch(appstate::BuildArchive(chat, true, t0, std::nullopt, t0));
  otherPatch(appstate::BuildMarkChatAsRead(chat, true, t0, std::nullopt, t0));
  ASSERT_TRUE(cli->FetchAppState(bg, WAPatchRegularLow, false, true)) << log->dump();
  EXPECT_EQ(storedVersion(), 2u);
  EXPECT_EQ(decoded(), 3u);  // archive, unpin, read
  EXPECT_EQ(eventsOf(events::Kind::AppStateSyncComplete), 1u);

  // Already synced: only-if-not-synced sends nothing.
  const int fetches = appState->fetches();
  // Success alone would not show that the server was left alone, so the fetch counter is compared
  // with its value before the call.
  ASSERT_TRUE(cli->FetchAppState(bg, WAPatchRegularLow, false, true));
  EXPECT_EQ(appState->fetches(), fetches);

  ASSERT_TRUE(cli->SendAppState(bg, appstate::BuildArchive(chat, false, t0, std::nullopt, t0))) << log->dump();
  EXPECT_EQ(appState->version("regular_low"), 3u);
  EXPECT_EQ(storedVersion(), 3u);  // fetched back after the send, MACs verified
  // Unarchiving adds one mutation to the three before it; only archiving brings an unpin along.
  EXPECT_EQ(decoded(), 4u);
}

// The client has not fetched yet, so it sends on version 0 while the server is at 1. The first
// send is refused, the server's patch is applied, and the second send becomes version 2.
TEST_F(AppStateSyncTest, ConflictAppliesTheServersPatchesAndResendsOnce) {
  otherPatch(appstate::BuildArchive(chat, true, t0, std::nullopt, t0));
  ASSERT_TRUE(cli->SendAppState(bg, appstate::BuildMarkChatAsRead(chat, true, t0, std::nullopt, t0))) << log->dump();
  EXPECT_EQ(appState->sends(), 2);
  EXPECT_EQ(appState->version("regular_low"), 2u);
  EXPECT_EQ(storedVersion(), 2u);

  appState->setConflictAlways(true);
  auto st = cli->SendAppState(bg, appstate::BuildMarkChatAsRead(chat, false, t0, std::nullopt, t0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(pv::is(st.error(), ErrAppStateUpdate)) << st.error().message();
  EXPECT_NE(st.error().message().find("(regular_low): <error code=\"409\""), std::string::npos) << st.error().message();
  // Two sends from the first half and two from this call: the original and a single resend. With
  // the server refusing every time, a third attempt would show here as 5.
  EXPECT_EQ(appState->sends(), 4);
}

// Read marks for several chats sent at once on one collection, as a parent marks them: each
// answers success, the server holds each patch once and sealed on the state before it (the
// other device verifies every MAC), and each mutation reaches this client's event step once.
TEST_F(AppStateSyncTest, ConcurrentSendsOnOneCollectionAllSucceedAndApplyEachMutationOnce) {
  otherPatch(appstate::BuildArchive(chat, true, t0, std::nullopt, t0));
  // Brings the client to version 1 first, so the sends do not start with a conflict over the
  // archive patch.
  ASSERT_TRUE(cli->FetchAppState(bg, WAPatchRegularLow, false, false)) << log->dump();
  // The archive patch has already put its mutations in the record; counting from here leaves only
  // the read marks.
  const size_t before = decoded();
  constexpr int kSends = 8;
  // Sized up front, with each thread writing only its own element, so the threads need no lock and
  // the main thread reads after the joins.
  std::vector<std::string> errors(kSends);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSends; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    senders.emplace_back([&, i] {
      const JID to = ParseJID(std::to_string(600 + i) + "@s.whatsapp.net").value();
      auto st = cli->SendAppState(bg, appstate::BuildMarkChatAsRead(to, true, t0, std::nullopt, t0));
      if (!st) errors[i] = st.error().message();
    });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < kSends; ++i) EXPECT_EQ(errors[i], "") << "send " << i << "\n" << log->dump();
  // One archive patch and eight read marks give version 9; a lost or doubled patch would give
  // another number.
  EXPECT_EQ(appState->version("regular_low"), uint64_t(1 + kSends));
  EXPECT_EQ(storedVersion(), uint64_t(1 + kSends));

  std::map<std::string, int> applied;  // the chat of each read mark, as this client applied them
  {
    std::lock_guard l(mutations->m);
    // Element 1 of a mutation's index is the chat's JID, which tells the eight read marks apart.
    for (size_t i = before; i < mutations->all.size(); ++i) ++applied[mutations->all[i].Index.at(1)];
  }
  appstate::PatchList stored{WAPatchRegularLow, false, {}, std::nullopt};
  const auto raw = appState->patches("regular_low");
  // The patch at position i carries version i + 1. otherState is at 1 after the archive, so
  // reading starts at position 1 and covers versions 2 to 9.
  for (size_t i = otherState.Version; i < raw.size(); ++i) {
    auto p = proto::decodeAs<appstate::SyncdPatch>(raw[i]);
    ASSERT_TRUE(p);
    stored.Patches.push_back(*p);
  }
  // Decoding all eight in one list checks that each was sealed on the state left by the one before
  // it; two patches sealed on the same state would fail here.
  auto read = other.proc->DecodePatches(bg, stored, otherState, true);
  EXPECT_FALSE(read.Error) << read.Error.message();
  std::map<std::string, int> onServer;
  for (const auto& m : read.Mutations) ++onServer[m.Index.at(1)];
  std::map<std::string, int> once;
  for (int i = 0; i < kSends; ++i) once[std::to_string(600 + i) + "@s.whatsapp.net"] = 1;
  // Comparing whole maps catches a missing chat, a count of 2 and an unexpected chat alike.
  EXPECT_EQ(applied, once);
  EXPECT_EQ(onServer, once);
}

TEST_F(AppStateSyncTest, RateLimitBacksOffThatCollectionUntilItsTime) {
  appState->rateLimitNext(60);
  auto first = cli->FetchAppState(bg, WAPatchRegularLow, false, false);
  ASSERT_FALSE(first);
  EXPECT_EQ(eventsOf(events::Kind::AppStateSyncError), 1u);  // a full sync (version 0) reports it

  const int fetches = appState->fetches();
  auto held = cli->FetchAppState(bg, WAPatchRegularLow, false, false);
  ASSERT_FALSE(held);
  EXPECT_TRUE(pv::is(held.error(), ErrAppStateRateLimited));
  // rfind with position 0 matches only at the start of the message; the time after "until" is left
  // out of the comparison.
  EXPECT_EQ(held.error().message().rfind("app state fetch is rate limited by the server: not fetching regular_low until ",
                                         0),
            0u)
      << held.error().message();
  // The refusal came from the client's own back-off, without asking the server again.
  EXPECT_EQ(appState->fetches(), fetches);
  EXPECT_TRUE(cli->FetchAppState(bg, WAPatchRegular, false, false));  // other collections are free

  // One second past the 60 the server asked for, so the hold has run out.
  clock.advance(61s);
  EXPECT_TRUE(cli->FetchAppState(bg, WAPatchRegularLow, false, false)) << log->dump();

  // The limited fetch still fails, but the next one goes through without the clock moving.
  appState->rateLimitNext(0);  // no back-off without a positive value
  EXPECT_FALSE(cli->FetchAppState(bg, WAPatchRegularLow, false, false));
  EXPECT_TRUE(cli->FetchAppState(bg, WAPatchRegularLow, false, false));
}

TEST_F(AppStateSyncTest, MissingKeyIsAskedOfThePhoneOnceADay) {
  const pv::Bytes foreign = {9, 9, 9};
  // Only the other device gets this key, so the client receives a patch it cannot open.
  ASSERT_TRUE(other.device->AppStateKeys->PutAppStateSyncKey(bg, foreign, {pv::toBytes("new key"), {}, 2}));
  otherPatch(appstate::BuildArchive(chat, true, t0, std::nullopt, t0), foreign);
  // The request may be made on another thread after FetchAppState returns, so the test waits on
  // cv, for at most 10 seconds. The predicate also covers a request recorded before the wait
  // began.
  auto waitRequests = [&](size_t n) {
    std::unique_lock l(keyRequests->m);
    return keyRequests->cv.wait_for(l, 10s, [&] { return keyRequests->all.size() >= n; });
  };
  auto st = cli->FetchAppState(bg, WAPatchRegularLow, false, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pv::is(st.error(), appstate::ErrKeyNotFound));
  // A missing key is not reported as a sync error, unlike the rate-limited first sync above.
  EXPECT_EQ(eventsOf(events::Kind::AppStateSyncError), 0u);
  ASSERT_TRUE(waitRequests(1));
  EXPECT_EQ(keyRequests->all[0], std::vector<pv::Bytes>{foreign});

  // Within 24 hours the same key is not asked again; after them it is (called directly, so the
  // absence of a request needs no wait).
  appstate::PatchList list{WAPatchRegularLow, false, {}, std::nullopt};
  // A patch with nothing but a key id is enough, as the call looks for keys the store does not
  // have.
  list.Patches.emplace_back().mutable_keyid()->set_id(pv::text(foreign).data(), foreign.size());
  cli->requestMissingAppStateKeys(bg, list);
  EXPECT_EQ(keyRequests->all.size(), 1u);
  // One second past the day, so the earlier request no longer holds back a new one.
  clock.advance(24h + 1s);
  cli->requestMissingAppStateKeys(bg, list);
  EXPECT_EQ(keyRequests->all.size(), 2u);
}

TEST_F(AppStateSyncTest, AnAnswerWhoseSecondPatchIsBadStillAppliesTheFirst) {
  otherPatch(appstate::BuildArchive(chat, true, t0, std::nullopt, t0));
  // Patch 2 is sealed for a different collection, so its MACs fail here.
  auto wrong = appstate::BuildMarkChatAsRead(chat, true, t0, std::nullopt, t0);
  wrong.Type = WAPatchRegular;
  // Encoded on otherState without advancing it, so the other device's view stays at version 1
  // while the server goes on to hold patch 2.
  auto raw = other.proc->EncodePatch(bg, kKey, otherState, wrong);
  ASSERT_TRUE(raw);
  appState->addPatch("regular_low", *raw);
  // Becomes patch 3 on the server. It must not be applied past the bad one, which is why the
  // stored version below stays at 1.
  otherPatch(appstate::BuildMarkChatAsRead(chat, false, t0, std::nullopt, t0));

  auto st = cli->FetchAppState(bg, WAPatchRegularLow, false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(storedVersion(), 1u);
  EXPECT_EQ(decoded(), 2u);  // archive and unpin of patch 1 reach the event step
  EXPECT_EQ(eventsOf(events::Kind::AppStateSyncError), 1u);
}

TEST_F(AppStateSyncTest, AnswerAttributesThatDoNotReadFailTheFetchAndTheResend) {
  otherPatch(appstate::BuildArchive(chat, true, t0, std::nullopt, t0));
  // Each fault edits the attributes of the server's answer, and the loop expects the same outcome
  // for each.
  const struct {
    const char* name;
    std::function<void(AttrMap&)> edit;
  } faults[] = {
      {"no name", [](AttrMap& a) { a.erase("name"); }},
      {"a flag that is no boolean", [](AttrMap& a) { a.set("has_more_patches", std::string("maybe")); }},
  };
  for (const auto& f : faults) {
    // The edit stays in force for later answers, so it covers both the fetch and the conflict
    // answer to the send below.
    appState->editAnswerAttributes(f.edit);
    auto st = cli->FetchAppState(bg, WAPatchRegularLow, false, false);
    ASSERT_FALSE(st) << f.name;
    EXPECT_NE(st.error().message().find("failed to read collection attributes: "), std::string::npos)
        << f.name << ": " << st.error().message();
    EXPECT_EQ(storedVersion(), 0u) << f.name;
    EXPECT_EQ(storedVersion(""), 0u) << f.name;
    EXPECT_EQ(decoded(), 0u) << f.name;

    // The conflict answer is parsed the same way: no resend on a list that did not read.
    const int sends = appState->sends();
    auto sent = cli->SendAppState(bg, appstate::BuildMarkChatAsRead(chat, true, t0, std::nullopt, t0));
    ASSERT_FALSE(sent) << f.name;
    EXPECT_NE(sent.error().message().find("(also, parsing patches in the response failed: failed to read collection "
                                          "attributes: "),
              std::string::npos)
        << f.name << ": " << sent.error().message();
    // The client is still at version 0 and the server at 1, so the send conflicts; one send and no
    // second one shows that the resend was skipped.
    EXPECT_EQ(appState->sends(), sends + 1) << f.name;
  }
  appState->editAnswerAttributes(nullptr);
  // With the edit removed the same patch applies normally, so the failed rounds left nothing
  // behind that blocks a later fetch.
  ASSERT_TRUE(cli->FetchAppState(bg, WAPatchRegularLow, false, false)) << log->dump();
  EXPECT_EQ(storedVersion(), 1u);
}

}  // namespace
}  // namespace tandri
