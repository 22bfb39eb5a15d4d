/*
 * Plays an account's phone on a fake server, giving companions their app-state keys and history. A
 * stanza handler picks out pre-key uploads and peer messages from the account's devices, queues a
 * job for them and leaves the server's built-in reply in place. One worker thread runs the jobs in
 * order; once construction is over, it alone uses the FakePeer to open sessions, decrypt and send.
 * Results are recorded under one mutex, where the public methods read them or wait for them. For
 * the initial history to follow a key share, linked() must be called before that share is done.
 */
#include "testing/fakephone/phone_peer.hpp"

#include "common/format.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/stanzas.hpp"
#include "testing/mediahost/media_host.hpp"
#include "testing/peermedia/peer_media.hpp"

#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace tandri::testing {

namespace {

// A missing list, a missing key and a value of another type all give an empty string, so callers
// need no null test.
std::string textAttr(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return j->toString();
  return {};
}

bool hasChild(const Node& n, std::string_view tag) {
  for (const Node& c : n.GetChildren())
    if (c.Tag == tag) return true;
  return false;
}

// A zlib stream (RFC 1950) of `plain`, as the phone compresses history.
pv::Result<pv::Bytes> deflate(const std::string& plain) {
  // compressBound gives the worst case, so compress2 has room even for input that does not shrink.
  // size goes in as the capacity and comes back as the length used.
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  pv::Bytes out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()), 6) != Z_OK) {
    return pv::fail("history does not compress");
  }
  out.resize(size);
  return out;
}

void addMessage(WAWebProtobufsHistorySync::Conversation& conv, const std::string& chat, const HistoryMessage& m,
                const std::string& pushName) {
  auto* w = conv.add_messages()->mutable_message();
  auto* key = w->mutable_key();
  key->set_remotejid(chat);
  key->set_fromme(m.fromMe);
  key->set_id(m.id);
  w->mutable_message()->set_conversation(m.text);
  w->set_messagetimestamp(static_cast<uint64_t>(m.timestamp));
  if (m.fromMe) {
    w->set_status(4);  // READ
  } else if (!pushName.empty()) {
    w->set_pushname(pushName);
  }
}

// A finished chunk (progress 100, the first) of `type` with one conversation, `chat`.
WAWebProtobufsHistorySync::HistorySync oneChatChunk(WAWebProtobufsHistorySync::HistorySync::HistorySyncType type,
                                                    const std::string& chat) {
  WAWebProtobufsHistorySync::HistorySync hs;
  hs.set_synctype(type);
  hs.set_chunkorder(0);
  hs.set_progress(100);
  hs.add_conversations()->set_id(chat);
  return hs;
}

}  // namespace

AppStateKeyShare loopbackAppStateKey() {
  AppStateKeyShare k;
  k.keyID = {0, 0, 0, 0x10, 0x01};
  k.keyData = pv::toBytes(std::string_view("loopback account app-state key!!"));
  k.timestamp = 1700000000000;
  return k;
}

// Shared by the phone and the server's handler, so it lives as long as the later of the two. Of
// the options only onDemand changes after construction; the others are read without the lock.
struct PhonePeer::State {
  FakeWA* server = nullptr;
  PhonePeerOptions opts;
  std::unique_ptr<FakePeer> peer;  // device 0 of the account; the worker's alone

  // Guards jobs through counter, and opts.onDemand. It is not recursive: post, problem and nextID
  // lock it themselves, so none of them may be called with it held.
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  // shared holds devices whose key share was queued, whether or not it succeeded; justLinked holds
  // devices still owed the initial history.
  std::set<std::string> shared, justLinked;  // device texts
  std::vector<JID> sharedWith;
  std::vector<HistoryRequest> requests;
  std::vector<std::string> problems;
  size_t historySent = 0;
  int counter = 0;
  std::thread worker;

