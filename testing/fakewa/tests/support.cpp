/*
 * Plays the client's side of a chat connection on the real socket, Noise and node layers, and
 * checks certificate chains on its own. dial() sends the client hello, awaitHello() keeps the
 * server's reply, and finish() completes the handshake from it, so they must run in that order;
 * connect() does all three. After that a reader thread decrypts frames into a shared inbox, from
 * which next(), answerTo() and query() take nodes, while send() seals outgoing ones.
 */
#include "testing/fakewa/tests/support.hpp"

#include "common/format.hpp"
#include "tandri/binary/codec.hpp"
#include "tandri/proto/waCert/WACert.pb.h"
#include "tandri/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "tandri/types/jid.hpp"

#include <algorithm>

namespace fakewatest {

using namespace tandri;
using HandshakeMessage = WAWebProtobufsWa6::HandshakeMessage;

namespace {

// Works in whole seconds with both bounds included: with notafter 1000, second 1000 passes and
// 1001 is expired. The text stops before the time itself, so tests compare it as a prefix.
std::string validity(const WACert::CertChain::NoiseCertificate::Details& d, TimePoint now) {
  auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  if (secs < d.notbefore()) return "certificate not valid yet (current time ";
  if (secs > d.notafter()) return "certificate expired (current time ";
  return {};
}

// Shorter input is filled up with zeros and longer input is cut; the caller has checked for 32
// bytes beforehand.
Key32 key32(const std::string& s) {
  Key32 k{};
  std::copy_n(s.begin(), std::min(s.size(), k.size()), k.begin());
  return k;
}

std::string bytes(pv::ByteView b) { return std::string(pv::text(b)); }

}  // namespace

// Returns "" for a good chain, otherwise the first failed check's text with a common prefix. The
// order of the checks is part of the contract, since the tests expect each variant to fail at its
// own step.
std::string checkChain(pv::ByteView chainBytes, pv::ByteView serverStatic, const Key32& root, TimePoint now) {
  auto check = [&]() -> std::string {
    WACert::CertChain chain;
    if (!chain.ParseFromArray(chainBytes.data(), static_cast<int>(chainBytes.size()))) {
      return "failed to unmarshal noise certificate: parse error";
    }
    const auto& inter = chain.intermediate();
    const auto& leaf = chain.leaf();
    if (!inter.has_details() || !inter.has_signature() || !leaf.has_details() || !leaf.has_signature()) {
      return "missing parts of noise certificate";
    }
    if (inter.signature().size() != 64) {
      return pv::format("unexpected length of intermediate cert signature %d (expected 64)", inter.signature().size());
    }
    if (leaf.signature().size() != 64) {
      return pv::format("unexpected length of leaf cert signature %d (expected 64)", leaf.signature().size());
    }
    if (!verifySignature(root, pv::view(inter.details()), pv::view(inter.signature()))) {
      return "failed to verify intermediate cert signature";
    }
    WACert::CertChain::NoiseCertificate::Details id, ld;
    if (!id.ParseFromString(inter.details())) return "failed to unmarshal noise certificate details: parse error";
    if (id.issuerserial() != 0) return pv::format("unexpected intermediate issuer serial %d (expected 0)", id.issuerserial());
    if (id.key().size() != 32) return pv::format("unexpected length of intermediate cert key %d (expected 32)", id.key().size());
    // The leaf is checked with the key inside the intermediate, which has itself just been
    // verified under the root.
    if (!verifySignature(key32(id.key()), pv::view(leaf.details()), pv::view(leaf.signature()))) {
      return "failed to verify intermediate cert signature";
    }
    // Comes before the leaf's details are parsed, so when both certificates have expired, the
    // intermediate is the one reported.
    if (auto v = validity(id, now); !v.empty()) return "intermediate cert " + v;
    if (!ld.ParseFromString(leaf.details())) return "failed to unmarshal noise certificate details: parse error";
    if (ld.issuerserial() != id.serial()) {
      return pv::format("unexpected leaf issuer serial %d (expected %d)", ld.issuerserial(), id.serial());
    }
    // Ties the chain to this handshake: a valid chain issued for another server's static key stops
    // here.
    if (ld.key() != bytes(serverStatic)) return "cert key doesn't match decrypted static";
    if (auto v = validity(ld, now); !v.empty()) return "leaf cert cert " + v;
    return {};
  };
  std::string err = check();
  return err.empty() ? err : "failed to verify server cert: " + err;
}

pv::Bytes clientPayload(uint64_t username, uint32_t device, bool registration) {
  WAWebProtobufsWa6::ClientPayload p;
  if (registration) {
    auto* d = p.mutable_devicepairingdata();
    // The length is given because the bytes start with zero; without it the string would end up
    // empty.
    d->set_eregid(std::string("\x00\x00\x00\x01", 4));
    d->set_ekeytype(std::string("\x05", 1));
    p.set_passive(false);
    p.set_pull(false);
  } else {
    p.set_username(username);
    p.set_device(device);
    p.set_passive(true);
    p.set_pull(true);
  }
  return pv::toBytes(p.SerializeAsString());
}

// Destroying a std::thread that is still joinable ends the program, so the reader has to be joined
// first.
ScriptedClient::~ScriptedClient() { close(); }

// State the socket's callbacks hold, so that none of them can outlive what it touches.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Node> nodes;
  bool ended = false;
};

