// The stored JSON form of Signal records: exact shape on small fixtures, lenient reading, errors,
// and round trips of real records made by libsignal-protocol-c.
#include "tandri/store/signal_record_json.hpp"

#include <gtest/gtest.h>
#include <signal/sender_key.h>
#include <signal/sender_key_record.h>
#include <signal/sender_key_state.h>
#include <signal/session_record.h>

#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "tandri/store/signal_storage.pb.h"
#include "tandri/store/tests/signal_peer.hpp"

namespace tandri::store {
namespace {

using testing::SignalPeer;

std::string bytesOf(size_t n, char c) { return std::string(n, c); }
std::string b64(const std::string& s) { return pv::base64Encode(pv::view(s)); }

// Turns a hand-built protobuf message into the byte container that the JSON functions take, so a
// test can set exactly the fields it wants and leave the others unset.
pv::Bytes encode(const google::protobuf::MessageLite& m) {
  std::string s = m.SerializeAsString();
  return pv::Bytes(s.begin(), s.end());
}

// Library bytes -> JSON -> library bytes -> library record -> library bytes -> JSON gives the same JSON.
std::string sessionThroughLibrary(const std::string& json) {
  auto bytes = sessionRecordFromJSON(json).value();
  session_record* rec = nullptr;
  EXPECT_EQ(session_record_deserialize(&rec, bytes.data(), bytes.size(), signalContext()), 0);
  signal_buffer* out = nullptr;
  EXPECT_EQ(session_record_serialize(&out, rec), 0);
  SIGNAL_UNREF(rec);
  auto again = testing::take(out);
  return sessionRecordToJSON(again).value();
}

// Makes the same trip as sessionThroughLibrary for a sender key record. The library has to accept
// the bytes built from the JSON, and what it writes back has to give the same text, so a field
// dropped or altered on the way shows up as a difference in the caller's comparison.
std::string senderKeyThroughLibrary(const std::string& json) {
  auto bytes = senderKeyRecordFromJSON(json).value();
  sender_key_record* rec = nullptr;
  EXPECT_EQ(sender_key_record_deserialize(&rec, bytes.data(), bytes.size(), signalContext()), 0);
  signal_buffer* out = nullptr;
  EXPECT_EQ(sender_key_record_serialize(&out, rec), 0);
  SIGNAL_UNREF(rec);
  return senderKeyRecordToJSON(testing::take(out)).value();
}

// Fills some fields by hand and leaves the others unset, so the expected text pins down both how
// set values are written and what stands in for missing ones.
TEST(SessionRecordJSON, ExactShapeOfASmallState) {
  signalpb::RecordStructure rec;
  auto* s = rec.mutable_currentsession();
  s->set_sessionversion(3);
  // The key is 33 bytes: a type byte of 5, then 32 bytes of key. The literal is joined with
  // operator+ so that the hex escape ends before the key bytes. The expected JSON encodes all 33
  // bytes.
  s->set_localidentitypublic("\x05" + bytesOf(32, 'L'));
  // 4000000000 is above the signed 32-bit maximum of 2147483647 but fits in an unsigned field, so
  // a conversion through a signed int would turn it negative in the JSON.
  s->set_localregistrationid(4000000000u);
  s->set_rootkey(bytesOf(32, 'R'));
  auto* recv = s->add_receiverchains();  // a receiving chain: no private ratchet key
  recv->set_senderratchetkey("\x05" + bytesOf(32, 'K'));
  recv->mutable_chainkey()->set_index(7);
  recv->mutable_chainkey()->set_key(bytesOf(32, 'C'));
  auto* mk = recv->add_messagekeys();
  mk->set_index(5);
  mk->set_cipherkey(bytesOf(32, 'c'));
  mk->set_mackey(bytesOf(32, 'm'));
  mk->set_iv(bytesOf(16, 'i'));
  auto* pending = s->mutable_pendingprekey();  // no one-time pre-key
  pending->set_signedprekeyid(1);
  pending->set_basekey("\x05" + bytesOf(32, 'B'));

  // The comparison is on text, so key order counts as well as values. Unset byte fields and
  // sub-messages appear as null, unset numbers as 0, the unset flag as false, and the missing
  // previous states as an empty array. A nested chain key puts Key before Index, so the order is
  // not alphabetical throughout.
  const std::string want =
      R"({"SessionState":{"LocalIdentityPublic":")" + b64("\x05" + bytesOf(32, 'L')) +
      R"(","LocalRegistrationID":4000000000,"NeedsRefresh":false,"PendingKeyExchange":null,)"
      R"("PendingPreKey":{"PreKeyID":null,"SignedPreKeyID":1,"BaseKey":")" + b64("\x05" + bytesOf(32, 'B')) +
      R"("},"PreviousCounter":0,"ReceiverChains":[{"SenderRatchetKeyPublic":")" + b64("\x05" + bytesOf(32, 'K')) +
      R"(","SenderRatchetKeyPrivate":null,"ChainKey":{"Key":")" + b64(bytesOf(32, 'C')) +
      R"(","Index":7},"MessageKeys":[{"CipherKey":")" + b64(bytesOf(32, 'c')) + R"(","MacKey":")" +
      b64(bytesOf(32, 'm')) + R"(","IV":")" + b64(bytesOf(16, 'i')) +
      R"(","Index":5}]}],"RemoteIdentityPublic":null,"RemoteRegistrationID":0,"RootKey":")" + b64(bytesOf(32, 'R')) +
      R"(","SenderBaseKey":null,"SenderChain":null,"SessionVersion":3},"PreviousStates":[]})";
  auto got = sessionRecordToJSON(encode(rec));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);

  // And back to the same record.
  auto back = sessionRecordFromJSON(want);
  ASSERT_TRUE(back) << back.error().message();
  // The way back is checked by writing JSON again rather than by comparing protobuf bytes, so this
  // shows that the reader takes null for each field the writer leaves null.
  EXPECT_EQ(sessionRecordToJSON(*back).value(), want);
}

