// App-state mutations into store writes and events: the index table with its minimum lengths and
// odd shapes, contact mass inserts on a full snapshot, root secrets, and the dispatch rule (an
// event whose handler failed is offered again until taken, in order) against the loopback server.
#include "tandri/client.hpp"

#include "tandri/proto/runtime.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakeappstate/fake_appstate.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tandri {
namespace {

using namespace std::chrono_literals;
using appstate::Mutation;
namespace sa = WAWebProtobufSyncAction;
namespace ev = events;

JID jid(const std::string& s) { return ParseJID(s).value(); }

// Without a fill the Action stays empty, the shape the REMOVE cases use. An empty lambda is
// different: it gives a present Action holding nothing but the time stamp. That stamp is in
// milliseconds, so 1700000000123 has to come back as an event time of 1700000000.123 s.
Mutation mutation(std::vector<std::string> index, std::function<void(sa::SyncActionValue&)> fill = nullptr,
                  appstate::SyncdMutation::SyncdOperation op = appstate::SyncdMutation::SET) {
  Mutation m;
  m.Operation = op;
  m.Index = std::move(index);
  if (fill) {
    m.Action.emplace();
    m.Action->set_timestamp(1700000000123);
    fill(*m.Action);
  }
  return m;
}

// The client here never connects: the tests hand mutations straight to collectEventsToDispatch and
// then read the stores of the same device. Members are destroyed in reverse order, so the client
// and the device go before the database and the clock they were built on; keep cli declared after
// them.
class AppStateEventsTest : public ::testing::Test {
 protected:
  // The schema upgrade has to come before the first PutDevice, and the device gets its address and
  // LID before it is saved. The LID matters later: the root secret test looks its secrets up with
  // device->LID as the sender.
  void SetUp() override {
    auto made = store::Container::NewWithDB(db.db, "sqlite3", nullptr);
    ASSERT_TRUE(made);
    container = *made;
    ASSERT_TRUE(container->Upgrade(bg));
    device = container->NewDevice();
    testing::markLinked(*device, jid("1234567890:5@s.whatsapp.net"));
    device->LID = jid("987654321:5@lid");
    ASSERT_TRUE(container->PutDevice(bg, *device));
    cli = Client::NewClient(device, log, {}, clock);
  }

  // Events of one mutation walked with an event list.
  std::vector<ev::EventPtr> walk(const Mutation& m, bool fullSync = false, const WAPatchName& name = WAPatchRegularLow) {
    std::vector<ev::EventPtr> out;
    // A failed walk is reported but does not end the test, since this helper returns a value and
    // so cannot use ASSERT. Store writes are a side effect of the walk, which is why callers
    // interested in the stores alone discard the returned events.
    EXPECT_TRUE(collectEventsToDispatch(*cli, bg, name, {m}, fullSync, &out));
    return out;
  }
  // Reads the store anew on each call, so an assertion sees what the walk just before it wrote.
  store::LocalChatSettings settings(const JID& chat) { return device->ChatSettings->GetChatSettings(bg, chat).value(); }