  void post(std::function<void()> job) {
    {
      std::lock_guard l(m);
      if (stopping) return;
      jobs.push_back(std::move(job));
    }
    cv.notify_all();
  }
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return stopping || !jobs.empty(); });
        // Tested before the queue is looked at, so jobs still waiting at shutdown are dropped,
        // while one already running finishes.
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
  void say(const std::string& line) {
    if (opts.report) opts.report("phone: " + line);
  }
  void problem(const std::string& why) {
    // The report function runs before the lock is taken, so it may call problems() without a
    // deadlock.
    say(why);
    std::lock_guard l(m);
    problems.push_back(why);
    cv.notify_all();
  }
  std::string nextID() {
    // Message ids and hosted file names share this counter, so a hosted notice uses two: PHONE0001
    // for the file, say, then PHONE0002 for the message.
    std::lock_guard l(m);
    return pv::format("PHONE%04d", ++counter);
  }

  // The companion device of connection `conn`, when it is one of the account's.
  std::optional<JID> companionOf(int conn) const {
    for (const auto& c : server->connections()) {
      if (c.index != conn || !c.handshake || c.handshake->registration) continue;
      // The handshake's number is compared as decimal text, so opts.user must be bare digits,
      // without a plus sign or leading zeros.
      if (std::to_string(c.handshake->username) != opts.user) return std::nullopt;
      return NewADJID(opts.user, 0, static_cast<uint8_t>(c.handshake->device));
    }
    return std::nullopt;
  }

  IqReply onStanza(int conn, const Node& st) {
    const bool upload = st.Tag == "iq" && textAttr(st, "xmlns") == "encrypt" && textAttr(st, "type") == "set" &&
                        hasChild(st, "registration");
    const bool peerMessage = st.Tag == "message" && textAttr(st, "category") == "peer";
    if (!upload && !peerMessage) return IqReply::builtin();
    auto dev = companionOf(conn);
    if (!dev) return IqReply::builtin();
    if (peerMessage) {
      post([this, st, dev = *dev] { answerPeerMessage(st, dev); });
      return IqReply::builtin();
    }
    {
      std::lock_guard l(m);
      // insert reports false for a device already marked, so further uploads queue nothing until
      // linked() removes the mark. Marking here, not after sending, keeps two quick uploads from
      // queuing two shares.
      if (!shared.insert(dev->toString()).second) return IqReply::builtin();
    }
    post([this, conn, dev = *dev] { shareKeys(conn, dev); });
    return IqReply::builtin();
  }

  pv::Status sendMessage(const JID& device, const WAWebProtobufsE2E::Message& msg) {
    auto encoded = proto::encode(msg);
    if (!encoded) return pv::fail(encoded.error());
    PeerLink link(*server, *peer, device);
    auto sent = link.sendPlaintext(nextID(), *encoded);
    if (!sent) return pv::fail(sent.error());
    return {};
  }

  // Each step needs the one before: a recorded upload, a session, then the key message. A failure
  // is recorded as a problem and ends the job, leaving any justLinked mark in place.
  void shareKeys(int conn, const JID& device) {
    // The upload is recorded after the handlers have seen it.
    bool uploaded = server->waitUntil([&] {
      // Matching the connection keeps an upload from an earlier login of the same device from
      // ending the wait.
      for (const auto& u : server->preKeyUploads())
        if (u.connection == conn && u.problem.empty()) return true;
      return false;
    });
    if (!uploaded) return problem("no sound pre-key upload from " + device.toString());
    if (auto st = peer->startSession(*server, device); !st) return problem("no session with " + device.toString() + ": " + st.error().message());
    WAWebProtobufsE2E::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
    for (const auto& k : opts.keys) {
      auto* key = pm->mutable_appstatesynckeyshare()->add_keys();
      key->mutable_keyid()->set_keyid(std::string(pv::text(k.keyID)));
      auto* data = key->mutable_keydata();
      data->set_keydata(std::string(pv::text(k.keyData)));
      data->mutable_fingerprint()->set_rawid(1);
      data->mutable_fingerprint()->set_currentindex(0);
      data->mutable_fingerprint()->add_deviceindexes(0);
      data->set_timestamp(k.timestamp);
    }
    if (auto st = sendMessage(device, msg); !st) return problem("key share to " + device.toString() + ": " + st.error().message());
    bool initial;
    {
      std::lock_guard l(m);
      sharedWith.push_back(device);
      // erase returns the number removed, so this tests and uses up the mark in one go. Waiters on
      // sharedWith are woken here, before the initial history is sent; a test that needs the
      // history must use waitHistorySent.
      initial = justLinked.erase(device.toString()) > 0;
      cv.notify_all();
    }
    say("shared " + std::to_string(opts.keys.size()) + " app-state key(s) with " + device.toString());
    if (initial) sendInitialHistory(device);
  }

  void sendInitialHistory(const JID& device) {
    auto hs = oneChatChunk(WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP, opts.initialChat);
    auto* conv = hs.mutable_conversations(0);
    // Keeps the largest timestamp, so the order of the list does not matter: 1700000000 and
    // 1700000060 give 1700000060, and an empty list gives 0.
    int64_t last = 0;
    for (const auto& h : opts.initialHistory) {
      addMessage(*conv, opts.initialChat, h, opts.initialPushName);
      last = std::max(last, h.timestamp);
    }
    conv->set_conversationtimestamp(static_cast<uint64_t>(last));
    auto* name = hs.add_pushnames();
    name->set_id(opts.initialChat);
    name->set_pushname(opts.initialPushName);
    if (auto st = sendHistory(device, hs, HistoryDelivery::Inline); !st) return problem("initial history: " + st.error().message());
    say("sent the initial history (" + std::to_string(opts.initialHistory.size()) + " messages) to " + device.toString());
  }

  // One stanza can hold several parts. A part that does not decode ends the job and drops those
  // after it; a part of another kind is passed over silently.
  void answerPeerMessage(const Node& stanza, const JID& device) {
    auto parts = peer->decryptStanza(stanza, device);
    if (!parts) return problem("peer message from " + device.toString() + " does not decrypt: " + parts.error().message());
    for (const auto& p : *parts) {
      WAWebProtobufsE2E::Message msg;
      if (!proto::decode(p.plaintext, msg)) return problem("peer message does not decode");
      const auto& pm = msg.protocolmessage();
      if (pm.type() != WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE ||
          pm.peerdataoperationrequestmessage().peerdataoperationrequesttype() != 3 ||
          !pm.peerdataoperationrequestmessage().has_historysyncondemandrequest()) {
        continue;
      }
      const auto& q = pm.peerdataoperationrequestmessage().historysyncondemandrequest();
      HistoryRequest r{device, q.chatjid(), q.oldestmsgid(), q.oldestmsgfromme(), q.ondemandmsgcount(), q.oldestmsgtimestampms()};
      HistoryDelivery how;
      {
        std::lock_guard l(m);
        requests.push_back(r);
        // Copied under the lock because setOnDemand may change it from another thread while the
        // answer is being made.
        how = opts.onDemand;
        cv.notify_all();
      }
      answerHistoryRequest(device, r, how);
    }
  }

  void answerHistoryRequest(const JID& device, const HistoryRequest& r, HistoryDelivery how) {
    auto hs = oneChatChunk(WAWebProtobufsHistorySync::HistorySync::ON_DEMAND, r.chat);
    auto* conv = hs.mutable_conversations(0);
    // A count of 0 becomes 1 and 200 becomes 50, so an answer has at least one message.
    const int count = std::clamp(r.count, 1, 50);
    // The request's "oldestMsgTimestampMS" carries Unix seconds.
    const int64_t before = r.oldestTimestampMS > 0 ? r.oldestTimestampMS : 1700000000;
    // Messages lie a minute apart. With count 3 and before 1700000000 they are OLDER0003 at
    // 1699999820, OLDER0002 at 1699999880 and OLDER0001 at 1699999940, which is also the
    // conversation's timestamp. Even numbers are marked as the account's own.
    for (int i = count; i >= 1; --i) {  // oldest first
      addMessage(*conv, r.chat, {pv::format("OLDER%04d", i), i % 2 == 0, pv::format("older message %d", i), before - 60 * i}, "");
    }
    conv->set_conversationtimestamp(static_cast<uint64_t>(before - 60));
    if (auto st = sendHistory(device, hs, how); !st) return problem("history answer: " + st.error().message());
    say(pv::format("answered the history request for %s (%d messages before %s) %s", r.chat, count, r.oldestID,
                   how == HistoryDelivery::Inline ? "inline" : "on the media host"));
  }

  pv::Status sendHistory(const JID& device, const WAWebProtobufsHistorySync::HistorySync& hs, HistoryDelivery how) {
    auto packed = deflate(hs.SerializeAsString());
    if (!packed) return pv::fail(packed.error());
    WAWebProtobufsE2E::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    auto* n = pm->mutable_historysyncnotification();
    n->set_synctype(hs.synctype());
    n->set_chunkorder(hs.chunkorder());
    n->set_progress(hs.progress());
    if (how == HistoryDelivery::Inline) {
      n->set_initialhistbootstrapinlinepayload(std::string(pv::text(*packed)));
    } else {
      if (!opts.media) return pv::fail("no media host for hosted history");
      auto sealed = sealMedia(*packed, "WhatsApp History Keys");
      std::string path = "/v/t62.history/" + nextID() + ".enc";
      // Stored before the notice goes out, so the companion cannot ask for a file that is not
      // there yet.
      opts.media->put(path, sealed.file);
      n->set_directpath(path + "?ccb=11-4");  // a direct path carries its own query; the download appends &hash=
      n->set_mediakey(std::string(pv::text(sealed.mediaKey)));
      n->set_filesha256(std::string(pv::text(sealed.fileSHA256)));
      n->set_fileencsha256(std::string(pv::text(sealed.fileEncSHA256)));
      // The length of the compressed data before sealing, not of the stored file.
      n->set_filelength(packed->size());
    }
    if (auto st = sendMessage(device, msg); !st) return st;
    // Only a notice that was sent is counted. The lock is taken this late because sendMessage
    // locks m through nextID.
    std::lock_guard l(m);
    ++historySent;
    cv.notify_all();
    return {};
  }

  template <class P>
  bool waitFor(std::chrono::milliseconds timeout, P pred) {
    // pred runs with m held, so it reads the fields directly and must not lock m. After a timeout
    // the result is pred's value at that moment.
    std::unique_lock l(m);
    return cv.wait_for(l, timeout, pred);
  }
};