// Covers two special cases of the format: public keys that lose their type byte in JSON, and an
// optional number whose presence must be kept apart from its value.
TEST(SessionRecordJSON, PendingKeyExchangeKeysAreRawAndPreKeyIDHasItsFlag) {
  signalpb::RecordStructure rec;
  auto* s = rec.mutable_currentsession();
  auto* kx = s->mutable_pendingkeyexchange();
  kx->set_sequence(9);
  // The three public keys go in as 33 bytes with the type byte, the three private keys as 32 bytes
  // without one.
  kx->set_localbasekey("\x05" + bytesOf(32, 'a'));
  kx->set_localbasekeyprivate(bytesOf(32, 'b'));
  kx->set_localratchetkey("\x05" + bytesOf(32, 'c'));
  kx->set_localratchetkeyprivate(bytesOf(32, 'd'));
  kx->set_localidentitykey("\x05" + bytesOf(32, 'e'));
  kx->set_localidentitykeyprivate(bytesOf(32, 'f'));
  s->mutable_pendingprekey()->set_prekeyid(0);  // present, even with value 0
  auto json = nlohmann::json::parse(sessionRecordToJSON(encode(rec)).value());
  const auto& k = json["SessionState"]["PendingKeyExchange"];
  EXPECT_EQ(k["Sequence"], 9);
  for (const char* name : {"LocalBaseKeyPublic", "LocalBaseKeyPrivate", "LocalRatchetKeyPublic",
                           "LocalRatchetKeyPrivate", "LocalIdentityKeyPublic", "LocalIdentityKeyPrivate"}) {
    // All six keys must decode to 32 bytes. For a public key this means 33 bytes went in and the
    // leading 5 was taken off; elsewhere, as with LocalIdentityPublic, the type byte stays in the
    // JSON.
    EXPECT_EQ(pv::base64Decode(k[name].get<std::string>())->size(), 32u) << name;
  }
  // Setting the field to 0 still marks it as present, so the writer must test presence and not the
  // value. A present id becomes an object with IsEmpty false, while an absent one is plain null,
  // as in the exact-shape test.
  EXPECT_EQ(json["SessionState"]["PendingPreKey"]["PreKeyID"], nlohmann::json::parse(R"({"Value":0,"IsEmpty":false})"));

  // Reading restores the library's typed public keys.
  signalpb::RecordStructure back;
  // nlohmann::json sorts object keys, so the dumped text has a different key order from the
  // writer's own, and the reader has to cope with that too.
  auto bytes = sessionRecordFromJSON(json.dump()).value();
  ASSERT_TRUE(back.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  // The reader must put the type byte back, giving 33 bytes again, and must leave the private key
  // at its 32 bytes. Adding the byte to both, or to neither, fails one of these two checks.
  EXPECT_EQ(back.currentsession().pendingkeyexchange().localbasekey(), "\x05" + bytesOf(32, 'a'));
  EXPECT_EQ(back.currentsession().pendingkeyexchange().localbasekeyprivate(), bytesOf(32, 'b'));
  EXPECT_TRUE(back.currentsession().pendingprekey().has_prekeyid());
}

TEST(SessionRecordJSON, ReadsWhatOtherWritersProduce) {
  // Empty strings for empty bytes, an IsEmpty pre-key id, keys left out entirely.
  const std::string other =
      R"({"SessionState":{"LocalIdentityPublic":"","RootKey":"","NeedsRefresh":true,)"
      R"("PendingPreKey":{"PreKeyID":{"Value":12,"IsEmpty":true},"SignedPreKeyID":3,"BaseKey":""},)"
      R"("ReceiverChains":[{"SenderRatchetKeyPrivate":"","ChainKey":{"Key":"","Index":2},"MessageKeys":[]}]},)"
      R"("PreviousStates":null})";
  auto bytes = sessionRecordFromJSON(other);
  ASSERT_TRUE(bytes) << bytes.error().message();
  signalpb::RecordStructure rec;
  ASSERT_TRUE(rec.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  const auto& s = rec.currentsession();
  // The has_ accessors matter here: an empty string in JSON must leave the field unset, not set to
  // zero bytes. A getter alone would return an empty string in both cases and could not tell them
  // apart.
  EXPECT_FALSE(s.has_localidentitypublic());
  EXPECT_FALSE(s.has_rootkey());
  EXPECT_TRUE(s.needsrefresh());
  // IsEmpty wins over Value, so the 12 in the input is dropped and the id counts as absent, while
  // SignedPreKeyID beside it is still read.
  EXPECT_FALSE(s.pendingprekey().has_prekeyid());
  EXPECT_EQ(s.pendingprekey().signedprekeyid(), 3);
  EXPECT_FALSE(s.receiverchains(0).has_senderratchetkeyprivate());
  EXPECT_EQ(s.receiverchains(0).chainkey().index(), 2u);
}

// Each input is refused with an error that names the place or the reason. 4294967296 is 2 to the
// power of 32, one more than an unsigned 32-bit counter can hold, and array elements are named by
// index, as in ReceiverChains[0].
TEST(SessionRecordJSON, RefusesWhatDoesNotFit) {
  struct Case { const char* json; const char* error; } cases[] = {
      {"not json", "invalid session JSON"},
      {"[1,2]", "session JSON is not an object"},
      {R"({"SessionState":{"RootKey":"***"}})", "session.SessionState.RootKey"},
      {R"({"SessionState":{"SessionVersion":"3"}})", "session.SessionState.SessionVersion: expected an integer"},
      {R"({"SessionState":{"PreviousCounter":4294967296}})", "number out of range"},
      {R"({"SessionState":{"ReceiverChains":[7]}})", "session.SessionState.ReceiverChains[0]"},
      {R"({"PreviousStates":{}})", "session.PreviousStates: expected an array"},
  };
  for (const auto& c : cases) {
    auto r = sessionRecordFromJSON(c.json);
    ASSERT_FALSE(r) << c.json;
    // Looks for a fragment, since some cases give just the path or just the reason and the full
    // message may hold more.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.json << " -> " << r.error().message();
  }
  // Each of the three bytes has its top bit set, which in protobuf means that the number goes on,
  // so the first field tag never ends and the parse fails.
  EXPECT_FALSE(sessionRecordToJSON(pv::view("\xff\xff\xff")));
}

// The reader reads the text straight into the record, so it must accept any JSON spelling of the
// same object (order, spacing, escapes, repeats, extra keys) and refuse malformed JSON anywhere,
// including after a value that already failed to fit.
TEST(SessionRecordJSON, ReadsAnySpellingOfTheSameObject) {
  const std::string root = b64(bytesOf(32, 'R'));
  std::string escaped = root;
  // Every three 'R' bytes encode as "UlJS", so find has a hit; without one, replace would throw.
  // The one character becomes six in the JSON text, but the parsed string is the same, since 0x55
  // is 'U'.
  escaped.replace(escaped.find('U'), 1, "\\u0055");  // 'R' * 32 encodes with a 'U' in it
  // The reference comes from the plain spelling read by the same reader. The test therefore shows
  // that the spellings agree with each other; the shape itself is pinned down by the exact-shape
  // test.
  const std::string want =
      sessionRecordToJSON(sessionRecordFromJSON(R"({"SessionState":{"RootKey":")" + root + R"(","SessionVersion":3}})").value())
          .value();
  const std::string spellings[] = {
      // keys reordered, white space everywhere, an unknown key with nested content
      " {\n \"SessionState\" : { \"SessionVersion\" : 3 ,\t\"Extra\": [ {\"a\": [1, 2.5e3, \"x\\n\", null, true]} ],"
      " \"RootKey\" : \"" + root + "\" } } ",
      // an escaped character inside the base64
      R"({"SessionState":{"RootKey":")" + escaped + R"(","SessionVersion":3}})",
      // a repeated key counts the last time, also for a whole object
      R"({"SessionState":{"RootKey":"AAAA","RootKey":")" + root + R"(","SessionVersion":9,"SessionVersion":3}})",
      R"({"SessionState":{"SessionVersion":1},"SessionState":{"RootKey":")" + root + R"(","SessionVersion":3}})",
  };
  for (const auto& text : spellings) {
    auto bytes = sessionRecordFromJSON(text);
    ASSERT_TRUE(bytes) << text << " -> " << bytes.error().message();
    EXPECT_EQ(sessionRecordToJSON(*bytes).value(), want) << text;
  }
}

TEST(SessionRecordJSON, RefusesMalformedJSONAnywhere) {
  // The brackets balance and sit under an unknown key, so depth is the one thing wrong here. A
  // reader that recursed once per bracket while skipping the value could run out of stack.
  std::string deep = R"({"SessionState":{"Extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  const std::string cases[] = {
      R"({"SessionState":{"RootKey":"***"},})",         // a misfit, then a trailing comma
      R"({"SessionState":{"SessionVersion":"3"}} x)",   // a misfit, then garbage after the object
      R"({"SessionState":{"RootKey":"AAAA"}})" "\n}",   // garbage after a good object
      R"({"SessionState":{"RootKey":"AA)" "\x01" R"(AA"}})",  // a raw control character
      R"({"SessionState":{"RootKey":"\ud800AAAA"}})",   // a lone surrogate
      "{\"SessionState\":{\"RootKey\":\"\xff\xfe\"}}",  // invalid UTF-8
      R"({"SessionState":{"SessionVersion":01}})",      // a leading zero
      R"({"SessionState":{"SessionVersion":3,}})",
      R"({"SessionState":{"SessionVersion" 3}})",
      R"({"SessionState":[}})",
      R"({"SessionState":{"NeedsRefresh":tru}})",
      R"({"SessionState":{"RootKey":"AAAA)",
      deep,  // far deeper than any record: refused without recursing
  };
  for (const auto& text : cases) {
    auto r = sessionRecordFromJSON(text);
    // The message is cut to 80 characters because the deeply nested case is over 200000 characters
    // long.
    ASSERT_FALSE(r) << text.substr(0, 80);
    // Compares the whole message. In the first two cases a value has already failed to fit when
    // the syntax error comes, and the syntax error must win: a message naming RootKey or
    // SessionVersion would fail here.
    EXPECT_EQ(r.error().message(), "invalid session JSON") << text.substr(0, 80);
  }
  // Numbers: only integers in range fit; a fraction or exponent is not an integer even if whole.
  struct Case { const char* json; const char* error; } numbers[] = {
      {R"({"SessionState":{"SessionVersion":3.0}})", "session.SessionState.SessionVersion: expected an integer"},
      {R"({"SessionState":{"SessionVersion":1e2}})", "expected an integer"},
      {R"({"SessionState":{"SessionVersion":18446744073709551616}})", "expected an integer"},
      {R"({"SessionState":{"SessionVersion":-1}})", "number out of range"},
      {R"({"SessionState":{"PendingPreKey":{"SignedPreKeyID":-2147483649}}})",
       "session.SessionState.PendingPreKey.SignedPreKeyID: number out of range"},
      {R"({"PreviousStates":[{},{"ReceiverChains":[{"MessageKeys":[{},{"Index":true}]}]}]})",
       "session.PreviousStates[1].ReceiverChains[0].MessageKeys[1].Index: expected an integer"},
  };
  // The two reasons are kept apart: 18446744073709551616 is 2 to the power of 64 and fits no
  // 64-bit integer, so it reads as not an integer, while -1 is an integer below the range of an
  // unsigned field. In the last case the empty objects before the bad one are accepted, which
  // gives the path its [1] indexes.
  for (const auto& c : numbers) {
    auto r = sessionRecordFromJSON(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.json << " -> " << r.error().message();
  }
  // The lowest signed 32-bit value must be accepted, one above the -2147483649 refused in the
  // table, so the two together fix the exact limit.
  auto minimum = sessionRecordFromJSON(R"({"SessionState":{"PendingPreKey":{"SignedPreKeyID":-2147483648}}})");
  ASSERT_TRUE(minimum) << minimum.error().message();
  signalpb::RecordStructure rec;
  ASSERT_TRUE(rec.ParseFromArray(minimum->data(), static_cast<int>(minimum->size())));
  EXPECT_EQ(rec.currentsession().pendingprekey().signedprekeyid(), INT32_MIN);
}

// Uses sessions made by the library itself, with skipped keys, a ratchet step and an archived
// state, which the hand-built fixtures lack.
TEST(SessionRecordJSON, RealSessionsSurviveTheLibraryRoundTrip) {
  SignalPeer alice("alice"), bob("bob");
  session_pre_key_bundle* b = bob.bundle();
  alice.processBundle("bob", 0, b);
  // The bundle is reference-counted and the test holds a reference to it, so it is released once
  // it has been processed. The second bundle below is handled in the same way.
  SIGNAL_UNREF(b);
  // Alice sends three; Bob reads the third first, so his chain keeps two skipped message keys;
  // Bob answers, so both sides gain a ratchet step and a previous state appears after a new bundle.
  auto m1 = alice.encrypt("bob", 0, "one");
  auto m2 = alice.encrypt("bob", 0, "two");
  auto m3 = alice.encrypt("bob", 0, "three");
  EXPECT_EQ(bob.decrypt("alice", 0, m3.first, m3.second), "three");
  auto reply = bob.encrypt("alice", 0, "hi");
  EXPECT_EQ(alice.decrypt("bob", 0, reply.first, reply.second), "hi");
  b = bob.bundle();
  alice.processBundle("bob", 0, b);  // archives the current state
  SIGNAL_UNREF(b);

  // Checks each stored record of both peers, since each side holds different parts: Bob has the
  // skipped message keys, Alice has the archived state and a new pending pre-key.
  for (SignalPeer* p : {&alice, &bob}) {
    for (const auto& [addr, bytes] : p->sessions) {
      auto json = sessionRecordToJSON(bytes);
      ASSERT_TRUE(json) << json.error().message();
      EXPECT_EQ(sessionThroughLibrary(*json), *json) << p->name() << " " << addr;
    }
  }
  auto bobJSON = nlohmann::json::parse(sessionRecordToJSON(bob.sessions.at("alice:0")).value());
  // The two keys are those of "one" and "two", which Bob passed over when he read "three" first.
  EXPECT_EQ(bobJSON["SessionState"]["ReceiverChains"][0]["MessageKeys"].size(), 2u);
  EXPECT_TRUE(bobJSON["SessionState"]["ReceiverChains"][0]["SenderRatchetKeyPrivate"].is_null());
  // An identity key keeps its type byte in JSON, so the first decoded byte is 5, unlike the keys
  // of a pending key exchange.
  EXPECT_EQ(pv::base64Decode(bobJSON["SessionState"]["RemoteIdentityPublic"].get<std::string>())->at(0), 5);
  auto aliceJSON = nlohmann::json::parse(sessionRecordToJSON(alice.sessions.at("bob:0")).value());
  EXPECT_EQ(aliceJSON["PreviousStates"].size(), 1u);
  // Alice has had no answer in the session made from the second bundle, so its pre-key details are
  // still pending.
  EXPECT_FALSE(aliceJSON["SessionState"]["PendingPreKey"]["PreKeyID"].is_null());

  // A session converted to JSON and back still decrypts the messages that were skipped.
  bob.sessions["alice:0"] = sessionRecordFromJSON(sessionRecordToJSON(bob.sessions.at("alice:0")).value()).value();
  // Bob's chain has already moved past these messages, so they can be read only with the kept
  // message keys. This fails if the trip through JSON loses or changes an index, cipher key, MAC
  // key or IV.
  EXPECT_EQ(bob.decrypt("alice", 0, m1.first, m1.second), "one");
  EXPECT_EQ(bob.decrypt("alice", 0, m2.first, m2.second), "two");
}

TEST(SenderKeyRecordJSON, KeysCarryTheIVAndCipherKeyTheLibraryDerives) {
  SignalPeer sender("sender"), member("member");
  // The distribution is made before anything is encrypted, so the member's chain starts at
  // iteration 0 and both messages below can be read from it.
  auto skdm = sender.distribution("group@g.us");
  member.processDistribution("group@g.us", "sender", skdm);
  auto g1 = sender.GroupEncrypt("group@g.us", "first");
  auto g2 = sender.GroupEncrypt("group@g.us", "second");
  EXPECT_EQ(member.groupDecrypt("group@g.us", "sender", g2), "second");  // keeps the key of iteration 0

  const pv::Bytes& received = member.senderKeys.at("group@g.us|sender:0");
  auto json = senderKeyRecordToJSON(received);
  ASSERT_TRUE(json) << json.error().message();
  auto doc = nlohmann::json::parse(*json);
  ASSERT_EQ(doc["SenderKeyStates"].size(), 1u);
  const auto& st = doc["SenderKeyStates"][0];
  // A plain nlohmann::json sorts its keys and would put KeyID before Keys, because 'I' comes
  // before 's'. The ordered variant keeps the order of the text, which is what the next check is
  // about.
  const auto ordered = nlohmann::ordered_json::parse(*json)["SenderKeyStates"][0];
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>({"Keys", "KeyID", "SenderChainKey", "SigningKeyPrivate", "SigningKeyPublic"}));
  EXPECT_TRUE(st["SigningKeyPrivate"].is_null());
  // 33 bytes means that the type byte is kept in front of the 32-byte signing key.
  EXPECT_EQ(pv::base64Decode(st["SigningKeyPublic"].get<std::string>())->size(), 33u);
  ASSERT_EQ(st["Keys"].size(), 1u);

  sender_key_record* rec = nullptr;
  ASSERT_EQ(sender_key_record_deserialize(&rec, received.data(), received.size(), signalContext()), 0);
  sender_key_state* state = nullptr;
  ASSERT_EQ(sender_key_record_get_sender_key_state(rec, &state), 0);
  const auto& k = st["Keys"][0];
  // Takes the skipped key out of this freshly read copy of the record, so the member's stored
  // bytes stay as they were. The caller now owns the key and releases it below, whereas state
  // still belongs to rec and is not released on its own.
  sender_message_key* mk = sender_key_state_remove_sender_message_key(state, k["Iteration"].get<uint32_t>());
  ASSERT_NE(mk, nullptr);
  auto bufBytes = [](signal_buffer* b) { return pv::Bytes(signal_buffer_data(b), signal_buffer_data(b) + signal_buffer_len(b)); };
  // The library's record stores an iteration and a seed for each message key and derives the IV
  // and cipher key from the seed. The JSON spells out all three, so each is compared with the
  // library's own result.
  EXPECT_EQ(*pv::base64Decode(k["IV"].get<std::string>()), bufBytes(sender_message_key_get_iv(mk)));
  EXPECT_EQ(*pv::base64Decode(k["CipherKey"].get<std::string>()), bufBytes(sender_message_key_get_cipher_key(mk)));
  EXPECT_EQ(*pv::base64Decode(k["Seed"].get<std::string>()), bufBytes(sender_message_key_get_seed(mk)));
  SIGNAL_UNREF(mk);
  SIGNAL_UNREF(rec);

  // Both the sender's own record (with its private signing key) and the member's survive the trip,
  // and the member still decrypts the skipped message after it.
  auto own = senderKeyRecordToJSON(sender.senderKeys.at("group@g.us|sender:0")).value();
  // The sender's record holds the private signing key, while the member's copy has null there, so
  // the two trips below cover both forms.
  EXPECT_FALSE(nlohmann::json::parse(own)["SenderKeyStates"][0]["SigningKeyPrivate"].is_null());
  EXPECT_EQ(senderKeyThroughLibrary(own), own);
  EXPECT_EQ(senderKeyThroughLibrary(*json), *json);
  member.senderKeys["group@g.us|sender:0"] = senderKeyRecordFromJSON(*json).value();
  // The chain has gone beyond iteration 0, so "first" can be read only through the key saved under
  // Keys, now restored from JSON.
  EXPECT_EQ(member.groupDecrypt("group@g.us", "sender", g1), "first");
}

TEST(SenderKeyRecordJSON, EmptyRecordAndErrors) {
  // Zero bytes are a valid protobuf message with no fields, so an empty record gives an empty
  // list, and an empty list gives zero bytes again.
  EXPECT_EQ(senderKeyRecordToJSON({}).value(), R"({"SenderKeyStates":[]})");
  EXPECT_EQ(senderKeyRecordFromJSON(R"({"SenderKeyStates":[]})").value(), pv::Bytes{});
  auto bad = senderKeyRecordFromJSON(R"({"SenderKeyStates":[{"KeyID":-1}]})");
  ASSERT_FALSE(bad);
  // The path starts with senderKey rather than session, and names the element and field that
  // refused -1.
  EXPECT_NE(bad.error().message().find("senderKey.SenderKeyStates[0].KeyID"), std::string::npos);
}

}  // namespace
}  // namespace tandri::store
