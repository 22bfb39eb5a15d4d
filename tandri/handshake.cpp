/*
 * Runs the client's side of the Noise handshake: it builds the opening message, checks the
 * server's answer and builds the finish message that carries the encrypted client payload. hello()
 * has to come before respond() on the same object, because both advance one Noise state, nh_, and
 * what it can decrypt depends on what was mixed in before, in order. respond() passes the
 * decrypted static key and certificate chain to verifyServerCert, which ties that key to the root
 * key. The client's own static key and payload are encrypted only once that check has passed.
 */
#include "tandri/handshake.hpp"

#include "common/format.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waCert/WACert.pb.h"
#include "tandri/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "tandri/util/unix_time.hpp"

#include <algorithm>
#include <ctime>

namespace tandri {

namespace {

using Cert = WACert::CertChain::NoiseCertificate;
using Details = WACert::CertChain::NoiseCertificate::Details;
using HandshakeMessage = WAWebProtobufsWa6::HandshakeMessage;

pv::ByteView bytesOf(const std::string& s) { return pv::view(s); }

// Differing lengths never match; equal lengths are compared without early exit.
bool constantTimeEqual(pv::ByteView a, pv::ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

bool verifyWith(pv::ByteView key, const Cert& cert) {
  // The copy below fills a 32-byte array, so a key of another length counts as a failed
  // verification instead of writing past its end.
  if (key.size() != 32) return false;
  Key32 pub;
  std::copy(key.begin(), key.end(), pub.begin());
  // The signature covers the serialized details exactly as received, so callers can check it
  // before they decode them.
  return verifySignature(pub, bytesOf(cert.details()), bytesOf(cert.signature()));
}

}  // namespace

// Local time with the fraction's trailing zeros cut and the zone appended: in UTC, 1.5 s after the
// epoch gives "1970-01-01 00:00:01.5 +0000 UTC", and a whole second gets no fraction at all.
std::string defaultTimeText(TimePoint t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates toward zero, so 0.25 s before the epoch gives second 0; stepping back to -1
  // leaves a fraction of +0.75 rather than a negative one.
  if (secs > t) secs -= seconds(1);  // floor for times before 1970
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    // The padding keeps the leading zeros: 50 ms is 050000000 and ends up as ".05", where the
    // unpadded number would read ".5".
    std::string frac = pv::format("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

// Both bounds are inclusive: a certificate is accepted at exactly notBefore and at exactly
// notAfter, and refused a fraction of a second past the latter.
pv::Status checkCertValidity(uint64_t notBefore, uint64_t notAfter, TimePoint now) {
  TimePoint nb = unixTime(notBefore, kSecond), na = unixTime(notAfter, kSecond);
  if (now < nb) {
    return pv::fail(pv::format("certificate not valid yet (current time %s is before %s)", defaultTimeText(now),
                               defaultTimeText(nb)));
  }
  if (now > na) {
    return pv::fail(pv::format("certificate expired (current time %s is after %s)", defaultTimeText(now),
                               defaultTimeText(na)));
  }
  return {};
}

// Walks the chain from the root down: rootKey must have signed the intermediate's details, the key
// inside those must have signed the leaf's, and the leaf's key must be the static key the server
// used in this handshake. Each certificate's details are decoded only after their signature has
// passed.
pv::Status verifyServerCert(pv::ByteView certDecrypted, pv::ByteView staticDecrypted,
                            const std::array<uint8_t, 32>& rootKey, TimePoint now) {
  WACert::CertChain chain;
  if (auto st = proto::decode(certDecrypted, chain); !st) {
    return pv::fail(pv::errorf("failed to unmarshal noise certificate: %w", st.error()));
  }
  // Protobuf returns a default instance for an unset submessage, so these references are valid
  // even before the presence check.
  const Cert& inter = chain.intermediate();
  const Cert& leaf = chain.leaf();
  if (!chain.has_intermediate() || !chain.has_leaf() || !inter.has_details() || !inter.has_signature() ||
      !leaf.has_details() || !leaf.has_signature()) {
    return pv::fail("missing parts of noise certificate");
  }
  if (inter.signature().size() != 64) {
    return pv::fail(pv::format("unexpected length of intermediate cert signature %d (expected 64)", inter.signature().size()));
  }
  if (leaf.signature().size() != 64) {
    return pv::fail(pv::format("unexpected length of leaf cert signature %d (expected 64)", leaf.signature().size()));
  }
  if (!verifyWith(pv::ByteView(rootKey), inter)) return pv::fail("failed to verify intermediate cert signature");
  Details interDetails;
  if (auto st = proto::decode(bytesOf(inter.details()), interDetails); !st) {
    return pv::fail(pv::errorf("failed to unmarshal noise certificate details: %w", st.error()));
  }
  if (interDetails.issuerserial() != 0) {
    return pv::fail(pv::format("unexpected intermediate issuer serial %d (expected %d)", interDetails.issuerserial(), 0));
  }
  if (interDetails.key().size() != 32) {
    return pv::fail(pv::format("unexpected length of intermediate cert key %d (expected 32)", interDetails.key().size()));
  }
  // The leaf's signature failing is reported with the same text as the intermediate's.
  if (!verifyWith(bytesOf(interDetails.key()), leaf)) return pv::fail("failed to verify intermediate cert signature");
  if (auto st = checkCertValidity(interDetails.notbefore(), interDetails.notafter(), now); !st) {
    return pv::fail(pv::errorf("intermediate cert %w", st.error()));
  }
  Details leafDetails;
  if (auto st = proto::decode(bytesOf(leaf.details()), leafDetails); !st) {
    return pv::fail(pv::errorf("failed to unmarshal noise certificate details: %w", st.error()));
  }
  // The leaf has to name the intermediate that signed it: with an intermediate serial of 7, only
  // an issuer serial of 7 passes.
  if (leafDetails.issuerserial() != interDetails.serial()) {
    return pv::fail(pv::format("unexpected leaf issuer serial %d (expected %d)", leafDetails.issuerserial(),
                               interDetails.serial()));
  }
  // Without this comparison a genuine chain issued for some other key would be accepted along with
  // any static key.
  if (!constantTimeEqual(bytesOf(leafDetails.key()), staticDecrypted)) {
    return pv::fail("cert key doesn't match decrypted static");
  }
  if (auto st = checkCertValidity(leafDetails.notbefore(), leafDetails.notafter(), now); !st) {
    return pv::fail(pv::errorf("leaf cert cert %w", st.error()));
  }
  return {};
}

ClientHandshake::ClientHandshake(const KeyPair& ephemeral, const KeyPair& noiseKey,
                                 const std::array<uint8_t, 32>& rootKey)
    : ephemeral_(ephemeral), noiseKey_(noiseKey), rootKey_(rootKey), nh_(NewNoiseHandshake()) {}

pv::Result<pv::Bytes> ClientHandshake::hello(pv::ByteView header) {
  nh_->Start(NoiseStartPattern, header);
  // The ephemeral public key travels unencrypted, so it is only mixed into the handshake hash,
  // after the pattern and header.
  nh_->Authenticate(ephemeral_.Pub);
  HandshakeMessage msg;
  msg.mutable_clienthello()->set_ephemeral(std::string(ephemeral_.Pub.begin(), ephemeral_.Pub.end()));
  auto data = proto::encode(msg);
  if (!data) return pv::fail(pv::errorf("failed to marshal handshake message: %w", data.error()));
  return data;
}

pv::Result<pv::Bytes> ClientHandshake::respond(pv::ByteView serverHello, TimePoint now, const PayloadSource& payload) {
  HandshakeMessage resp;
  if (auto st = proto::decode(serverHello, resp); !st) {
    return pv::fail(pv::errorf("failed to unmarshal handshake response: %w", st.error()));
  }
  const auto& sh = resp.serverhello();
  // Only the ephemeral key is plaintext and can be measured now; the other two are ciphertexts,
  // and the static key's length is checked after decryption.
  if (sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload()) {
    return pv::fail("missing parts of handshake response");
  }
  const pv::ByteView serverEphemeral = bytesOf(sh.ephemeral());
  nh_->Authenticate(serverEphemeral);
  // This secret unlocks the server's static key, which in turn gives the secret that unlocks the
  // certificate, so the mixes and decryptions cannot be reordered.
  if (auto st = nh_->MixSharedSecretIntoKey(ephemeral_.Priv, serverEphemeral); !st) {
    return pv::fail(pv::errorf("failed to mix server ephemeral key in: %w", st.error()));
  }
  auto staticDecrypted = nh_->Decrypt(bytesOf(sh.static_()));
  if (!staticDecrypted) return pv::fail(pv::errorf("failed to decrypt server static ciphertext: %w", staticDecrypted.error()));
  if (staticDecrypted->size() != 32) {
    return pv::fail(pv::format("unexpected length of server static plaintext %d (expected 32)", staticDecrypted->size()));
  }
  if (auto st = nh_->MixSharedSecretIntoKey(ephemeral_.Priv, *staticDecrypted); !st) {
    return pv::fail(pv::errorf("failed to mix server static key in: %w", st.error()));
  }
  auto certDecrypted = nh_->Decrypt(bytesOf(sh.payload()));
  if (!certDecrypted) return pv::fail(pv::errorf("failed to decrypt noise certificate ciphertext: %w", certDecrypted.error()));
  if (auto st = verifyServerCert(*certDecrypted, *staticDecrypted, rootKey_, now); !st) {
    return pv::fail(pv::errorf("failed to verify server cert: %w", st.error()));
  }
  // Encrypted before the next mix, because the server needs this public key to derive the same
  // secret from its ephemeral key.
  pv::Bytes encryptedPubkey = nh_->Encrypt(noiseKey_.Pub);
  if (auto st = nh_->MixSharedSecretIntoKey(noiseKey_.Priv, serverEphemeral); !st) {
    return pv::fail(pv::errorf("failed to mix noise private key in: %w", st.error()));
  }
  // The source is called only now, after the server has been verified; an unset one becomes an
  // error instead of a call on an empty function.
  auto clientPayload = payload ? payload() : pv::Result<store::ClientPayload>(pv::fail("got nil client payload"));
  if (!clientPayload) return pv::fail(clientPayload.error());
  auto payloadBytes = proto::encode(*clientPayload);
  if (!payloadBytes) return pv::fail(pv::errorf("failed to marshal client finish payload: %w", payloadBytes.error()));
  pv::Bytes encryptedPayload = nh_->Encrypt(*payloadBytes);
  // The plaintext is not needed once encrypted, so its buffer is overwritten before the remaining
  // steps, which can still fail.
  pv::wipe(payloadBytes->data(), payloadBytes->size());

  HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(std::string(encryptedPubkey.begin(), encryptedPubkey.end()));
  finish.mutable_clientfinish()->set_payload(std::string(encryptedPayload.begin(), encryptedPayload.end()));
  auto data = proto::encode(finish);
  if (!data) return pv::fail(pv::errorf("failed to marshal handshake finish message: %w", data.error()));
  return data;
}

}  // namespace tandri
