// A parsed message stanza to events and exactly one answer: a delivery receipt, an ack with or
// without an error code, a retry receipt followed by an ack, or nothing at all so that the
// server delivers the stanza again.
//
// Decision table, in this order:
//   "unavailable" child and no "enc"  UndecryptableMessage{IsUnavailable}; phone re-request
//                                      (not for "view_once"/"sender_drop"), plain ack
//   each "enc" part, in stanza order   decrypt; already processed / old counter: skipped;
//                                      bot part in the Meta AI side chat: ack 495, stop;
//                                      other failure: the failure path, stop
//   decrypted part                     decode (v 2) and handle; a failed handler: nothing is
//                                      sent, stop (the buffered plaintext stays for redelivery)
//   after the last part                no "enc": ack 488; last decoded part undecodable: ack
//                                      491; else the delivery receipt
//   failure path                       ended context, cancellation, buffer or Signal-store
//                                      failure: nothing; else UndecryptableMessage, then for a
//                                      bot part ack 495, for others a retry receipt and a plain ack
// Any handler failure, and any internal failure (an exception escaping the road), leaves the
// stanza unanswered: an answer would tell the server a message was taken that was not. Inside a
// batch (recv_batch.cpp) every answer waits for the batch's commit.
#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/recv_batch.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/recv_internal.hpp"
#include "tandri/util/task.hpp"
#include "tandri/proto/runtime.hpp"

#include <exception>

