// The QR channel: the pairing events of one unpaired client as one ordered stream of items for
// the caller that shows the codes. Codes of one "pair-device" query are paced by the emitter task
// (the first of six for qrFirstCodeTimeout, every other for qrCodeTimeout, on the client's
// Clock); a rotated ADV secret is put into the codes still to come; exactly one final item
// (success, timeout, error, unexpected state) ends the stream, and the queue is closed after it.
//
// Who closes: whoever swaps `closed` from false to true (an event handler with a final item, or
// the emitter when the codes run out, the reader falls 8 items behind or the context ends) puts
// the final item, if any, and closes the queue. Every put that waits for room is bounded by the
// channel's context, so a reader that stopped reading stalls the dispatching task only until that
// context ends; the context's end also closes the channel when no emitter is running (a caller
// whose connect failed), so a channel never outlives the context it was made with. Ending by the
// emitter or the context disconnects the client; ending by a final event does not.
//
// Codes are never logged: they hold the ADV secret.
#include "tandri/client.hpp"

#include "common/format.hpp"
#include "tandri/util/duration_text.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/task.hpp"
#include "tandri/util/timer.hpp"

namespace tandri {

const QRChannelItem QRChannelSuccess{"success", {}, {}, {}, {}, {}};
const QRChannelItem QRChannelTimeout{"timeout", {}, {}, {}, {}, {}};
const QRChannelItem QRChannelErrUnexpectedEvent{"err-unexpected-state", {}, {}, {}, {}, {}};
const QRChannelItem QRChannelClientOutdated{"err-client-outdated", {}, {}, {}, {}, {}};
const QRChannelItem QRChannelScannedWithoutMultidevice{"err-scanned-without-multidevice", {}, {}, {}, {}, {}};

namespace {

std::string describe(const QRChannelItem& item) {
  std::string out = "{Event:" + item.Event;
  if (item.Error) out += " Error:" + item.Error.message();
  return out + "}";
}

// The first occurrence of `from` in `s` replaced by `to`.
std::string replaceFirst(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  if (size_t pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

struct Client::qrChannel : std::enable_shared_from_this<qrChannel> {
  std::weak_ptr<Client> cli;
  LoggerPtr log;
  Context ctx;
  Duration firstTimeout{}, nextTimeout{};
  std::atomic<uint32_t> handlerID{0};
  std::atomic<bool> closed{false};
  Chan<QRChannelItem> output{8};
  Signal stopQRs;
  Chan<std::shared_ptr<const events::RotateADVSecret>> rotateAdv{4};
  Signal::Registration ctxDone;

  void removeHandler() {
    tandri::goJoined([c = cli, id = handlerID.load()] {
      if (auto cl = c.lock()) cl->RemoveEventHandler(id);
    });
  }

  // The emitter's and the context's way to end: no final item, and the client is disconnected.
  // The disconnect comes before the close, so a reader that saw the close knows it is done and
  // may connect again without this channel's late Disconnect cutting the new connection.
  void endWithoutItem() {
    if (closed.exchange(true)) return;
    if (auto cl = cli.lock()) cl->Disconnect();
    output.close();
    removeHandler();
  }

  void put(QRChannelItem item) {
    if (auto st = output.send(ctx, std::move(item)); !st) log->Debugf("Dropped QR channel item: %v", st.error());
  }

  void finish(const QRChannelItem& item) {
    stopQRs.fire();
    if (closed.exchange(true)) {
      log->Debugf("Got status %s, but channel is already closed", describe(item));
    } else {
      log->Debugf("Closing channel with status %s", describe(item));
      put(item);
      output.close();
    }
    removeHandler();
  }

  void handleEvent(const events::EventPtr& evt) {
    namespace ev = events;
    if (closed) {
      log->Debugf("Dropping event of type %s, channel is closed", ev::kindName(evt->kind()));
      return;
    }
    switch (evt->kind()) {
      case ev::Kind::QR: {
        log->Debugf("Received QR code event, starting to emit codes to channel");
        tandri::goJoined([self = shared_from_this(), codes = evt->as<ev::QR>()->Codes]() mutable { self->emitQRs(std::move(codes)); });
        return;
      }
      case ev::Kind::QRScannedWithoutMultidevice:
        log->Debugf("QR code scanned without multidevice enabled");
        put(QRChannelScannedWithoutMultidevice);
        return;
      case ev::Kind::PairPasskeyRequest: {
        QRChannelItem item{"passkey-request", {}, {}, {}, {}, {}};
        item.PasskeyRequest = std::static_pointer_cast<const ev::PairPasskeyRequest>(evt);
        put(std::move(item));
        return;
      }
      case ev::Kind::PairPasskeyConfirmation: {
        auto conf = std::static_pointer_cast<const ev::PairPasskeyConfirmation>(evt);
        if (conf->SkipHandoffUX) {
          log->Debugf("Sending automatic passkey confirmation");
          auto cl = cli.lock();
          if (!cl) return;
          if (auto st = cl->SendPasskeyConfirmation(ctx); !st) {
            put({"error", pv::errorf("failed to send passkey confirmation automatically: %w", st.error()), {}, {}, {}, {}});
          }
          return;
        }
        QRChannelItem item{"passkey-confirmation", {}, {}, {}, {}, {}};
        item.PasskeyConfirmation = std::move(conf);
        put(std::move(item));
        return;
      }
      case ev::Kind::PairPasskeyError:
        put({"error", evt->as<ev::PairPasskeyError>()->Error, {}, {}, {}, {}});
        return;
      case ev::Kind::RotateADVSecret: {
        auto rot = std::static_pointer_cast<const ev::RotateADVSecret>(evt);
        if (!rotateAdv.trySend(rot)) log->Warnf("Rotate ADV channel didn't accept event");
        return;
      }
      case ev::Kind::PairSuccess: finish(QRChannelSuccess); return;
      case ev::Kind::PairError: finish({"error", evt->as<ev::PairError>()->Error, {}, {}, {}, {}}); return;
      case ev::Kind::Disconnected: finish(QRChannelTimeout); return;
      case ev::Kind::Connected:
      case ev::Kind::ConnectFailure:
      case ev::Kind::LoggedOut:
      case ev::Kind::TemporaryBan: finish(QRChannelErrUnexpectedEvent); return;
      case ev::Kind::ClientOutdated: finish(QRChannelClientOutdated); return;
      default: return;
    }
  }

  void emitQRs(std::vector<std::string> codes) {
    auto cl = cli.lock();
    if (!cl) return;
    for (;;) {
      if (closed) {
        log->Debugf("QR code channel is closed, exiting QR emitter");
        return;
      }
      if (codes.empty()) {
        if (closed.exchange(true)) {
          log->Debugf("Ran out of QR codes, but channel is already closed");
          return;
        }
        log->Debugf("Ran out of QR codes, closing channel with status %s and disconnecting client", "timeout");
        put(QRChannelTimeout);
        output.close();
        removeHandler();
        cl->Disconnect();
        return;
      }
      Duration timeout = codes.size() == 6 ? firstTimeout : nextTimeout;
      log->Debugf("Emitting QR code (%d left, shown for %s)", codes.size(), durationText(timeout));
      QRChannelItem item{"code", {}, codes.front(), timeout, {}, {}};
      if (!output.trySend(item)) {
        log->Debugf("Output channel didn't accept code, exiting QR emitter");
        endWithoutItem();
        return;
      }
      Timer timer(cl->clock(), timeout);
      std::optional<std::shared_ptr<const events::RotateADVSecret>> rot;
      Select sel;
      int done = sel.done(ctx);
      int rotated = sel.recv(rotateAdv, &rot);
      int expected = sel.signal(cl->expectedDisconnect_.signal());
      int stop = sel.signal(stopQRs);
      int expired = sel.signal(timer.signal());
      int which = sel.wait();
      if (which == done) {
        log->Debugf("Context is done, stopping QR emitter");
        endWithoutItem();
      } else if (which == rotated && rot && *rot) {
        log->Debugf("Rotating ADV secrets in remaining QR codes");
        for (auto& c : codes) c = replaceFirst(std::move(c), (*rot)->OldSecret, (*rot)->NewSecret);
      } else if (which == expected) {
        log->Debugf("Client is expected to disconnect, stopping QR emitter");
        return;
      } else if (which == stop) {
        log->Debugf("Got signal to stop QR emitter");
        return;
      } else if (which == expired) {
        codes.erase(codes.begin());
      }
    }
  }
};

pv::Result<Chan<QRChannelItem>> Client::GetQRChannel(const Context& ctx) {
  if (IsConnected()) return pv::fail(ErrQRAlreadyConnected);
  if (Store->ID) return pv::fail(ErrQRStoreContainsID);
  auto qc = std::make_shared<qrChannel>();
  qc->cli = weak_from_this();
  qc->log = Log->Sub("QRChannel");
  qc->ctx = ctx;
  qc->firstTimeout = settings_.qrFirstCodeTimeout;
  qc->nextTimeout = settings_.qrCodeTimeout;
  qc->handlerID = AddEventHandler([qc](const events::EventPtr& e) { qc->handleEvent(e); });
  qc->ctxDone = ctx.onDone([w = std::weak_ptr<qrChannel>(qc)] {
    tandri::goJoined([w] {
      if (auto c = w.lock()) c->endWithoutItem();
    });
  });
  return qc->output;
}

}  // namespace tandri
