// Client construction, the node-handler table and event dispatch.
#include "tandri/client.hpp"

#include "tandri/recv_batch.hpp"
#include "tandri/send.hpp"
#include "tandri/tctoken.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waServerSync/WAWebProtobufsServerSync.pb.h"

#include "common/format.hpp"
#include "tandri/util/keys.hpp"
#include "tandri/util/panic_text.hpp"

#include <array>
#include <exception>

namespace tandri {

namespace {
// Shared by every client of the process: handler ids are never handed out twice.
std::atomic<uint32_t> nextHandlerID{0};

// Byte contents replaced by their length, recursively.
Node redacted(const Node& n) {
  Node out{n.Tag, n.Attrs, std::monostate{}};
  if (const auto* kids = std::get_if<NodeList>(&n.Content)) {
    NodeList list;
    list.reserve(kids->size());
    for (const Node& k : *kids) list.push_back(redacted(k));
    out.Content = std::move(list);
  } else if (const auto* blob = std::get_if<Blob>(&n.Content)) {
    out.Content = pv::format("[%d bytes]", blob->size());
  } else {
    out.Content = n.Content;
  }
  return out;
}
}  // namespace

// Never destroyed: a connection dropped while the process exits ends its waiters with it after
// static destruction has begun.
const NodeRef& xmlStreamEndNode() {
  static const NodeRef* n = new NodeRef(std::make_shared<const Node>(Node{"xmlstreamend", std::nullopt, std::monostate{}}));
  return *n;
}

std::string Client::logText(const Node& node) { return redacted(node).toString(); }

std::shared_ptr<Client> Client::NewClient(std::shared_ptr<store::Device> deviceStore, LoggerPtr log,
                                          ClientSettings settings, Clock& clock) {
  auto c = std::shared_ptr<Client>(new Client(std::move(deviceStore), std::move(log), std::move(settings), clock));
  c->joinAtExit();
  return c;
}

Client::Client(std::shared_ptr<store::Device> deviceStore, LoggerPtr log, ClientSettings settings, Clock& clock)
    : Store(std::move(deviceStore)),
      Log(log ? std::move(log) : noopLogger()),
      settings_(std::move(settings)),
      clock_(clock),
      endpoint_(ChatEndpoint::current()) {
  std::array<uint8_t, 2> id{};
  randomBytes(id);
  uniqueID_ = pv::format("%d.%d-", id[0], id[1]);
  recvLog_ = Log->Sub("Recv");
  sendLog_ = Log->Sub("Send");
  eventHandlers_.reserve(1);
  paired_ = Store && Store->ID.has_value();

  // The receiving parts replace the first eight with their handlers; until then such stanzas
  // are logged and dropped.
  auto unhandled = [this](const Context&, const NodeRef& n) {
    Log->Debugf("No handler installed for %s stanza", n->Tag);
  };
  for (const char* tag : {"message", "status", "appdata", "receipt", "call", "chatstate", "presence", "notification", "iq"}) {
    nodeHandlers_[tag] = unhandled;
  }
  nodeHandlers_["success"] = [this](const Context& c, const NodeRef& n) { handleConnectSuccess(c, n); };
  nodeHandlers_["failure"] = [this](const Context& c, const NodeRef& n) { handleConnectFailure(c, n); };
  nodeHandlers_["stream:error"] = [this](const Context& c, const NodeRef& n) { handleStreamError(c, n); };
  nodeHandlers_["ib"] = [this](const Context& c, const NodeRef& n) { handleIB(c, n); };
  // notifications, calls, presence and chat states
  installNotifHandlers();
  // pairing: the server's pairing queries
  nodeHandlers_["iq"] = [this](const Context& c, const NodeRef& n) { handleIQ(c, n); };
  // pairing steps that come as notifications
  SetNotificationHandler("link_code_companion_reg", [this](const Context& c, const NodeRef& n) {
    tryHandleCodePairNotification(c, n);
    return false;
  });
  SetNotificationHandler("companion_reg_refresh", [this](const Context& c, const NodeRef& n) {
    handleCompanionRegRefresh(c, n);
    return false;
  });
  SetNotificationHandler("passkey_prologue_request", [this](const Context& c, const NodeRef& n) {
    handlePasskeyNotification(c, n);
    return false;
  });
  SetNotificationHandler("crsc_continuation", [this](const Context& c, const NodeRef& n) {
    tryHandlePasskeyContinuationNotification(c, n);
    return false;
  });
  // the phone's answer to a media retry
  SetNotificationHandler("mediaretry", [this](const Context& c, const NodeRef& n) {
    handleMediaRetryNotification(c, n);
    return false;
  });
  // receiving road: "message", "status", "appdata", "receipt"
  installReceiving();
  // sending road: the receiving road's hooks into the ring of sent messages and phone requests
  installSending(*this);
  // group and broadcast membership, for the sending road
  installLookupSeams();
  // privacy tokens: those contacts issue to this account, the re-issue after an identity change,
  // the prune at login
  installPrivacyTokens(*this);
  // app state: the "server_sync" notification and fetches after a key share
  installAppState(*this);
  // blobs that are not inline (history, app state) come through the media download; app-state
  // keys are asked of the own phone with a peer message
  Seams.downloadHistory = [this](const Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif) {
    return Download(ctx, *downloadableRecord(notif));
  };
  // a handled history blob is deleted from the media server
  Seams.deleteMedia = [this](const Context& ctx, const std::string& mediaType, const std::string& directPath,
                             pv::ByteView fileEncSHA256, const std::string& encHandle) {
    return DeleteMedia(ctx, mediaType, directPath, fileEncSHA256, encHandle);
  };
  AppState.download = [this](const Context& ctx, const appstate::ExternalBlobReference& ref) {
    return Download(ctx, *downloadableRecord(ref));
  };
  AppState.sendKeyRequest = [this](const Context& ctx, const std::vector<pv::Bytes>& keyIDs) -> pv::Status {
    WAWebProtobufsE2E::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
    for (const auto& id : keyIDs) pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(std::string(id.begin(), id.end()));
    auto sent = SendPeerMessage(ctx, msg);
    if (!sent) return pv::fail(sent.error());
    return {};
  };
}

Client::~Client() = default;

void Client::SetNodeHandler(const std::string& tag, NodeHandler handler) {
  std::lock_guard l(handlersMu_);
  nodeHandlers_[tag] = std::move(handler);
}

TimePoint Client::LastSuccessfulConnect() const {
  std::lock_guard l(miscMu_);
  return lastSuccessfulConnect_;
}

uint32_t Client::AddEventHandler(EventHandler handler) {
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const events::EventPtr& e) {
    h(e);
    return true;
  });
}

uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  uint32_t id = nextHandlerID.fetch_add(1) + 1;
  std::unique_lock l(eventHandlersLock_);
  eventHandlers_.push_back({std::move(handler), id});
  return id;
}

bool Client::RemoveEventHandler(uint32_t id) {
  std::unique_lock l(eventHandlersLock_);
  for (auto it = eventHandlers_.begin(); it != eventHandlers_.end(); ++it) {
    if (it->id == id) {
      eventHandlers_.erase(it);
      return true;
    }
  }
  return false;
}

// A handler that throws has not handled the event: reporting success would let the receiving
// side acknowledge a stanza that was never processed.
//
// Inside a receive batch this thread holds the write lock, which a dispatch on another thread may
// be waiting for while it holds the read side; a writer queued behind that dispatch must not hold
// this one back, so it goes ahead of waiting writers (the order in client.hpp, item 5).
bool Client::dispatchEvent(const events::EventPtr& evt) {
  if (InReceiveBatch()) {
    eventHandlersLock_.lock_shared_ahead_of_writers();
  } else {
    eventHandlersLock_.lock_shared();
  }
  std::shared_lock l(eventHandlersLock_, std::adopt_lock);
  for (const auto& h : eventHandlers_) {
    try {
      if (!h.fn(evt)) return true;
    } catch (...) {
      Log->Errorf("Event handler panicked while handling a %s: %v\n%s", events::kindName(evt->kind()),
                  pv::Error::make(exceptionText()), stackText());
      return true;
    }
  }
  return false;
}

}  // namespace tandri
