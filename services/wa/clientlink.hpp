// The protocol client behind the service's `Link`: one Client per stored device, made with the
// service's options, with the service's event handler registered on it.
//
// The handler is removed in `detach`, which waits until no dispatch is running it any more, so
// nothing calls into the waClient after it has begun to go away.
//
// The device record has no lock: the client's tasks change its addresses (the LID at login, all
// of them when the server unlinks it). So the status never reads the device; it reads a copy of
// the identity taken when nothing else can change it: at set-up, at PairSuccess (from the
// addresses the pairing has just stored), at Connected (after the login wrote the LID), cleared
// on LoggedOut and after a logout.
#pragma once

#include "services/wa/log.hpp"
#include "services/wa/waclient.hpp"
#include "tandri/client.hpp"
#include "tandri/store/sqlstore/container.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace pv::wa {

// The process-wide device settings sent at pairing and in the client payload: OS "Postvine"
// 1.0.0, platform DESKTOP, full history sync. Applied once, before any connection.
void configureDevice();

class ClientLink final : public Link {
 public:
  using Handler = std::function<bool(const tandri::events::EventPtr&)>;
  using HistoryGivenUp = std::function<void(const WAWebProtobufsE2E::HistorySyncNotification&)>;

  // Clients are made with `settings` on `clock` (tests shrink the durations).
  ClientLink(std::shared_ptr<tandri::store::Container> container, Logger& log, tandri::ClientSettings settings = {},
             tandri::Clock& clock = tandri::Clock::real());
  ~ClientLink() override;

  // Makes the Client for the first stored device (a new unsaved one when none is stored).
  pv::Status newSession(const tandri::Context& ctx);
  // The client's events go to `h`, the history notifications it gives up to `givenUp`.
  void attach(Handler h, HistoryGivenUp givenUp = {});
  void detach() override;

  bool linked() override;
  bool loggedIn() override;
  std::string me() override;
  std::string meLID() override;
  pv::Result<tandri::Chan<QRItem>> startPairing(const tandri::Context& ctx) override;
  pv::Status connect(const tandri::Context& stop) override;
  void disconnect() override;
  void shutdown() override;
  pv::Status logout(const tandri::Context& ctx) override;

  std::shared_ptr<tandri::Client> client() override;

  // media: where uploads spool their ciphertext (the data folder); set before newSession
  std::string mediaSpoolDir;

 private:
  struct Identity {
    bool linked = false;
    std::string me, meLID;
  };
  static Identity identityOf(const tandri::store::Device& d);
  bool onEvent(const tandri::events::EventPtr& evt);

  std::shared_ptr<tandri::store::Container> container_;
  Logger& log_;
  tandri::ClientSettings settings_;
  tandri::Clock& clock_;
  std::mutex mu_;  // guards cli_, handler_, handlerID_ and id_ (the client is replaced only by pairing)
  std::shared_ptr<tandri::Client> cli_;
  Identity id_;
  Handler handler_;
  // Where the clients' given-up history notifications go, shared with the clients' callbacks.
  struct GivenUpSink {
    std::mutex mu;
    std::condition_variable idle;
    HistoryGivenUp sink;
    int running = 0;  // calls of `sink` under way
  };
  std::shared_ptr<GivenUpSink> givenUp_ = std::make_shared<GivenUpSink>();
  uint32_t handlerID_ = 0;
};

}  // namespace pv::wa