namespace tandri {

namespace {

// Gives null for bytes that do not parse; each caller logs this in its own words and decides what
// it means for the answer.
std::shared_ptr<WAWebProtobufsE2E::Message> decodeMessage(pv::ByteView b) {
  auto m = std::make_shared<WAWebProtobufsE2E::Message>();
  if (!proto::decode(b, *m)) return nullptr;
  return m;
}

// Looks at the error as well as the context, because an operation can report a cancellation or
// deadline of its own while ctx is still live.
bool contextEnded(const Context& ctx, const pv::Error& err) {
  return ctx.done() || pv::is(err, ErrCanceled) || pv::is(err, ErrDeadlineExceeded);
}

}  // namespace

// Gives true only when an event handler failed. A missing child, content that is not bytes and an
// unparsable message all give false, as a handled message does, so the caller cannot tell them
// apart from the result.
bool Client::handlePlaintextMessage(const Context& ctx, const MessageInfo& info, const Node& node) {
  auto [child, ok] = node.GetOptionalChildByTag({"plaintext"});
  if (!ok) return false;
  const Blob* blob = std::get_if<Blob>(&child->Content);
  if (!blob) {
    Log->Warnf("Plaintext message from %s doesn't have byte content", info.SourceString());
    return false;
  }
  auto msg = decodeMessage(blob->view());
  if (!msg) {
    Log->Warnf("Error unmarshaling plaintext message from %s: %v", info.SourceString(),
               pv::Error::make("proto: cannot parse invalid wire-format data"));
    return false;
  }
  storeMessageSecret(*this, ctx, info, *msg);
  auto evt = std::make_shared<events::Message>();
  evt->Info = info;
  evt->RawMessage = msg;
  // NewsletterMeta stays unset when there is no meta child, so handlers must test it before use.
  if (auto [meta, hasMeta] = node.GetOptionalChildByTag({"meta"}); hasMeta) {
    auto ag = meta->AttrGetter();
    auto nm = std::make_shared<events::NewsletterMessageMeta>();
    nm->EditTS = ag.GetUnixMilli("msg_edit_t", false).first;
    nm->OriginalTS = ag.OptionalUnixTime("original_msg_t");
    evt->NewsletterMeta = nm;
  }
  evt->unwrapRaw();
  return dispatchEvent(evt);
}

// Stops exceptions at the stanza. decryptMessageParts prepares its answers only at the end of each
// path, so an exception from decrypting or from a handler leaves none prepared.
void Client::decryptMessages(const Context& ctx, const MessageInfo& info, const NodeRef& node) {
  try {
    decryptMessageParts(ctx, info, node);
  } catch (const std::exception& e) {
    Log->Errorf("Message decryption for %s panicked: %v\n%s", info.ID, pv::Error::make(e.what()), "");
  } catch (...) {
    Log->Errorf("Message decryption for %s panicked: %v\n%s", info.ID, pv::Error::make("unknown exception"), "");
  }
}

void Client::decryptMessageParts(const Context& ctx, const MessageInfo& parsed, const NodeRef& node) {
  auto self = shared_from_this();
  // A working copy: the LID lookup below may fill in SenderAlt, and the events, the retry receipt
  // and the delivery receipt made later carry the filled value.
  MessageInfo info = parsed;
  // Code 0 is the plain ack. The closures own the client, context and node, because inside a batch
  // they run after the commit, when this call has long returned.
  auto ack = [self, ctx, node](int code) { self->answerStanza(ctx, [self, ctx, node, code] { self->sendAck(ctx, *node, code); }); };

  auto [unavailable, hasUnavailable] = node->GetOptionalChildByTag({"unavailable"});
  // If an enc part came along too, the unavailable marker is passed over and the parts are
  // decrypted as usual.
  if (hasUnavailable && !node->GetOptionalChildByTag({"enc"}).second) {
    std::string utype = unavailable->AttrGetter().OptionalString("type");
    Log->Warnf("Unavailable message %s from %s (type: %q)", info.ID, info.SourceString(), utype);
    auto evt = std::make_shared<events::UndecryptableMessage>();
    evt->Info = info;
    evt->IsUnavailable = true;
    evt->UnavailableType = events::UnavailableType{utype};
    if (dispatchEvent(evt)) {
      Log->Warnf("Handler for unavailable message %s failed", info.ID);
      // Makes handleMessageBatch roll back the stanza's whole savepoint. Outside a batch the mark
      // does nothing, and the return alone leaves the stanza unanswered.
      markReceiveStanzaFailed();
      return;
    }
    answerStanza(ctx, [self, ctx, node, info, utype] {
      if (utype != "view_once" && utype != "sender_drop") self->immediateRequestMessageFromPhone(ctx, info);
      self->sendAck(ctx, *node, 0);
    });
    return;
  }

  Log->Debugf("Decrypting message from %s", info.SourceString());
  // The address whose session or sender key decrypts the parts; info.Sender itself is not changed.
  // A hosted participant is preferred, then the sender's LID, then the sender as parsed.
  JID encAddr = info.Sender;
  JID hosted;  // the participant as received, for a member's hosted device
  if (info.IsGroup) {
    JID received = node->AttrGetter().OptionalJIDOrEmpty("participant");
    if (received.Server == HostedServer || received.Server == HostedLIDServer) hosted = received;
  }
  // Only the handler calls below get this context. Decryption takes the hosted address through
  // encAddr, and the answers use the plain ctx.
  const Context partsCtx = hosted.isEmpty() ? ctx : ctx.withValue(kHostedGroupSender, hosted);
  if (!hosted.isEmpty()) {
    encAddr = hosted;
  } else if (info.Sender.Server == DefaultUserServer && !info.Sender.IsBot()) {
    JID lid;
    // A LID that came with the stanza saves the store lookup. A failed or empty lookup is only
    // logged, and decryption goes on under the phone number.
    if (info.SenderAlt.Server == HiddenUserServer) {
      lid = info.SenderAlt;
    } else if (auto got = Store->LIDs->GetLIDForPN(ctx, info.Sender); !got) {
      Log->Errorf("Failed to get LID for %s: %v", info.Sender.toString(), got.error());
    } else if (!got->isEmpty()) {
      lid = *got;
      info.SenderAlt = lid;
    } else {
      Log->Warnf("No LID found for %s", info.Sender.toString());
    }
    // Sessions that could not be moved stay readable under the phone number.
    if (!lid.isEmpty() && migrateSessionStore(ctx, info.Sender, lid)) encAddr = lid;
  }

  // protobufFailed describes the last part that reached decoding, not the whole stanza: an
  // undecodable part followed by a good one ends in a delivery receipt, the reverse order in ack
  // 491.
  bool recognised = false, protobufFailed = false, containsDirectMsg = false;
  for (const Node& child : node->GetChildren()) {
    if (child.Tag != "enc") continue;
    // Set before the type is examined, so a stanza whose enc parts are all of unhandled types
    // still counts as recognised and gets the delivery receipt, not ack 488.
    recognised = true;
    if (!child.Attrs || !child.Attrs->contains("type")) continue;
    auto ag = child.AttrGetter();
    const std::string encType = ag.OptionalString("type");
    pv::Result<DecryptResult> res;
    if (encType == "pkmsg" || encType == "msg") {
      res = decryptDM(*this, ctx, child, encAddr, encType == "pkmsg", info.Timestamp);
      // Set whatever the result, since a direct part skipped as already processed or as an old
      // counter still counts when a later skmsg fails.
      containsDirectMsg = true;
    } else if (encType == "skmsg" && info.IsGroup) {
      res = decryptGroupMsg(*this, ctx, child, encAddr, info.Chat, info.Timestamp);
    } else if (encType == "msmsg" && info.Sender.IsBot()) {
      res = decryptBotPart(ctx, info, child);
    } else {
      Log->Warnf("Unhandled encrypted message (type %s) from %s", encType, info.SourceString());
      continue;
    }

    if (!res) {
      const pv::Error& err = res.error();
      // A repeat is no failure. The walk goes on with the other parts, and if all of them are
      // repeats the stanza still ends in the delivery receipt, so the server need not send it
      // again.
      if (pv::is(err, ErrEventAlreadyProcessed)) {
        Log->Debugf("Ignoring message %s from %s: %v", info.ID, info.SourceString(), err);
        continue;
      }
      if (pv::is(err, ErrSignalOldCounter)) {
        Log->Warnf("Ignoring message %s from %s: %v", info.ID, info.SourceString(), err);
        continue;
      }
      // Must come before the general failure path, which would dispatch an UndecryptableMessage;
      // here the stanza is acked without any event.
      if (encType == "msmsg" && info.Chat == MetaAISideChatJID) {
        Log->Debugf("Ignoring undecryptable message %s in Meta AI side chat: %v", info.ID, err);
        ack(NackMissingMessageSecret);
        return;
      }
      if (endedByOwnStop(err)) {
        // Left unacknowledged: the server delivers it again to the next run.
        Log->Debugf("Decrypting message %s from %s stopped with the client: %v", info.ID, info.SourceString(), err);
      } else {
        Log->Warnf("Error decrypting message %s from %s: %v", info.ID, info.SourceString(), err);
      }
      // These failures say nothing about the message itself, so neither an event nor a retry
      // receipt is due. Without an answer the same stanza comes again and can be decrypted then.
      if (contextEnded(ctx, err) || pv::is(err, ErrEventBufferDB) || pv::is(err, ErrSignalStore)) return;
      auto evt = std::make_shared<events::UndecryptableMessage>();
      evt->Info = info;
      // True for a lone skmsg without its sender key. With a msg part before it in the same stanza
      // it is false, since containsDirectMsg is set by then. The same value later forces the retry
      // receipt.
      evt->IsUnavailable = encType == "skmsg" && !containsDirectMsg && pv::is(err, ErrSignalNoSenderKey);
      std::string failMode = ag.OptionalString("decrypt-fail");
      // The part's own attribute wins; the stanza's meta child is only the fallback.
      if (failMode.empty()) failMode = node->GetChildByTag({"meta"}).AttrGetter().OptionalString("decrypt-fail");
      evt->DecryptFailMode = events::DecryptFailMode{failMode};
      if (dispatchEvent(evt)) {
        Log->Warnf("Handler for undecryptable message %s failed", info.ID);
        // Unlike a failed handler of a decrypted message, this rolls back everything the stanza
        // did, as there is no plaintext worth keeping.
        markReceiveStanzaFailed();
        return;
      }
      if (encType == "msmsg") {
        ack(NackMissingMessageSecret);
      } else if (SynchronousAck) {
        // One closure for both, so the retry receipt is sent before the ack.
        answerStanza(ctx, [self, ctx, node, info, force = evt->IsUnavailable] {
          self->sendRetryReceipt(ctx, *node, info, force);
          self->sendAck(ctx, *node, 0);
        });
      } else {
        bool force = evt->IsUnavailable;
        // The retry receipt is detached from the cancellation of ctx, so the end of the stanza's
        // context does not stop it; the ack keeps ctx.
        Context bg = ctx.withoutCancel();
        answerStanza(ctx, [self, bg, node, info, force] { self->sendRetryReceipt(bg, *node, info, force); });
        answerStanza(ctx, [self, ctx, node] { self->sendAck(ctx, *node, 0); });
      }
      // The first real failure settles the answer for the whole stanza, so later parts are not
      // tried.
      return;
    }

    int64_t retryCount = ag.OptionalInt("count");
    cancelDelayedRequestFromPhone(info);
    bool handlerFailed = false;
    int64_t version = ag.OptionalInt("v");
    if (version == 2) {
      auto msg = decodeMessage(res->plaintext);
      if (!msg) {
        Log->Warnf("Error unmarshaling decrypted message from %s: %v", info.SourceString(),
                   pv::Error::make("proto: cannot parse invalid wire-format data"));
        // The continue also passes over the clearing of the buffered plaintext further down.
        protobufFailed = true;
        continue;
      }
      // The lambda has to use the context it is given, not partsCtx: inside a batch it belongs to
      // the handlers' savepoint, so that a failure undoes their writes and nothing of the
      // decryption.
      handlerFailed = runHandlersInSavepoint(
          *this, partsCtx, [&](const Context& c) { return handleDecryptedMessage(c, info, msg, retryCount); });
      protobufFailed = false;
    } else if (version == 3) {
      handlerFailed = runHandlersInSavepoint(*this, partsCtx, [&](const Context& c) {
        bool failed = false;
        // An undecodable part leaves failed false, so it goes on to the buffer clearing below and
        // shows only in the final answer.
        std::tie(failed, protobufFailed) = handleDecryptedArmadillo(*this, c, info, res->plaintext, retryCount);
        return failed;
      });
    } else {
      Log->Warnf("Unknown version %d in decrypted message from %s", version, info.SourceString());
    }
    if (handlerFailed) {
      if (ReceiveStanzaDeferred()) {
        Log->Debugf("Handler for %s left its batch, handled again after the commit", info.ID);
      } else {
        Log->Warnf("Handler for %s failed", info.ID);
      }
      // Returns without markReceiveStanzaFailed on purpose: the stanza's savepoint then commits
      // the session change and the buffered plaintext, which the redelivery needs because the
      // ciphertext cannot be decrypted twice. A deferred stanza is different: handleMessageBatch
      // sees its mark, rolls all of it back and handles it again.
      return;
    }
    // Reached only once the handlers have succeeded, since clearing earlier would lose the
    // plaintext a redelivery relies on. Bot parts carry no hash and skip this.
    if (res->hash && EnableDecryptedEventBuffer) {
      if (auto st = Store->EventBuffer->ClearBufferedEventPlaintext(ctx, *res->hash);
          !st && endedByOwnStop(st.error())) {
        // Kept for the next run, which finds the message handled and clears it then.
        Log->Debugf("Buffered event plaintext of %s kept, the client stopped: %v", info.ID, st.error());
      } else if (!st) {
        Log->Errorf("Failed to clear buffered event plaintext (ciphertext_hash=%s message_id=%s): %v",
                    pv::hexEncode(*res->hash), info.ID, st.error());
      } else {
        Log->Debugf("Deleted event plaintext from buffer (ciphertext_hash=%s message_id=%s)", pv::hexEncode(*res->hash), info.ID);
      }
      sweepBufferedHashes(ctx);
    }
  }

  // Reached only when no part stopped the walk. The flags are captured by value, as the closure
  // may run after this frame is gone.
  answerStanza(ctx, [self, ctx, node, info, recognised, protobufFailed] {
    if (!recognised) {
      self->sendAck(ctx, *node, NackUnrecognizedStanza);
    } else if (protobufFailed) {
      self->sendAck(ctx, *node, NackInvalidProtobuf);
    } else {
      self->sendMessageReceipt(ctx, info, *node);
    }
  });
}

// Starts a background deletion of old hashes at most once per interval. With an interval of 10 and
// a last sweep at 100, a call at 110 returns and one at 111 sweeps. A last value of 0 means none
// has run yet, so the first call goes through.
void Client::sweepBufferedHashes(const Context& ctx) {
  if (ctx.done()) return;
  int64_t now = clock_.now().time_since_epoch().count();
  int64_t last = lastDecryptedBufferClear_.load();
  int64_t every = std::chrono::duration_cast<Duration>(settings_.decryptedBufferSweepEvery).count();
  if (last != 0 && now - last <= every) return;
  // When several threads find the sweep due at once, only the one whose exchange succeeds starts
  // it. The time is claimed before the work, so a failed deletion also waits for the next
  // interval.
  if (!lastDecryptedBufferClear_.compare_exchange_strong(last, now)) return;
  auto self = shared_from_this();
  // The sweep outlives the stanza that set it off, so it must not end with that stanza's context.
  Context bg = ctx.withoutCancel();
  goJoined([self, bg] {
    if (auto st = self->Store->EventBuffer->DeleteOldBufferedHashes(bg); !st) {
      self->Log->Errorf("Failed to delete old buffered hashes: %v", st.error());
    }
  });
}

// Decrypts a bot's reply with the secret stored for the message it refers to, found by chat,
// target sender and target ID. The message ID is an input to the decryption too, which is why the
// choice of decryptID matters.
pv::Result<DecryptResult> Client::decryptBotPart(const Context& ctx, const MessageInfo& info, const Node& child) {
  JID targetSender = info.MsgMetaInfo.TargetSender;
  // Without a named target sender the client's own identity is used, in the form that fits the
  // bot's address: the LID for a sender on BotServer, otherwise the JID.
  if (targetSender.User.empty()) targetSender = info.Sender.Server == BotServer ? store::GetLID(Store.get()) : store::GetJID(Store.get());
  std::string decryptID = info.ID;
  // An inner or last edit is tried under the ID of the message it edits: part B editing A is
  // decrypted with A first, and with B only if that fails. Other parts use their own ID from the
  // start.
  if ((info.MsgBotInfo.EditType == EditTypeInner || info.MsgBotInfo.EditType == EditTypeLast) &&
      !info.MsgBotInfo.EditTargetID.empty()) {
    decryptID = info.MsgBotInfo.EditTargetID;
  }
  auto secret = Store->MsgSecrets->GetMessageSecret(ctx, info.Chat, targetSender, info.MsgMetaInfo.TargetID);
  if (!secret) return pv::fail(pv::errorf("failed to get message secret for %s: %w", info.MsgMetaInfo.TargetID, secret.error()));
  // The lookup can succeed and yet hold no secret, so this case has its own error, apart from a
  // store failure.
  if (secret->secret.empty()) return pv::fail(pv::format("message secret for %s not found", info.MsgMetaInfo.TargetID));
  const Blob* blob = std::get_if<Blob>(&child.Content);
  if (!blob) return pv::fail("message content is not a byte slice");
  WAWebProtobufsE2E::MessageSecretMessage record;
  if (auto st = proto::decode(pv::ByteView(blob->data(), blob->size()), record); !st)
    return pv::fail(pv::errorf("failed to unmarshal MessageSecretMessage protobuf: %w", st.error()));
  const pv::ByteView iv = pv::view(record.enciv()), payload = pv::view(record.encpayload());
  auto plain = decryptBotMessage(ctx, secret->secret, iv, payload, decryptID, targetSender, info);
  // Retried only when the IDs differ, as the same inputs would fail again. If both tries fail, the
  // error returned is that of the second.
  if (!plain && decryptID != info.ID) {
    plain = decryptBotMessage(ctx, secret->secret, iv, payload, info.ID, targetSender, info);
    if (plain) Log->Debugf("Decrypted bot message %s using own ID instead of edit target ID %s", info.ID, decryptID);
  }
  if (!plain) return pv::fail(plain.error());
  // The empty hash tells decryptMessageParts that there is no buffered plaintext to clear.
  return DecryptResult{std::move(*plain), std::nullopt};
}

}  // namespace tandri
