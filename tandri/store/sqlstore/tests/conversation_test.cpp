// A Signal conversation between the device (libsignal-protocol-c over the SQL store through the
// adapter) and a peer on the library's own in-memory store: pre-key, normal and group messages,
// both ways, across a restart; and the stored records' form.
#include <gtest/gtest.h>
#include <signal/session_record.h>
#include <signal/sender_key_record.h>

#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "tandri/store/session_cache.hpp"
#include "tandri/store/signal_record_json.hpp"
#include "tandri/store/signal_store.hpp"
#include "tandri/store/sqlstore/tests/store_fixture.hpp"
#include "tandri/store/tests/signal_peer.hpp"

namespace tandri::store {
namespace {

using testing::check;
using testing::SignalPeer;

// The cipher helpers build a short-lived SignalStore from the device and a context, hand it to a
// libsignal cipher or builder, and release the library's objects by hand. The context decides
// where session changes go: into the transaction in decrypt, straight to the database with the
// background context, or into a cache that PutCachedSessions later writes out. The tests first
// process a key bundle on one side, then exchange messages, and finally inspect the rows or load
// the device again. Group messages also need the sender's distribution message processed before
// the first decryption.
const std::string kDeviceName = "1111";  // the Signal name of the device's JID user
const std::string kGroup = "120363000000000001@g.us";

// Peers reach the device as kDeviceName with device number 1, matching the JID stored in SetUp.
// The device reaches its peers with device number 0, so bob's rows are kept under "bob:0".
class ConversationTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because storedDevice works through the fixture's
    // container.
    StoreFixture::SetUp();
    device = storedDevice("1111:1@s.whatsapp.net");
  }

  // The device's bundle as the server would hand it to a peer.
  session_pre_key_bundle* deviceBundle() {
    // On a new device this generates pre-key 1, the ID that BothWaysAcrossARestart later expects
    // to be gone.
    auto pk = device->PreKeys->GetOrGenPreKeys(bg, 1).value().at(0);
    auto pub = [](const Key32& k) {
      ec_public_key* p = nullptr;
      // The library reads a public key as 33 bytes, the type byte 5 and then the 32 raw bytes, so
      // the key is copied in from offset 1.
      uint8_t b[33] = {5};
      std::copy(k.begin(), k.end(), b + 1);
      check(curve_decode_point(&p, b, 33, signalContext()), "decode");
      return p;
    };
    ec_public_key *pre = pub(pk.Pub), *spk = pub(device->SignedPreKey.Pub), *ident = pub(device->IdentityKey.Pub);
    session_pre_key_bundle* b = nullptr;
    check(session_pre_key_bundle_create(&b, device->RegistrationID, 1, pk.KeyID, pre, device->SignedPreKey.KeyID, spk,
                                        device->SignedPreKey.Signature->data(), 64, ident),
          "bundle");
    // The bundle holds its own references to the three keys, so the local ones are dropped here;
    // the caller must release the bundle itself.
    SIGNAL_UNREF(pre);
    SIGNAL_UNREF(spk);
    SIGNAL_UNREF(ident);
    return b;
  }