  const Context bg = Context::background();
  ManualClock clock{TimePoint{} + 1700000000s};
  store::testing::TempDB db;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<testsupport::RecordingLogger> log = std::make_shared<testsupport::RecordingLogger>();
  std::shared_ptr<Client> cli;
  JID chat = jid("555@s.whatsapp.net");
};

TEST_F(AppStateEventsTest, IndexKindsGiveTheirEventsAfterTheGenericOne) {
  // The kinds are compared as a whole list, so a surplus event or a changed order fails a case
  // just as a lacking one does.
  struct Case {
    const char* name;
    Mutation m;
    std::vector<ev::Kind> kinds;  // in order
  };
  // An index too short for its kind still gives the generic event but no typed one: star with four
  // elements yields AppState alone, while the five-element star of the next test yields a Star
  // behind it. A REMOVE gives no generic event, and of the two removals here just the contact
  // gives a typed one.
  const std::vector<Case> cases = {
      {"mute", mutation({"mute", "555@s.whatsapp.net"}, [](auto& a) { a.mutable_muteaction()->set_muted(true); }),
       {ev::Kind::AppState, ev::Kind::Mute}},
      {"pin", mutation({"pin_v1", "555@s.whatsapp.net"}, [](auto& a) { a.mutable_pinaction()->set_pinned(true); }),
       {ev::Kind::AppState, ev::Kind::Pin}},
      {"remove of a mute: nothing at all",
       mutation({"mute", "555@s.whatsapp.net"}, nullptr, appstate::SyncdMutation::REMOVE), {}},
      {"remove of a contact: the typed event only",
       mutation({"contact", "555@s.whatsapp.net"}, nullptr, appstate::SyncdMutation::REMOVE), {ev::Kind::Contact}},
      {"star with four elements", mutation({"star", "555@s.whatsapp.net", "ID", "1"}, [](auto& a) { a.mutable_staraction(); }),
       {ev::Kind::AppState}},
      {"nct salt with a second element", mutation({"nct_salt_sync", "x"}, [](auto& a) { a.mutable_nctsaltsyncaction()->set_salt("s"); }),
       {ev::Kind::AppState}},
      {"unknown kind", mutation({"sentinel", "555@s.whatsapp.net"}, [](auto&) {}), {ev::Kind::AppState}},
      {"empty index", mutation({}, [](auto&) {}), {ev::Kind::AppState}},
      {"label_message needs six", mutation({"label_message", "3", "555@s.whatsapp.net", "ID", "0"}, [](auto&) {}),
       {ev::Kind::AppState}},
      {"label_jid", mutation({"label_jid", "3", "555@s.whatsapp.net"}, [](auto& a) { a.mutable_labelassociationaction(); }),
       {ev::Kind::AppState, ev::Kind::LabelAssociationChat}},
      {"push name setting", mutation({"setting_pushName"}, [](auto& a) { a.mutable_pushnamesetting()->set_name("Me"); }),
       {ev::Kind::AppState, ev::Kind::PushNameSetting}},
  };
  for (const auto& c : cases) {
    // The cases share one device, so their store writes add up; the two checks after the loop rely
    // on this to see what the push name and salt cases left behind.
    auto out = walk(c.m);
    std::vector<ev::Kind> kinds;
    for (const auto& e : out) kinds.push_back(e->kind());
    EXPECT_EQ(kinds, c.kinds) << c.name;
  }
  EXPECT_EQ(device->PushName, "Me");
  EXPECT_TRUE(device->NCTSalt->GetNCTSalt(bg).value().empty()) << "a two-element nct_salt_sync index is not the salt";
}

TEST_F(AppStateEventsTest, FieldsAndStoreWritesFollowTheIndexAndTheAction) {
  // Mute for ever, then a mute flag off with an end time: not muted.
  auto forever = walk(mutation({"mute", "555@s.whatsapp.net"}, [](auto& a) {
    // An end time of -1 together with the flag stands for a mute without end, which the store
    // keeps as MutedForever.
    a.mutable_muteaction()->set_muted(true);
    a.mutable_muteaction()->set_muteendtimestamp(-1);
  }));
  EXPECT_EQ(settings(chat).MutedUntil, store::MutedForever());
  // Position 0 holds the generic event, so the typed one is read at 1 here and in the other SET
  // cases below.
  const auto* mute = forever.at(1)->as<ev::Mute>();
  ASSERT_TRUE(mute && mute->Action);
  EXPECT_EQ(mute->JID, chat);
  EXPECT_EQ(mute->Timestamp, TimePoint{} + 1700000000123ms);
  (void)walk(mutation({"mute", "555@s.whatsapp.net"}, [](auto& a) {
    // The end time, 1800000000000 ms, lies well after the fixture clock's 1700000000 s. The
    // cleared flag must therefore win over a time still to come, and the stored value goes back to
    // the zero time point.
    a.mutable_muteaction()->set_muted(false);
    a.mutable_muteaction()->set_muteendtimestamp(1800000000000);
  }));
  EXPECT_EQ(settings(chat).MutedUntil, TimePoint{});

  (void)walk(mutation({"archive", "555@s.whatsapp.net"}, [](auto& a) { a.mutable_archivechataction()->set_archived(true); }));
  EXPECT_TRUE(settings(chat).Archived);

  (void)walk(mutation({"contact", "555@s.whatsapp.net"}, [](auto& a) {
    a.mutable_contactaction()->set_firstname("Ann");
    a.mutable_contactaction()->set_fullname("Ann Lee");
  }));
  EXPECT_EQ(device->Contacts->GetContact(bg, chat)->FullName, "Ann Lee");
  auto removed = walk(mutation({"contact", "555@s.whatsapp.net"}, nullptr, appstate::SyncdMutation::REMOVE));
  // A REMOVE has no generic event in front, so the contact event is at position 0, and its Action
  // is null because the mutation carried none. The names set just above are blanked in the store.
  EXPECT_FALSE(removed.at(0)->as<ev::Contact>()->Action);
  EXPECT_EQ(device->Contacts->GetContact(bg, chat)->FullName, "");
  EXPECT_EQ(device->Contacts->GetContact(bg, chat)->FirstName, "");

  // After the kind come chat, message ID, from-me flag and sender. Here "1" sets IsFromMe, and the
  // sender "0" is a placeholder that becomes the empty address; the group deletion below has "0"
  // and a real sender, so both fields come out the other way round.
  auto star = walk(mutation({"star", "555@s.whatsapp.net", "ID1", "1", "0"}, [](auto& a) { a.mutable_staraction(); }));
  const auto* s = star.at(1)->as<ev::Star>();
  EXPECT_EQ(s->SenderJID, JID{});
  EXPECT_TRUE(s->IsFromMe);
  EXPECT_EQ(s->MessageID, "ID1");
  auto del = walk(mutation({"deleteMessageForMe", "120363000000000001@g.us", "ID2", "0", "777@s.whatsapp.net"},
                           [](auto& a) { a.mutable_deletemessageformeaction(); }));
  const auto* d = del.at(1)->as<ev::DeleteForMe>();
  EXPECT_EQ(d->ChatJID, jid("120363000000000001@g.us"));
  EXPECT_EQ(d->SenderJID, jid("777@s.whatsapp.net"));
  EXPECT_FALSE(d->IsFromMe);

  // The media flag sits at a different place in each kind. clearChat reads it from the fourth
  // element, so the "1" in third place of the short index leaves DeleteMedia false, and "0", "1"
  // makes it true. deleteChat reads it from the third.
  auto clear3 = walk(mutation({"clearChat", "555@s.whatsapp.net", "1"}, [](auto& a) { a.mutable_clearchataction(); }));
  EXPECT_FALSE(clear3.at(1)->as<ev::ClearChat>()->DeleteMedia);
  auto clear4 = walk(mutation({"clearChat", "555@s.whatsapp.net", "0", "1"}, [](auto& a) { a.mutable_clearchataction(); }));
  EXPECT_TRUE(clear4.at(1)->as<ev::ClearChat>()->DeleteMedia);
  auto delChat = walk(mutation({"deleteChat", "555@s.whatsapp.net", "1"}, [](auto& a) { a.mutable_deletechataction(); }));
  EXPECT_TRUE(delChat.at(1)->as<ev::DeleteChat>()->DeleteMedia);

  (void)walk(mutation({"nct_salt_sync"}, [](auto& a) { a.mutable_nctsaltsyncaction()->set_salt("salt"); }));
  EXPECT_EQ(device->NCTSalt->GetNCTSalt(bg).value(), pv::toBytes("salt"));
  (void)walk(mutation({"nct_salt_sync"}, nullptr, appstate::SyncdMutation::REMOVE));
  // Removing the salt leaves a successful read with an empty value, not an error; value() depends
  // on that.
  EXPECT_TRUE(device->NCTSalt->GetNCTSalt(bg).value().empty());
}

// The chat kinds' minimum is the kind alone: without element 1 the chat is the empty address,
// and the event and the store write still happen.
TEST_F(AppStateEventsTest, ChatKindsNeedOnlyTheirKindAndActOnTheEmptyAddress) {
  // The lines after the loop use cases[0] for mute and cases[4] for clearChat by position, so a
  // new entry belongs at the end of the table.
  const struct {
    const char* kind;
    std::function<void(sa::SyncActionValue&)> fill;
    ev::Kind event;
  } cases[] = {
      {"mute",
       [](auto& a) {
         a.mutable_muteaction()->set_muted(true);
         a.mutable_muteaction()->set_muteendtimestamp(-1);
       },
       ev::Kind::Mute},
      {"pin_v1", [](auto& a) { a.mutable_pinaction()->set_pinned(true); }, ev::Kind::Pin},
      {"archive", [](auto& a) { a.mutable_archivechataction()->set_archived(true); }, ev::Kind::Archive},
      {"contact", [](auto& a) { a.mutable_contactaction()->set_fullname("Nobody"); }, ev::Kind::Contact},
      {"clearChat", [](auto& a) { a.mutable_clearchataction(); }, ev::Kind::ClearChat},
      {"deleteChat", [](auto& a) { a.mutable_deletechataction(); }, ev::Kind::DeleteChat},
      {"markChatAsRead", [](auto& a) { a.mutable_markchatasreadaction(); }, ev::Kind::MarkChatAsRead},
      {"userStatusMute", [](auto& a) { a.mutable_userstatusmuteaction(); }, ev::Kind::UserStatusMute},
  };
  for (const auto& c : cases) {
    auto out = walk(mutation({c.kind}, c.fill));
    // Has to be an ASSERT: the next lines index out[0] and out[1], which would read past the end
    // of a shorter list.
    ASSERT_EQ(out.size(), 2u) << c.kind;
    EXPECT_EQ(out[0]->kind(), ev::Kind::AppState) << c.kind;
    EXPECT_EQ(out[1]->kind(), c.event) << c.kind;
  }
  // The default-built address is itself the storage key, so the mute, pin and archive of three
  // separate mutations are found together in one settings record.
  const JID none{};
  EXPECT_EQ(settings(none).MutedUntil, store::MutedForever());
  EXPECT_TRUE(settings(none).Pinned);
  EXPECT_TRUE(settings(none).Archived);
  EXPECT_EQ(device->Contacts->GetContact(bg, none)->FullName, "Nobody");
  auto mute = walk(mutation({"mute"}, cases[0].fill));
  EXPECT_EQ(mute.at(1)->as<ev::Mute>()->JID, none);
  auto clear = walk(mutation({"clearChat"}, cases[4].fill));
  EXPECT_FALSE(clear.at(1)->as<ev::ClearChat>()->DeleteMedia);
}

// One record per mutation, raised to a debug line by the option; trace (the default) is not a
// level the module's logger has, so nothing is written without it.
TEST_F(AppStateEventsTest, TheMutationRecordIsADebugLineOnlyWithTheOption) {
  Mutation m = mutation({"mute", "555@s.whatsapp.net"}, [](auto& a) { a.mutable_muteaction()->set_muted(true); });
  m.Version = 2;
  m.PatchVersion = 7;
  m.IndexMAC = {0xAB, 0x01};
  m.ValueMAC = {0x0C, 0xFF};
  (void)walk(m);
  // The log gathers lines over the whole test, so this check for silence has to run before the
  // option is switched on.
  EXPECT_EQ(log->count("Received app state mutation"), 0u);

  cli->AppState.AppStateDebugLogs = true;
  (void)walk(m, false, WAPatchRegularHigh);
  Mutation removal = m;
  // The removal is a copy of m and keeps its versions, index and MACs; with the operation changed
  // and the action dropped it matches the second expected line but not the first.
  removal.Operation = appstate::SyncdMutation::REMOVE;
  removal.Action.reset();
  (void)walk(removal, false, WAPatchRegularHigh);
  // The two MACs appear as lower-case hex without separators, {0xAB, 0x01} as ab01, and the index
  // as a JSON array. The patch name is the one given to walk, not a field of the mutation.
  EXPECT_EQ(log->count("Received app state mutation patch_name=regular_high patch_version=7 operation=SET version=2 "
                       "index=[\"mute\",\"555@s.whatsapp.net\"] index_mac=ab01 value_mac=0cff",
                       Logger::Level::Debug),
            1u)
      << log->dump();
  EXPECT_EQ(log->count("Received app state mutation patch_name=regular_high patch_version=7 operation=REMOVE "),
            1u)
      << "a REMOVE, which yields no event, is recorded too";
  // The index contains "mute" but not "muted", so this text could come from nothing but a printed
  // action.
  EXPECT_EQ(log->count("muted"), 0u) << "the action is trace-only";
}

TEST_F(AppStateEventsTest, RootSecretsAreStoredAndTheFirstOfEqualActiveEpochsIsChosen) {
  const JID bot = jid("867051314767696@bot");
  auto out = walk(mutation({"wasa_root_secret", bot.toString()}, [](auto& a) {
    auto* r = a.mutable_wasarootsecretaction();
    // Each tuple is id, epoch, status. "old" has the highest epoch, 9, but status 0 rules it out;
    // "a" and "b" tie at 4 and the earlier one stays; "c" with 2 is lower. The expected choice is
    // therefore "a".
    for (auto [id, epoch, status] : {std::tuple{"old", 9, 0}, {"a", 4, 1}, {"b", 4, 1}, {"c", 2, 1}}) {
      auto* e = r->add_secrets();
      e->set_id(id);
      e->set_rootsecret(std::string("secret-") + id);
      e->set_epoch(epoch);
      e->set_status(status);
    }
  }));
  ASSERT_EQ(out.size(), 1u);  // the generic event only
  EXPECT_EQ(device->ChatSettings->GetWASARootSecretID(bg, bot).value(), "a");
  // The secret is filed under the bot as chat, the own LID as sender and the secret's id as
  // message ID. Looking up "b" shows that a secret which was not chosen is stored as well.
  auto secret = device->MsgSecrets->GetMessageSecret(bg, bot, device->LID, "b");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->secret, pv::toBytes("secret-b"));
}