Endpoint endpointOf(const testing::FakeWA& server) { return {server.url(), server.caPEM(), server.rootPublicKey()}; }

pv::Result<std::unique_ptr<ScriptedClient>> ScriptedClient::dial(const Endpoint& server, pv::Bytes header) {
  std::unique_ptr<ScriptedClient> c(new ScriptedClient());
  c->fs_ = NewFrameSocket(nullptr, HTTPClient{false, server.caPEM});
  c->fs_->URL = server.url;
  c->fs_->Header = header.empty() ? pv::Bytes(WAConnHeader.begin(), WAConnHeader.end()) : header;
  if (auto st = c->fs_->Connect(Context::background()); !st) return pv::fail(st.error());
  c->hs_ = std::make_unique<NoiseHandshake>();
  // The handshake starts from the header actually sent, including a custom one, as both sides must
  // hash the same bytes.
  c->hs_->Start(NoiseStartPattern, c->fs_->Header);
  c->hs_->Authenticate(c->eph_.Pub);
  HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(bytes(c->eph_.Pub));
  if (auto st = c->fs_->SendFrame(pv::view(hello.SerializeAsString())); !st) return pv::fail(st.error());
  return c;
}

// Fails only if no frame arrives. A frame that doesn't decode is still a result, with `decoded`
// left false, so that tests can look at faulty hellos.
pv::Result<ServerHelloParts> ScriptedClient::awaitHello(std::chrono::milliseconds timeout) {
  // Derived from the socket's context, so a closed socket ends the wait before the time-out does.
  auto [ctx, cancel] = fs_->Context().withTimeout(timeout);
  auto frame = fs_->Frames().recv(ctx);
  cancel();
  if (!frame) return pv::fail(pv::errorf("no server hello: %w", frame.error()));
  ServerHelloParts parts;
  parts.raw = frame->copy();
  HandshakeMessage msg;
  if (msg.ParseFromArray(parts.raw.data(), static_cast<int>(parts.raw.size())) && msg.has_serverhello()) {
    parts.decoded = true;
    parts.ephemeralSize = msg.serverhello().ephemeral().size();
    parts.hasStatic = msg.serverhello().has_static_();
    parts.hasPayload = msg.serverhello().has_payload();
  }
  hello_ = parts.raw;
  return parts;
}

pv::Status ScriptedClient::finish(const Key32& root, pv::Bytes payload) {
  HandshakeMessage msg;
  if (!msg.ParseFromArray(hello_.data(), static_cast<int>(hello_.size()))) return pv::fail("failed to unmarshal handshake response");
  // If the message holds no server hello, protobuf returns an empty default here, and the
  // ephemeral length of 0 fails the next check.
  const auto& sh = msg.serverhello();
  if (sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload()) return pv::fail("missing parts of handshake response");
  pv::ByteView serverEph = pv::view(sh.ephemeral());
  hs_->Authenticate(serverEph);
  // Each mix changes the key for what follows: the first opens the server's static key, the
  // second, made with that key, opens the certificate chain. Another order would make decryption
  // fail.
  if (auto st = hs_->MixSharedSecretIntoKey(eph_.Priv, serverEph); !st) return st;
  auto serverStatic = hs_->Decrypt(pv::view(sh.static_()));
  if (!serverStatic) return pv::fail(pv::errorf("failed to decrypt server static ciphertext: %w", serverStatic.error()));
  if (serverStatic->size() != 32) {
    return pv::fail(pv::format("unexpected length of server static plaintext %d (expected 32)", serverStatic->size()));
  }
  if (auto st = hs_->MixSharedSecretIntoKey(eph_.Priv, *serverStatic); !st) return st;
  auto chain = hs_->Decrypt(pv::view(sh.payload()));
  if (!chain) return pv::fail(pv::errorf("failed to decrypt noise certificate ciphertext: %w", chain.error()));
  if (auto err = checkChain(*chain, *serverStatic, root, Clock::real().now()); !err.empty()) return pv::fail(err);

  HandshakeMessage fin;
  // The static key is encrypted before the client's own key is mixed in, and the payload after it.
  // The server has to learn that static key before it can derive the payload's key.
  fin.mutable_clientfinish()->set_static_(bytes(hs_->Encrypt(noiseKey_.Pub)));
  if (auto st = hs_->MixSharedSecretIntoKey(noiseKey_.Priv, serverEph); !st) return st;
  fin.mutable_clientfinish()->set_payload(bytes(hs_->Encrypt(payload)));
  if (auto st = fs_->SendFrame(pv::view(fin.SerializeAsString())); !st) return st;

  auto keys = hs_->Split();
  if (!keys) return pv::fail(keys.error());
  send_.emplace(std::move(keys->write));
  // One reader thread opens the frames and then marks the end, in that order, so a node that
  // arrived before the close is always in the inbox before `ended` is.
  auto inbox = std::make_shared<Inbox>();
  inbox_ = inbox;
  // The receiving cipher moves into the thread and is used nowhere else, so it needs no lock.
  reader_ = std::thread([inbox, fs = fs_, recv = NoiseCipherState(std::move(keys->read))]() mutable {
    for (;;) {
      auto frame = fs->Frames().recv(fs->Context());
      if (!frame) break;
      pv::Bytes plain, storage;
      // A frame that can't be opened, unpacked or decoded is skipped, so a test sees it as a
      // missing node.
      if (!recv.open(frame->view(), plain)) continue;
      auto body = unpack(plain, storage);
      if (!body) continue;
      auto node = unmarshal(*body);
      if (!node) continue;
      std::lock_guard l(inbox->m);
      inbox->nodes.push_back(std::move(*node));
      inbox->cv.notify_all();
    }
    std::lock_guard l(inbox->m);
    inbox->ended = true;
    inbox->cv.notify_all();
  });
  return {};
}