  // Decrypts one pairwise message inside one decryption transaction, keeping the plaintext in the
  // event buffer together with the session change.
  std::string decrypt(const std::string& from, int type, const pv::Bytes& data) {
    std::string out;
    auto st = device->EventBuffer->DoDecryptionTxn(bg, [&](Ctx tx) -> pv::Status {
      // The store is built on tx and not on bg, so that the session change, the removal of a used
      // pre-key and the buffered event belong to one transaction.
      SignalStore store(*device, tx);
      auto addr = testing::address(from, 0);
      session_cipher* c = nullptr;
      check(session_cipher_create(&c, store.get(), &addr, signalContext()), "cipher");
      signal_buffer* plain = nullptr;
      int rc;
      // The type must be the one the sender reported, because the two kinds have different wire
      // formats and decrypt calls. Any value other than the pre-key type is parsed as a normal
      // message.
      if (type == CIPHERTEXT_PREKEY_TYPE) {
        pre_key_signal_message* m = nullptr;
        check(pre_key_signal_message_deserialize(&m, data.data(), data.size(), signalContext()), "parse");
        rc = session_cipher_decrypt_pre_key_signal_message(c, m, nullptr, &plain);
        SIGNAL_UNREF(m);
      } else {
        signal_message* m = nullptr;
        check(signal_message_deserialize(&m, data.data(), data.size(), signalContext()), "parse");
        rc = session_cipher_decrypt_signal_message(c, m, nullptr, &plain);
        SIGNAL_UNREF(m);
      }
      session_cipher_free(c);
      // The return code alone does not tell what went wrong in storage, so the store's last error
      // is added. Leaving here also means that a failed message is not put in the event buffer.
      if (rc < 0) return pv::fail(pv::format("decrypt failed (%d): %v", rc, store.lastError()));
      auto b = testing::take(plain);
      out.assign(b.begin(), b.end());
      pv::Bytes hash(32, 0);
      // The counter in the first byte gives each message its own key: 01 00 … for the first, 02 00
      // … for the second. It is cut to one byte, so keys would repeat after 256 messages in one
      // test.
      hash[0] = static_cast<uint8_t>(++buffered_);
      return device->EventBuffer->PutBufferedEvent(tx, hash, b, clock.now());
    });
    // ASSERT macros need a function returning void, so a failure is only recorded here. The caller
    // then gets an empty string if decryption failed.
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  // The caller picks the context, which lets the cache test send the session change into the cache
  // instead of the database.
  std::pair<int, pv::Bytes> encrypt(Ctx ctx, const std::string& to, std::string_view text) {
    SignalStore store(*device, ctx);
    auto addr = testing::address(to, 0);
    session_cipher* c = nullptr;
    check(session_cipher_create(&c, store.get(), &addr, signalContext()), "cipher");
    ciphertext_message* m = nullptr;
    int rc = session_cipher_encrypt(c, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &m);
    session_cipher_free(c);
    EXPECT_GE(rc, 0) << store.lastError().message();
    if (rc < 0) return {};
    // The serialized buffer belongs to the message, so its bytes are copied out before the message
    // is released.
    signal_buffer* s = ciphertext_message_get_serialized(m);
    std::pair<int, pv::Bytes> out{ciphertext_message_get_type(m),
                                  pv::Bytes(signal_buffer_data(s), signal_buffer_data(s) + signal_buffer_len(s))};
    SIGNAL_UNREF(m);
    return out;
  }

  // Stores the sender key that groupDecrypt needs, under the group and the sender's address. Both
  // helpers must therefore be given the same sender name.
  void processDistribution(const std::string& from, const pv::Bytes& skdm) {
    SignalStore store(*device, bg);
    // The name struct keeps pointers to the group and sender strings, not copies, so these must
    // live as long as it is used.
    signal_protocol_sender_key_name n = {kGroup.c_str(), kGroup.size(), testing::address(from, 0)};
    sender_key_distribution_message* m = nullptr;
    check(sender_key_distribution_message_deserialize(&m, skdm.data(), skdm.size(), signalContext()), "parse skdm");
    group_session_builder* b = nullptr;
    check(group_session_builder_create(&b, store.get(), signalContext()), "builder");
    int rc = group_session_builder_process_session(b, &n, m);
    group_session_builder_free(b);
    SIGNAL_UNREF(m);
    EXPECT_GE(rc, 0) << store.lastError().message();
  }

  // Decrypting also moves the stored sender key forward, so the order in which group messages are
  // read shows in the stored record.
  std::string groupDecrypt(const std::string& from, const pv::Bytes& data) {
    SignalStore store(*device, bg);
    signal_protocol_sender_key_name n = {kGroup.c_str(), kGroup.size(), testing::address(from, 0)};
    sender_key_message* m = nullptr;
    check(sender_key_message_deserialize(&m, data.data(), data.size(), signalContext()), "parse skmsg");
    group_cipher* c = nullptr;
    check(group_cipher_create(&c, store.get(), &n, signalContext()), "group cipher");
    signal_buffer* plain = nullptr;
    int rc = group_cipher_decrypt(c, m, nullptr, &plain);
    group_cipher_free(c);
    SIGNAL_UNREF(m);
    EXPECT_GE(rc, 0) << store.lastError().message();
    if (rc < 0) return {};
    auto b = testing::take(plain);
    return std::string(b.begin(), b.end());
  }

  // The old container and device are let go before the database is reopened, and the device is
  // then read from its rows. State that lived only in memory is lost, which is what makes the
  // later decryptions a test of storage.
  void restart() {
    container.reset();
    device.reset();
    t.reopen();
    open();
    device = container->GetFirstDevice(bg).value();
    ASSERT_TRUE(device->ID);
  }

  std::string storedText(const std::string& sql) {
    auto row = t.db->queryRow(bg, sql).value();
    EXPECT_TRUE(row);
    pv::Bytes b;
    EXPECT_TRUE(row->scan(b));
    return std::string(b.begin(), b.end());
  }

  // Replaced by restart, so references into the old device must not be kept across that call.
  std::shared_ptr<Device> device;
  int buffered_ = 0;
};

TEST_F(ConversationTest, BothWaysAcrossARestart) {
  SignalPeer bob("bob");
  session_pre_key_bundle* b = deviceBundle();
  bob.processBundle(kDeviceName, 1, b);
  SIGNAL_UNREF(b);

  auto m1 = bob.encrypt(kDeviceName, 1, "hello over a pre-key message");
  // Bob has had no answer yet, so his message still carries the data that sets up the session on
  // the device's side.
  ASSERT_EQ(m1.first, CIPHERTEXT_PREKEY_TYPE);
  EXPECT_EQ(decrypt("bob", m1.first, m1.second), "hello over a pre-key message");
  EXPECT_FALSE(device->PreKeys->GetPreKey(bg, 1).value()) << "the used pre-key was removed";
  EXPECT_EQ(t.count("SELECT count(*) FROM tandri_event_buffer"), 1);
  EXPECT_FALSE(device->Identities->IsTrustedIdentity(bg, "bob:0", Key32{}).value()) << "bob's identity was saved";

  // This reply is needed for the next check: once bob has decrypted it he knows the session is set
  // up, and he changes from pre-key to normal messages.
  auto r1 = encrypt(bg, "bob", "hi bob");
  EXPECT_EQ(bob.decrypt(kDeviceName, 1, r1.first, r1.second), "hi bob");
  auto m2 = bob.encrypt(kDeviceName, 1, "a normal message");
  ASSERT_EQ(m2.first, CIPHERTEXT_SIGNAL_TYPE);
  EXPECT_EQ(decrypt("bob", m2.first, m2.second), "a normal message");

  processDistribution("bob", bob.distribution(kGroup));
  EXPECT_EQ(groupDecrypt("bob", bob.GroupEncrypt(kGroup, "to the group")), "to the group");

  // Bob keeps his state in memory while the device has only its rows, so both must still agree on
  // the pairwise session and the sender key. No bundle or distribution message is sent again.
  restart();
  auto m3 = bob.encrypt(kDeviceName, 1, "after the restart");
  EXPECT_EQ(decrypt("bob", m3.first, m3.second), "after the restart");
  auto r2 = encrypt(bg, "bob", "still here");
  EXPECT_EQ(bob.decrypt(kDeviceName, 1, r2.first, r2.second), "still here");
  EXPECT_EQ(groupDecrypt("bob", bob.GroupEncrypt(kGroup, "group after restart")), "group after restart");
}

TEST_F(ConversationTest, StoredRecordsHaveTheirFormAndSurviveARoundTrip) {
  SignalPeer bob("bob");
  session_pre_key_bundle* b = deviceBundle();
  bob.processBundle(kDeviceName, 1, b);
  SIGNAL_UNREF(b);
  auto m1 = bob.encrypt(kDeviceName, 1, "one");
  decrypt("bob", m1.first, m1.second);
  processDistribution("bob", bob.distribution(kGroup));
  // Encrypted first but held back. Reading the later message makes the device step over this one
  // and keep its key, which is the single entry expected in Keys below.
  auto skipped = bob.GroupEncrypt(kGroup, "skipped");
  groupDecrypt("bob", bob.GroupEncrypt(kGroup, "read first"));

  const std::string session = storedText("SELECT session FROM tandri_sessions WHERE their_id='bob:0'");
  // The ordered parser keeps the fields as they stand in the text. The expected list is
  // alphabetical, so a sorting parser would hide a wrong order.
  auto doc = nlohmann::ordered_json::parse(session);
  std::vector<std::string> keys;
  for (auto it = doc["SessionState"].begin(); it != doc["SessionState"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"LocalIdentityPublic", "LocalRegistrationID", "NeedsRefresh",
                                            "PendingKeyExchange", "PendingPreKey", "PreviousCounter", "ReceiverChains",
                                            "RemoteIdentityPublic", "RemoteRegistrationID", "RootKey", "SenderBaseKey",
                                            "SenderChain", "SessionVersion"}));
  EXPECT_EQ(doc["SessionState"]["LocalRegistrationID"], device->RegistrationID);
  EXPECT_EQ(pv::base64Decode(doc["SessionState"]["LocalIdentityPublic"].get<std::string>())->size(), 33u);
  // The device knows only the public half of bob's ratchet key, so the private field is null. The
  // same holds for his group signing key below.
  EXPECT_TRUE(doc["SessionState"]["ReceiverChains"][0]["SenderRatchetKeyPrivate"].is_null());
  EXPECT_TRUE(doc["PreviousStates"].is_array());