TEST_F(AppStateEventsTest, AFullContactSnapshotIsOneMassInsertUnlessEventsAreWanted) {
  const std::vector<Mutation> snapshot = {
      mutation({"contact", "555@s.whatsapp.net"}, [](auto& a) { a.mutable_contactaction()->set_fullname("Ann Lee"); }),
      mutation({"contact", "556@s.whatsapp.net"}, [](auto& a) { a.mutable_contactaction()->set_firstname("Bo"); }),
      mutation({"mute", "555@s.whatsapp.net"}, [](auto& a) {
        a.mutable_muteaction()->set_muted(true);
        a.mutable_muteaction()->set_muteendtimestamp(-1);
      }),
  };
  // The split keeps the order of the contacts and leaves the mute in the rest, so the mass insert
  // cannot swallow mutations of other kinds.
  auto [rest, contacts] = filterContacts(snapshot);
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[1].JID, jid("556@s.whatsapp.net"));
  EXPECT_EQ(contacts[1].FirstName, "Bo");
  ASSERT_EQ(rest.size(), 1u);

  // With events on full sync still off, no list is needed and null is passed; the contacts go in
  // as one batch.
  ASSERT_TRUE(collectEventsToDispatch(*cli, bg, WAPatchCriticalUnblockLow, snapshot, true, nullptr));
  EXPECT_EQ(log->count("Mass inserting app state snapshot with 2 contacts into the store"), 1u);
  EXPECT_EQ(device->Contacts->GetContact(bg, chat)->FullName, "Ann Lee");
  EXPECT_EQ(settings(chat).MutedUntil, store::MutedForever());  // the rest is still applied

  cli->AppState.EmitAppStateEventsOnFullSync = true;
  std::vector<ev::EventPtr> out;
  ASSERT_TRUE(collectEventsToDispatch(*cli, bg, WAPatchCriticalUnblockLow, snapshot, true, &out));
  // The count stays at the 1 of the first call: once events are wanted, the contacts are walked
  // one by one. Three mutations with a generic and a typed event each make the 6 expected below,
  // and out[1] is the first contact's typed event.
  EXPECT_EQ(log->count("Mass inserting"), 1u);
  ASSERT_EQ(out.size(), 6u);
  const auto* contact = out[1]->as<ev::Contact>();
  ASSERT_TRUE(contact);
  EXPECT_TRUE(contact->FromFullSync);
}