// The peer is built and its bundle published before the worker starts, and the handler is added
// last, so the first stanza finds everything ready. The server must outlive the phone, as State
// keeps a plain pointer to it.
PhonePeer::PhonePeer(FakeWA& server, PhonePeerOptions opts) : s_(std::make_shared<State>()) {
  s_->server = &server;
  s_->opts = std::move(opts);
  JID device0 = NewJID(s_->opts.user, DefaultUserServer);
  s_->peer = s_->opts.identity ? std::make_unique<FakePeer>(device0, *s_->opts.identity) : std::make_unique<FakePeer>(device0);
  s_->peer->publishBundle(server);
  s_->worker = std::thread([s = s_.get()] { s->run(); });
  // The handler may outlive this object (the server keeps it): it only posts, and posts are
  // refused once the worker has stopped.
  server.addStanzaHandler([s = s_](int conn, const Node& st) { return s->onStanza(conn, st); });
}

PhonePeer::~PhonePeer() {
  {
    // Set under the lock so the worker cannot test the flag, miss the change and sleep through the
    // notify.
    std::lock_guard l(s_->m);
    s_->stopping = true;
  }
  s_->cv.notify_all();
  s_->worker.join();
}

void PhonePeer::linked(const JID& device) {
  std::lock_guard l(s_->m);
  s_->justLinked.insert(device.toString());
  // Nothing is sent from here: the new share waits for the device's next pre-key upload.
  s_->shared.erase(device.toString());  // a device linked again gets the keys again
}

void PhonePeer::setOnDemand(HistoryDelivery d) {
  std::lock_guard l(s_->m);
  s_->opts.onDemand = d;
}

bool PhonePeer::waitKeysShared(size_t n, std::chrono::milliseconds timeout) {
  return s_->waitFor(timeout, [&] { return s_->sharedWith.size() >= n; });
}

std::vector<JID> PhonePeer::keysSharedWith() const {
  std::lock_guard l(s_->m);
  return s_->sharedWith;
}

bool PhonePeer::waitHistorySent(size_t n, std::chrono::milliseconds timeout) {
  return s_->waitFor(timeout, [&] { return s_->historySent >= n; });
}

std::vector<HistoryRequest> PhonePeer::historyRequests() const {
  std::lock_guard l(s_->m);
  return s_->requests;
}

std::vector<std::string> PhonePeer::problems() const {
  std::lock_guard l(s_->m);
  return s_->problems;
}

}  // namespace tandri::testing
