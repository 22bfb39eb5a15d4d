// The server certificate chain check and the client side of the handshake, without sockets.
// The chain is minted here under a test root key; every refusal is asserted with its full text.
#include "tandri/handshake.hpp"

#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waCert/WACert.pb.h"
#include "tandri/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "tandri/socket/frame.hpp"
#include "tandri/socket/noise_handshake.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace tandri {
namespace {

using Chain = WACert::CertChain;
using Details = WACert::CertChain::NoiseCertificate::Details;

// Protobuf bytes fields are set from std::string here; building from the iterator range keeps zero
// bytes inside keys and signatures.
std::string str(pv::ByteView b) { return std::string(b.begin(), b.end()); }

// The expected refusal texts spell times as "+0000 UTC", so a test creates this before any time is
// formatted. tzset makes the C library read TZ again; the setting is process-wide and, with no
// destructor here, outlasts the object.
struct UTC {
  UTC() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// A valid chain for `staticPub`: root → intermediate (serial 5) → leaf (issuer 5).
struct ChainParts {
  // Root signs the intermediate's details, the intermediate signs the leaf's, and the leaf
  // certifies server.Pub. The keys are fresh per instance, so two instances never share a chain.
  KeyPair root = NewKeyPair(), inter = NewKeyPair(), server = NewKeyPair();
  Details interDetails, leafDetails;
  ChainParts() {
    // The intermediate's issuer serial stays unset and so reads as 0, the value the check expects
    // there. The leaf's issuer serial 5 must equal this serial, or the chain is refused.
    interDetails.set_serial(5);
    interDetails.set_key(str(inter.Pub));
    interDetails.set_notbefore(1000);
    interDetails.set_notafter(4000000000);
    leafDetails.set_serial(9);
    leafDetails.set_issuerserial(5);
    leafDetails.set_key(str(server.Pub));
    leafDetails.set_notbefore(1000);
    leafDetails.set_notafter(4000000000);
  }
  // Encodes both details and signs them; `edit` may change the chain afterwards.
  std::string build(const std::function<void(Chain&)>& edit = {}) const {
    Chain c;
    // Details travel as already encoded bytes. The same string is stored and signed, so the
    // signature matches exactly the bytes the verifier sees.
    std::string id = str(*proto::encode(interDetails));
    std::string ld = str(*proto::encode(leafDetails));
    c.mutable_intermediate()->set_details(id);
    c.mutable_intermediate()->set_signature(str(signMessage(root.Priv, pv::view(id))));
    c.mutable_leaf()->set_details(ld);
    c.mutable_leaf()->set_signature(str(signMessage(inter.Priv, pv::view(ld))));
    // Edits come after signing: touching details here breaks a signature, while changing
    // interDetails or leafDetails before build gives a wrong value that is still correctly signed.
    if (edit) edit(c);
    return str(*proto::encode(c));
  }
};

// A fixed clock, 2023-11-14 22:13:20 UTC, inside the default validity range of 1000 to 4000000000,
// so the expected time texts stay the same on every run.
const TimePoint Now = TimePoint{} + std::chrono::seconds(1700000000);

TEST(CertChain, RefusalTable) {
  UTC utc;
  struct Case {
    const char* name;
    std::function<void(ChainParts&)> details;  // before signing
    std::function<void(Chain&)> chain;         // after signing
    std::string want;                          // empty: accepted
  };
  // Rows with two defects pin the order of the checks, since only the first refusal is reported. A
  // row aimed at a later check must keep everything before it valid. An unset notAfter reads as 0,
  // which is why that row expects a 1970 expiry.
  const Case cases[] = {
      {"good chain", {}, {}, ""},
      {"leaf without signature, checked before any length", {},
       [](Chain& c) {
         // Both defects are present at once: the leaf has no signature and the intermediate's is 5
         // bytes. The expected text shows that presence is checked first.
         c.mutable_leaf()->clear_signature();
         c.mutable_intermediate()->set_signature("short");
       },
       "missing parts of noise certificate"},
      {"no intermediate", {}, [](Chain& c) { c.clear_intermediate(); }, "missing parts of noise certificate"},
      {"intermediate signature 63 bytes wins over a bad leaf length", {},
       [](Chain& c) {
         // 63 and 65 lie on either side of the required 64. With both signatures wrong, the
         // refusal must name the intermediate.
         c.mutable_intermediate()->set_signature(std::string(63, 'x'));
         c.mutable_leaf()->set_signature(std::string(65, 'x'));
       },
       "unexpected length of intermediate cert signature 63 (expected 64)"},
      {"leaf signature 65 bytes", {}, [](Chain& c) { c.mutable_leaf()->set_signature(std::string(65, 'x')); },
       "unexpected length of leaf cert signature 65 (expected 64)"},
      {"intermediate signed by another key", {},
       [](Chain& c) {
         // This signature has the right length and covers the right bytes, so it passes the length
         // check and fails only when verified against the root key.
         c.mutable_intermediate()->set_signature(str(signMessage(NewKeyPair().Priv, pv::view(c.intermediate().details()))));
       },
       "failed to verify intermediate cert signature"},
      {"intermediate details changed after signing (unknown field added)", {},
       [](Chain& c) { c.mutable_intermediate()->mutable_details()->append("\x30\x01"); },
       "failed to verify intermediate cert signature"},
      {"intermediate issuer serial 1", [](ChainParts& p) { p.interDetails.set_issuerserial(1); }, {},
       "unexpected intermediate issuer serial 1 (expected 0)"},
      {"intermediate key of 31 bytes", [](ChainParts& p) { p.interDetails.set_key(std::string(31, 'k')); }, {},
       "unexpected length of intermediate cert key 31 (expected 32)"},
      {"leaf signed by a key other than the intermediate's", {},
       [](Chain& c) { c.mutable_leaf()->set_signature(str(signMessage(NewKeyPair().Priv, pv::view(c.leaf().details())))); },
       "failed to verify intermediate cert signature"},
      {"intermediate expired", [](ChainParts& p) { p.interDetails.set_notafter(1600000000); }, {},
       "intermediate cert certificate expired (current time 2023-11-14 22:13:20 +0000 UTC is after "
       "2020-09-13 12:26:40 +0000 UTC)"},
      {"leaf issuer serial differs from the intermediate's serial, signatures valid",
       [](ChainParts& p) { p.leafDetails.set_issuerserial(7); }, {},
       "unexpected leaf issuer serial 7 (expected 5)"},
      {"leaf key is the static key with one extra byte",
       [](ChainParts& p) { p.leafDetails.set_key(str(p.server.Pub) + "x"); }, {},
       "cert key doesn't match decrypted static"},
      {"leaf without notAfter is expired since 1970", [](ChainParts& p) { p.leafDetails.clear_notafter(); }, {},
       "leaf cert cert certificate expired (current time 2023-11-14 22:13:20 +0000 UTC is after "
       "1970-01-01 00:00:00 +0000 UTC)"},
      {"leaf not valid yet", [](ChainParts& p) { p.leafDetails.set_notbefore(1800000000); }, {},
       "leaf cert cert certificate not valid yet (current time 2023-11-14 22:13:20 +0000 UTC is before "
       "2027-01-15 08:00:00 +0000 UTC)"},
  };
  // Each row builds its own ChainParts, so one row's changes cannot leak into the next.
  for (const Case& c : cases) {
    ChainParts p;
    // Rows leave unused hooks empty, and calling an empty std::function throws, hence the test
    // here and the one in build.
    if (c.details) c.details(p);
    std::string chain = p.build(c.chain);
    // The chain is checked against the static key the handshake would have decrypted and the root
    // that signed it, both from the same ChainParts.
    auto st = verifyServerCert(pv::view(chain), p.server.Pub, p.root.Pub, Now);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // An accepted chain has no error to read, so this must stop the test before the next line;
      // the remaining rows are then not run.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(CertChain, UndecodableAndBounds) {
  UTC utc;
  ChainParts p;
  // Each byte has its high bit set, so the first protobuf tag never ends and decoding fails before
  // any certificate check.
  std::string junk = "\xff\xff\xff";
  auto st = verifyServerCert(pv::view(junk), p.server.Pub, p.root.Pub, Now);
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, which pins the prefix and leaves the
  // decoder's own wording free.
  EXPECT_EQ(st.error().message().rfind("failed to unmarshal noise certificate: ", 0), 0u) << st.error().message();
  // Both validity bounds are inclusive.
  EXPECT_TRUE(checkCertValidity(1700000000, 1700000000, Now));
  EXPECT_FALSE(checkCertValidity(1700000001, 0, Now));
  // 1500 ms gives "01.5": the fraction is printed without trailing zeros, and whole seconds, as in
  // the refusal texts above, carry none.
  EXPECT_EQ(defaultTimeText(TimePoint{} + std::chrono::milliseconds(1500)), "1970-01-01 00:00:01.5 +0000 UTC");
}

// The server side of XX from the Noise primitives, answering one client hello.
struct TestServer {
  ChainParts chain;
  KeyPair eph = NewKeyPair();
  // The state lives on after hello returns, so a test can go on to decrypt the client's finish
  // message with it.
  NoiseHandshake nh;
  // The two hooks work at different depths. staticPlain replaces the static key before encryption,
  // so the client decrypts it properly and then meets a bad length; edit changes the finished
  // message, after all encryption.
  pv::Bytes hello(pv::ByteView clientHello, const std::function<void(WAWebProtobufsWa6::HandshakeMessage&)>& edit = {},
                  pv::ByteView staticPlain = {}) {
    WAWebProtobufsWa6::HandshakeMessage in;
    EXPECT_TRUE(proto::decode(clientHello, in));
    pv::ByteView ce = pv::view(in.clienthello().ephemeral());
    // Pattern and header must equal what the client starts with. Both go into the running hash,
    // and a differing hash makes every later decryption fail.
    nh.Start(NoiseStartPattern, WAConnHeader);
    nh.Authenticate(ce);
    nh.Authenticate(eph.Pub);
    // Ephemeral with ephemeral: this gives the key that encrypts the server's static key. Every
    // Authenticate, mix and Encrypt must keep the client's order, since each one changes the state
    // the next depends on.
    EXPECT_TRUE(nh.MixSharedSecretIntoKey(eph.Priv, ce));
    pv::Bytes encStatic = nh.Encrypt(staticPlain.empty() ? pv::ByteView(chain.server.Pub) : staticPlain);
    // The real static private key is mixed in even when staticPlain replaced the public one, and
    // the certificate chain is encrypted under the resulting key.
    EXPECT_TRUE(nh.MixSharedSecretIntoKey(chain.server.Priv, ce));
    std::string certs = chain.build();
    pv::Bytes encCert = nh.Encrypt(pv::view(certs));
    WAWebProtobufsWa6::HandshakeMessage out;
    auto* sh = out.mutable_serverhello();
    sh->set_ephemeral(str(eph.Pub));
    sh->set_static_(str(encStatic));
    sh->set_payload(str(encCert));
    if (edit) edit(out);
    return *proto::encode(out);
  }
};

store::ClientPayload payloadWithUser(uint64_t user) {
  store::ClientPayload p;
  p.set_username(user);
  return p;
}

TEST(ClientHandshake, FullExchangeGivesMatchingTransportKeys) {
  TestServer server;
  KeyPair noiseKey = NewKeyPair();
  ClientHandshake hs(NewKeyPair(), noiseKey, server.chain.root.Pub);
  auto hello = hs.hello(WAConnHeader);
  ASSERT_TRUE(hello);
  // The callback supplies the payload when respond asks for it; user 42 is the marker looked for
  // after decryption.
  auto finish = hs.respond(server.hello(*hello), Now, [] { return pv::Result<store::ClientPayload>(payloadWithUser(42)); });
  ASSERT_TRUE(finish) << finish.error().message();

  WAWebProtobufsWa6::HandshakeMessage fin;
  ASSERT_TRUE(proto::decode(*finish, fin));
  // The server must decrypt the client's static key first, because the next mix needs it and the
  // payload is encrypted under the key from that mix.
  auto clientStatic = server.nh.Decrypt(pv::view(fin.clientfinish().static_()));
  ASSERT_TRUE(clientStatic);
  EXPECT_EQ(*clientStatic, pv::Bytes(noiseKey.Pub.begin(), noiseKey.Pub.end()));
  ASSERT_TRUE(server.nh.MixSharedSecretIntoKey(server.eph.Priv, *clientStatic));
  auto payload = server.nh.Decrypt(pv::view(fin.clientfinish().payload()));
  ASSERT_TRUE(payload);
  store::ClientPayload got;
  ASSERT_TRUE(proto::decode(*payload, got));
  EXPECT_EQ(got.username(), 42u);
  // The hash covers the whole exchange, so equal values show that both sides processed the same
  // messages in the same order.
  EXPECT_EQ(str(hs.state().hash()), str(server.nh.hash()));
}

TEST(ClientHandshake, ServerHelloRefusals) {
  struct Case {
    const char* name;
    std::function<void(WAWebProtobufsWa6::HandshakeMessage&)> edit;
    // Empty means the server sends its real static key.
    pv::Bytes staticPlain;
    std::string want;
  };
  const Case cases[] = {
      {"ephemeral of 31 bytes", [](auto& m) { m.mutable_serverhello()->set_ephemeral(std::string(31, 'e')); }, {},
       "missing parts of handshake response"},
      {"ephemeral of 33 bytes", [](auto& m) { m.mutable_serverhello()->set_ephemeral(std::string(33, 'e')); }, {},
       "missing parts of handshake response"},
      {"no static", [](auto& m) { m.mutable_serverhello()->clear_static_(); }, {}, "missing parts of handshake response"},
      {"no payload", [](auto& m) { m.mutable_serverhello()->clear_payload(); }, {}, "missing parts of handshake response"},
      {"server static of 33 bytes", {}, pv::Bytes(33, 7), "unexpected length of server static plaintext 33 (expected 32)"},
  };
  for (const Case& c : cases) {
    TestServer server;
    ClientHandshake hs(NewKeyPair(), NewKeyPair(), server.chain.root.Pub);
    auto hello = hs.hello(WAConnHeader);
    ASSERT_TRUE(hello);
    // Records whether the payload was requested: a refused server hello must end the handshake
    // before the callback runs.
    bool asked = false;
    auto finish = hs.respond(server.hello(*hello, c.edit, c.staticPlain), Now, [&] {
      asked = true;
      return pv::Result<store::ClientPayload>(payloadWithUser(1));
    });
    ASSERT_FALSE(finish) << c.name;
    EXPECT_EQ(finish.error().message(), c.want) << c.name;
    EXPECT_FALSE(asked) << c.name;
  }
}

TEST(ClientHandshake, WrongRootAndMissingPayload) {
  {
    TestServer server;
    // The client trusts an unrelated root. The server's chain is consistent in itself, so only the
    // intermediate's signature check can refuse it, and respond adds its own prefix to that text.
    ClientHandshake hs(NewKeyPair(), NewKeyPair(), NewKeyPair().Pub);
    auto finish = hs.respond(server.hello(*hs.hello(WAConnHeader)), Now, [] { return pv::Result<store::ClientPayload>(payloadWithUser(1)); });
    ASSERT_FALSE(finish);
    EXPECT_EQ(finish.error().message(), "failed to verify server cert: failed to verify intermediate cert signature");
  }
  {
    TestServer server;
    // With the right root the server side passes, so the refusal comes from the callback, whose
    // error must arrive without a prefix.
    ClientHandshake hs(NewKeyPair(), NewKeyPair(), server.chain.root.Pub);
    auto finish = hs.respond(server.hello(*hs.hello(WAConnHeader)), Now,
                             [] { return pv::Result<store::ClientPayload>(pv::fail("got nil client payload")); });
    ASSERT_FALSE(finish);
    EXPECT_EQ(finish.error().message(), "got nil client payload");
  }
}

}  // namespace
}  // namespace tandri