// The loopback server's regular_low collection with two patches of another own device: the
// chat archived, then marked read. `own` is the client's device, whose database is `db`.
struct ArchiveThenRead {
  explicit ArchiveThenRead(const JID& chat) {
    auto fw = testing::FakeWA::start({});
    // An ASSERT contains a return with a value-less expression and cannot be used in a
    // constructor, so a failed start is thrown.
    if (!fw) throw std::runtime_error(fw.error().message());
    server = std::move(*fw);
    appState.emplace(*server);
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                 HTTPClient{false, server->caPEM()}});
    own = device(db);
    auto other = device(otherDB);
    appstate::Processor proc(other->AppStateKeys, other->AppState, nullptr, clock);
    appstate::HashState state;
    // Each patch is encoded on top of the hash state the previous one left. Decoding it here moves
    // that state on, from version 0 to 1 for the archive and to 2 for the read mark; without this
    // step the second patch would be built on the wrong state. The version is set on the decoded
    // copy, while the bytes given to the server stay as encoded.
    for (auto info : {appstate::BuildArchive(chat, true, {}, std::nullopt, clock.now()),
                      appstate::BuildMarkChatAsRead(chat, true, {}, std::nullopt, clock.now())}) {
      auto raw = proc.EncodePatch(bg, key, state, info).value();
      auto patch = proto::decodeAs<appstate::SyncdPatch>(raw).value();
      patch.mutable_version()->set_version(state.Version + 1);
      state = proc.DecodePatches(bg, {info.Type, false, {patch}, std::nullopt}, state, true).State;
      appState->addPatch(info.Type.str(), raw);
    }
  }
  std::shared_ptr<store::Device> device(store::testing::TempDB& d) {
    auto c = store::Container::NewWithDB(d.db, "sqlite3", nullptr).value();
    EXPECT_TRUE(c->Upgrade(bg));
    auto dev = c->NewDevice();
    testing::markLinked(*dev, jid("1234567890:5@s.whatsapp.net"));
    EXPECT_TRUE(c->PutDevice(bg, *dev));
    // Both devices hold the same key under the same ID, which lets the client open what the other
    // device sealed.
    EXPECT_TRUE(dev->AppStateKeys->PutAppStateSyncKey(bg, key, {pv::toBytes("shared key"), {}, 1}));
    return dev;
  }

  // One clock serves each instance in the process, so time advanced by one test stays advanced for
  // the next. Tests should move it by steps and not expect a particular start.
  static ManualClock& clockOf() {
    static ManualClock c{Clock::real().now()};  // the client's tasks may read it a little after a test
    return c;
  }
  const Context bg = Context::background();
  ManualClock& clock = clockOf();
  const pv::Bytes key = {0, 0, 0, 0, 0x1A};
  // Declaration order matters: appState is built on the server and own lives in db, so each is
  // destroyed before what it depends on.
  std::unique_ptr<testing::FakeWA> server;
  std::optional<testing::FakeAppState> appState;
  store::testing::TempDB db, otherDB;
  std::shared_ptr<store::Device> own;
};

