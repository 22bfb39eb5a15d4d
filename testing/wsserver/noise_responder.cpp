/*
 * Runs the answering half of a Noise XX handshake over a single handshake state. respond takes the
 * client's ephemeral key and builds the server hello, finish opens the client's reply, and
 * transport splits the result into two directional ciphers. They must run in that order, since
 * each step feeds the hash and key that the next one uses. Both ends have to mix the same values
 * in the same sequence, or decryption fails.
 */
#include "testing/wsserver/noise_responder.hpp"

#include "common/format.hpp"
#include "tandri/socket/errors.hpp"
#include "tandri/util/keys.hpp"
#include "testing/wsserver/ws_server.hpp"

#include <cstring>

namespace tandri::testing {

namespace {
pv::Bytes cat(std::initializer_list<pv::ByteView> parts) {
  pv::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace

namespace {
Key32 key32(pv::ByteView b) {
  Key32 k{};
  if (b.size() == k.size()) std::memcpy(k.data(), b.data(), k.size());
  return k;
}
}  // namespace

pv::Bytes ResponderTransport::seal(pv::ByteView plain) {
  pv::Bytes out;
  if (!send.seal(plain, out)) std::abort();
  return out;
}

pv::Result<pv::Bytes> ResponderTransport::open(pv::ByteView sealed) {
  pv::Bytes out;
  if (auto st = recv.open(sealed, out); !st) return pv::fail(st.error());
  return out;
}

pv::Bytes ServerHello::encode() const { return cat({ephemeral, encryptedStatic, encryptedPayload}); }
pv::Bytes ClientFinish::encode() const { return cat({encryptedStatic, encryptedPayload}); }

pv::Result<ClientFinish> ClientFinish::decode(pv::ByteView b) {
  // The 48 bytes are a 32-byte key plus its 16-byte tag, and the payload needs at least a tag of
  // its own. With 16-byte tags the shortest accepted message is 64 bytes, carrying an empty
  // payload.
  if (b.size() < 48 + gcmutil::TagSize) return pv::fail(pv::format("client finish too short: %d bytes", b.size()));
  return ClientFinish{pv::Bytes(b.begin(), b.begin() + 48), pv::Bytes(b.begin() + 48, b.end())};
}

NoiseResponder::NoiseResponder(pv::ByteView staticPriv, pv::ByteView ephemeralPriv, pv::ByteView prologue)
    : staticPriv_(staticPriv), ephemeralPriv_(ephemeralPriv.empty() ? pv::ByteView(newPrivateKey()) : ephemeralPriv) {
  staticPub_ = NewKeyPairFromPrivateKey(key32(staticPriv_.view())).Pub;
  hs_.Start(NoiseStartPattern, prologue.empty() ? pv::ByteView(WAConnHeader) : prologue);
}

pv::Result<ServerHello> NoiseResponder::respond(pv::ByteView clientEphemeral, pv::ByteView certPayload,
                                                pv::ByteView staticPlain) {
  if (clientEphemeral.size() != 32) return pv::fail("client hello: ephemeral key must be 32 bytes");
  hs_.Authenticate(clientEphemeral);
  ServerHello hello;
  auto ePub = NewKeyPairFromPrivateKey(key32(ephemeralPriv_.view())).Pub;
  hello.ephemeral.assign(ePub.begin(), ePub.end());
  hs_.Authenticate(hello.ephemeral);
  if (auto st = hs_.MixSharedSecretIntoKey(ephemeralPriv_.view(), clientEphemeral); !st) return pv::fail(st.error());
  // Encrypted under the ephemeral-ephemeral secret. The server's static key is mixed in only
  // afterwards, because the client must first decrypt this field to compute that secret.
  hello.encryptedStatic = hs_.Encrypt(staticPlain.empty() ? pv::ByteView(staticPub_) : staticPlain);
  if (auto st = hs_.MixSharedSecretIntoKey(staticPriv_.view(), clientEphemeral); !st) return pv::fail(st.error());
  hello.encryptedPayload = hs_.Encrypt(certPayload);
  return hello;
}

pv::Result<NoiseResponder::Finished> NoiseResponder::finish(const ClientFinish& msg) {
  auto clientStatic = hs_.Decrypt(msg.encryptedStatic);
  if (!clientStatic) return pv::fail(pv::errorf("failed to decrypt client static key: %w", clientStatic.error()));
  if (clientStatic->size() != 32) return pv::fail("client static key must be 32 bytes");
  // Pairs the server's ephemeral key with the client's static one, so the payload below decrypts
  // only if the client holds the matching private key.
  if (auto st = hs_.MixSharedSecretIntoKey(ephemeralPriv_.view(), *clientStatic); !st) return pv::fail(st.error());
  auto payload = hs_.Decrypt(msg.encryptedPayload);
  if (!payload) return pv::fail(pv::errorf("failed to decrypt client payload: %w", payload.error()));
  return Finished{std::move(*clientStatic), std::move(*payload)};
}

pv::Result<ResponderTransport> NoiseResponder::transport() const {
  auto keys = hs_.Split();
  if (!keys) return pv::fail(keys.error());
  // Split names its keys from the initiator's side, so they cross over here: what the initiator
  // reads with is what the server sends with.
  return ResponderTransport{NoiseCipherState(std::move(keys->read)), NoiseCipherState(std::move(keys->write))};
}

}  // namespace tandri::testing