  const std::string senderKey = storedText("SELECT sender_key FROM tandri_sender_keys WHERE sender_id='bob:0'");
  auto sk = nlohmann::json::parse(senderKey);
  EXPECT_TRUE(sk["SenderKeyStates"][0]["SigningKeyPrivate"].is_null());
  EXPECT_EQ(sk["SenderKeyStates"][0]["Keys"].size(), 1u);

  // Read through the library and written again: the same text.
  auto sb = sessionRecordFromJSON(session).value();
  session_record* rec = nullptr;
  ASSERT_EQ(session_record_deserialize(&rec, sb.data(), sb.size(), signalContext()), 0);
  signal_buffer* out = nullptr;
  ASSERT_EQ(session_record_serialize(&out, rec), 0);
  SIGNAL_UNREF(rec);
  EXPECT_EQ(sessionRecordToJSON(testing::take(out)).value(), session);
  auto kb = senderKeyRecordFromJSON(senderKey).value();
  sender_key_record* krec = nullptr;
  ASSERT_EQ(sender_key_record_deserialize(&krec, kb.data(), kb.size(), signalContext()), 0);
  ASSERT_EQ(sender_key_record_serialize(&out, krec), 0);
  SIGNAL_UNREF(krec);
  EXPECT_EQ(senderKeyRecordToJSON(testing::take(out)).value(), senderKey);
  // The held-back message can still be read, with the message key that was kept in the stored
  // record.
  EXPECT_EQ(groupDecrypt("bob", skipped), "skipped");
}