// The dispatch rule against the loopback server's collection: a handler that fails the archive
// event twice gets it again on the client's clock, and the read event after it comes only then.
TEST(AppStateEventsLoopback, AnEventWhoseHandlerFailedIsOfferedAgainInOrder) {
  const JID chat = jid("555@s.whatsapp.net");
  ArchiveThenRead world(chat);
  const Context& bg = world.bg;
  ManualClock& clock = world.clock;
  auto& own = world.own;
  ClientSettings s;
  s.requestTimeout = 5s;
  s.appStateEventRetryPause = 1s;
  auto log = std::make_shared<testsupport::RecordingLogger>();
  auto cli = Client::NewClient(own, log, s, clock);
  // The handler shares ownership of this record and may run on another thread than the test, hence
  // the mutex around the list and the counter.
  struct Seen {
    std::mutex m;
    std::vector<ev::Kind> offered;
    int archiveFailures = 2;
  };
  auto seen = std::make_shared<Seen>();
  cli->AddEventHandlerWithSuccessStatus([seen](const ev::EventPtr& e) {
    std::lock_guard l(seen->m);
    // Events of other kinds, the generic one included, are accepted unrecorded, so they neither
    // hold up the queue nor disturb the expected order.
    if (e->kind() != ev::Kind::Archive && e->kind() != ev::Kind::MarkChatAsRead) return true;
    seen->offered.push_back(e->kind());
    // The counter is touched for archive events alone. It reads 2, then 1, both refused, then 0,
    // which is accepted.
    return e->kind() != ev::Kind::Archive || seen->archiveFailures-- <= 0;
  });
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(cli->WaitForConnection(10s));

  // From version 0 a fetch is a full sync; with events on, its patches give events.
  cli->AppState.EmitAppStateEventsOnFullSync = true;
  // The fetch does not finish until the archive event is taken, and that needs the clock moved, so
  // it runs beside the test thread.
  std::thread fetch([&] { EXPECT_TRUE(cli->FetchAppState(bg, WAPatchRegularLow, false, false)); });
  // Each failure arms its pause (1 s, then 2 s) on the client's clock before it logs.
  for (size_t n = 1; n <= 2; ++n) {
    // Waiting for the log line makes sure the pause is armed before time moves. An advance made
    // too early would not count towards it, and the fetch would hang; 2 s is enough for either
    // pause.
    EXPECT_TRUE(log->waitCount("Handler failed for app state event Archive", n)) << log->dump();
    clock.advance(2s);
  }
  fetch.join();
  std::lock_guard l(seen->m);
  EXPECT_EQ(seen->offered, (std::vector<ev::Kind>{ev::Kind::Archive, ev::Kind::Archive, ev::Kind::Archive,
                                                  ev::Kind::MarkChatAsRead}));
  cli->Disconnect();
}