pv::Result<std::unique_ptr<ScriptedClient>> ScriptedClient::connect(const Endpoint& server, pv::Bytes payload) {
  auto c = dial(server);
  if (!c) return c;
  if (auto h = (*c)->awaitHello(); !h) return pv::fail(h.error());
  if (auto st = (*c)->finish(server.root, std::move(payload)); !st) return pv::fail(st.error());
  return c;
}

pv::Status ScriptedClient::send(const Node& n) {
  auto frame = marshal(n);
  if (!frame) return pv::fail(frame.error());
  // Starts as a failure whose text also serves when send() is called before finish().
  pv::Result<Chan<pv::Status>> queued = pv::fail("handshake not finished");
  {
    // Sealing and queueing share one lock so that frames go out in the order of their nonces. The
    // wait for the write comes after the lock is released, so other senders aren't held up.
    std::lock_guard l(sendMu_);
    if (!send_) return pv::fail(queued.error());
    pv::Bytes sealed;
    if (auto st = send_->seal(*frame, sealed); !st) return st;
    queued = fs_->QueueFrame(sealed);
  }
  if (!queued) return pv::fail(queued.error());
  auto written = queued->recv(Context::background());
  if (!written) return pv::fail(written.error());
  return *written;
}

// Bypasses the cipher, so the bytes reach the server unsealed.
pv::Status ScriptedClient::sendRawFrame(pv::ByteView frame) { return fs_->SendFrame(frame); }

pv::Result<Node> ScriptedClient::next(std::chrono::milliseconds timeout) {
  if (!inbox_) return pv::fail("handshake not finished");
  std::unique_lock l(inbox_->m);
  // Nodes still waiting are handed out even after the connection has ended; the end is reported
  // once the inbox is empty.
  if (!inbox_->cv.wait_for(l, timeout, [&] { return !inbox_->nodes.empty() || inbox_->ended; })) {
    return pv::fail("no node within the time-out");
  }
  if (inbox_->nodes.empty()) return pv::fail("connection ended");
  Node n = std::move(inbox_->nodes.front());
  inbox_->nodes.pop_front();
  return n;
}

// The time-out covers the whole search, not each node. Nodes with another id are dropped on the
// way, and a later next() won't see them. Once time is up, a wait of zero still goes through what
// has already arrived.
pv::Result<Node> ScriptedClient::answerTo(const std::string& id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto n = next(std::max(left, std::chrono::milliseconds(0)));
    if (!n) return n;
    const AttrValue* v = n->Attrs ? n->Attrs->find("id") : nullptr;
    if (v && *v == AttrValue(id)) return n;
  }
}

pv::Result<Node> ScriptedClient::query(const std::string& xmlns, const std::string& type, NodeContent content) {
  // Ids count up as fake.1, fake.2 and so on, so answers to different queries on one client can't
  // be confused.
  std::string id = pv::format("fake.%d", ++nextID_);
  Node iq{"iq", AttrMap{{"id", id}, {"xmlns", xmlns}, {"type", type}, {"to", ServerJID}}, std::move(content)};
  if (auto st = send(iq); !st) return pv::fail(st.error());
  return answerTo(id);
}

bool ScriptedClient::waitEnded(std::chrono::milliseconds timeout) {
  // After finish() the end is the reader's mark, set once the last node is stored. Before that
  // there is no inbox, and the socket's own context tells.
  if (inbox_) {
    std::unique_lock l(inbox_->m);
    return inbox_->cv.wait_for(l, timeout, [&] { return inbox_->ended; });
  }
  return fs_->Context().waitFor(timeout);
}

void ScriptedClient::close() {
  // Closing the socket first makes the reader's recv fail and its loop end; joining first would
  // wait for a close that hasn't been asked for. When the destructor calls this again, the thread
  // is no longer joinable and the join is skipped.
  if (fs_) fs_->Close(1000);
  if (reader_.joinable()) reader_.join();
}

}  // namespace fakewatest