TEST_F(ConversationTest, SessionCacheWritesOnlyWhenPut) {
  SignalPeer bob("bob"), carol("carol");
  // Here the device starts the sessions from the peers' bundles, the other way round from the
  // tests above. With the background context, processing a bundle writes the session to its row at
  // once.
  for (auto* p : {&bob, &carol}) {
    session_pre_key_bundle* b = p->bundle();
    SignalStore store(*device, bg);
    auto addr = testing::address(p->name(), 0);
    session_builder* builder = nullptr;
    check(session_builder_create(&builder, store.get(), &addr, signalContext()), "builder");
    check(session_builder_process_pre_key_bundle(builder, b), "process");
    session_builder_free(builder);
    SIGNAL_UNREF(b);
  }
  const std::string before = storedText("SELECT session FROM tandri_sessions WHERE their_id='bob:0'");
  t.exec("UPDATE tandri_sessions SET session=x'7b7b' WHERE their_id='carol:0'");  // "{{": not a record
  auto cached = device->WithCachedSessions(bg, {"bob:0", "carol:0", "dave:0"});
  ASSERT_TRUE(cached) << cached.error().message();
  // Three cases in one call: bob's good row gives true, dave without a row gives false, and
  // carol's unreadable row is left out of the result without failing the call.
  EXPECT_EQ(cached->found, (std::map<std::string, bool>{{"bob:0", true}, {"dave:0", false}}));

  // Encrypting moves the session forward, but only in the cache, so the stored text must stay
  // equal to the earlier copy until PutCachedSessions runs.
  auto m = encrypt(cached->ctx, "bob", "through the cache");
  EXPECT_EQ(storedText("SELECT session FROM tandri_sessions WHERE their_id='bob:0'"), before) << "nothing written yet";
  SignalStore probe(*device, cached->ctx);
  // The address points to the name's characters, so the string is kept in a variable that outlives
  // it.
  const std::string daveName = "dave";
  auto dave = testing::address(daveName, 0);
  EXPECT_EQ(signal_protocol_session_contains_session(probe.get(), &dave), 0);
  ASSERT_TRUE(device->PutCachedSessions(cached->ctx));
  EXPECT_NE(storedText("SELECT session FROM tandri_sessions WHERE their_id='bob:0'"), before);
  // Bob has not seen this session before; the message is a pre-key message that also sets up his
  // side.
  EXPECT_EQ(bob.decrypt(kDeviceName, 1, m.first, m.second), "through the cache");

  // The corrupt session was left out of the cache; a load reads storage again and fails.
  SignalStore store(*device, cached->ctx);
  const std::string carolName = "carol";
  auto carolAddr = testing::address(carolName, 0);
  session_record* rec = nullptr;
  EXPECT_LT(signal_protocol_session_load_session(store.get(), &rec, &carolAddr), 0);
  EXPECT_NE(store.lastError().message().find("failed to deserialize session with carol:0"), std::string::npos)
      << store.lastError().message();

  // Without changes nothing is written, and the cache is emptied.
  auto again = device->WithCachedSessions(bg, {"bob:0"}).value();
  EXPECT_TRUE(device->PutCachedSessions(again.ctx));
  EXPECT_FALSE(sessionCacheOf(again.ctx)->find("bob:0"));
  // An empty list of addresses is accepted and gives an empty result.
  EXPECT_TRUE(device->WithCachedSessions(bg, {}).value().found.empty());
}

TEST_F(ConversationTest, SignedPreKeyOfAnotherIDIsNoRecord) {
  SignalStore store(*device, bg);
  session_signed_pre_key* spk = nullptr;
  // The device's signed pre-key has ID 1, so asking for 2 must give the library's invalid key ID
  // code and not the key under another number.
  EXPECT_EQ(signal_protocol_signed_pre_key_load_key(store.get(), &spk, 2), SG_ERR_INVALID_KEY_ID);
  EXPECT_EQ(signal_protocol_signed_pre_key_load_key(store.get(), &spk, 1), 0);
  SIGNAL_UNREF(spk);
  // An unknown ID is an ordinary answer and not a storage failure, so it leaves no last error
  // behind.
  EXPECT_TRUE(store.lastError().message().empty());
}

}  // namespace
}  // namespace tandri::store