// A stop while the archive event is offered again (its handler cannot take it) loses nothing: the
// collection's version is past it, yet the next run's client offers it, and the read event after
// it, from the device's pending store once it connects, and then keeps nothing more.
TEST(AppStateEventsLoopback, AnEventNoHandlerTookComesAgainAfterAStop) {
  const JID chat = jid("556@s.whatsapp.net");
  ArchiveThenRead world(chat);
  const Context& bg = world.bg;
  ManualClock& clock = world.clock;
  auto& own = world.own;
  auto& db = world.db;
  struct Seen {
    std::mutex m;
    std::vector<ev::Kind> offered;
    bool take = false;
  };
  ClientSettings s;
  s.requestTimeout = 5s;
  s.appStateEventRetryPause = 1s;
  // Builds a client with a logger of its own, so log counts belong to one run, and leaves
  // connecting to the caller.
  auto run = [&](const std::shared_ptr<store::Device>& dev, const std::shared_ptr<Seen>& seen) {
    auto log = std::make_shared<testsupport::RecordingLogger>();
    auto cli = Client::NewClient(dev, log, s, clock);
    cli->AddEventHandlerWithSuccessStatus([seen](const ev::EventPtr& e) {
      std::lock_guard l(seen->m);
      if (e->kind() != ev::Kind::Archive && e->kind() != ev::Kind::MarkChatAsRead) return true;
      seen->offered.push_back(e->kind());
      return seen->take;
    });
    cli->AppState.EmitAppStateEventsOnFullSync = true;
    return std::pair{cli, log};
  };
  // Counts through the first device even during the second run, which works because both devices
  // use the same database.
  auto kept = [&] { return own->PendingAppState->GetPendingAppState(bg).value().size(); };

  auto first = std::make_shared<Seen>();
  {
    auto [cli, log] = run(own, first);
    ASSERT_TRUE(cli->Connect());
    ASSERT_TRUE(cli->WaitForConnection(10s));
    // The client is captured by a named copy because a structured binding cannot be captured by
    // default before C++20. The result is dropped, as the stop below interrupts the fetch.
    std::thread fetch([&, c = cli] { (void)c->FetchAppState(bg, WAPatchRegularLow, false, false); });
    ASSERT_TRUE(log->waitCount("Handler failed for app state event Archive", 1)) << log->dump();
    // Must come before the join: nobody advances the clock here, so the fetch would otherwise wait
    // for its retry pause without end.
    cli->stopForExit();  // the process stops while the event waits to be offered again
    fetch.join();
    cli->Disconnect();
    EXPECT_TRUE(cli->Shutdown());
  }
  EXPECT_EQ(own->AppState->GetAppStateVersion(bg, WAPatchRegularLow.str()).value().version, 2u);
  // Taken before the second client starts, because the number is part of the log line expected
  // from it and the store is emptied afterwards.
  const size_t stopped = kept();
  EXPECT_GE(stopped, 2u) << "the mutations of both patches wait for their events to be taken";

  // The next run: a device read back from the database, a handler that takes everything.
  auto container = store::Container::NewWithDB(db.db, "sqlite3", nullptr).value();
  auto again = container->GetFirstDevice(bg).value();
  ASSERT_TRUE(again);
  auto second = std::make_shared<Seen>();
  second->take = true;
  auto [cli, log] = run(again, second);
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(cli->WaitForConnection(10s));
  ASSERT_TRUE(log->waitCount("Offering the events of " + std::to_string(stopped) + " app state mutations kept by an earlier run", 1))
      << log->dump();
  // Polls in real time, for up to 5000 sleeps of 1 ms, since the kept mutations are cleared in the
  // background after the handler has taken their events.
  for (int i = 0; i < 5000 && kept() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(kept(), 0u);
  EXPECT_TRUE(cli->FetchAppState(bg, WAPatchRegularLow, false, false)) << "nothing new to fetch";
  {
    std::lock_guard l(second->m);
    // Checked after the extra fetch, so the exact list also shows that neither event was offered a
    // second time.
    EXPECT_EQ(second->offered, (std::vector<ev::Kind>{ev::Kind::Archive, ev::Kind::MarkChatAsRead}));
  }
  EXPECT_TRUE(again->ChatSettings->GetChatSettings(bg, chat).value().Archived);
  cli->Disconnect();
}

}  // namespace
}  // namespace tandri
