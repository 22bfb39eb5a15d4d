/*
 * Defines the client's named errors, builds the errors that carry a record, and decides whether
 * one error counts as another. The make functions store a record as payload next to a readable
 * text, and wrapIQError joins a readable error with the one behind it. matches then walks the
 * error and its causes, comparing identity first and the records' values second. That is why an
 * error built from a server answer can match a constant defined here.
 */
#include "tandri/errors.hpp"

#include "common/format.hpp"

namespace tandri {

// These carry no values to compare, so they are matched by identity; giving another error the same
// text does not make it match.
const pv::Error ErrClientIsNil = pv::Error::named("client is nil");
const pv::Error ErrNoSession = pv::Error::named("can't encrypt message for device: no signal session established");
const pv::Error ErrIQTimedOut = pv::Error::named("info query timed out");
const pv::Error ErrNotConnected = pv::Error::named("websocket not connected");
const pv::Error ErrNotLoggedIn = pv::Error::named("the store doesn't contain a device JID");
const pv::Error ErrMessageTimedOut = pv::Error::named("timed out waiting for message send response");
const pv::Error ErrAlreadyConnected = pv::Error::named("websocket is already connected");
const pv::Error ErrQRAlreadyConnected = pv::Error::named("GetQRChannel must be called before connecting");
const pv::Error ErrQRStoreContainsID =
    pv::Error::named("GetQRChannel can only be called when there's no user ID in the client's Store");
const pv::Error ErrAppStateUpdate = pv::Error::named("server returned error updating app state");
const pv::Error ErrAppStateRateLimited = pv::Error::named("app state fetch is rate limited by the server");
const pv::Error ErrPairInvalidDeviceIdentityHMAC = pv::Error::named("invalid device identity HMAC in pair success message");
const pv::Error ErrPairInvalidDeviceSignature = pv::Error::named("invalid device signature in pair success message");
const pv::Error ErrPairRejectedLocally = pv::Error::named("local PrePairCallback rejected pairing");
const pv::Error ErrPairInvalidDeviceAddress = pv::Error::named("invalid device address in pair success message");
const pv::Error ErrProfilePictureUnauthorized = pv::Error::named("the user has hidden their profile picture from you");
const pv::Error ErrProfilePictureNotSet = pv::Error::named("that user or group does not have a profile picture");
const pv::Error ErrNotInGroup = pv::Error::named("you're not participating in that group");
const pv::Error ErrGroupNotFound = pv::Error::named("that group does not exist");
const pv::Error ErrMediaNotAvailableOnPhone = pv::Error::named("media no longer available on phone");
const pv::Error ErrUnknownMediaRetryError = pv::Error::named("unknown media retry error");
const pv::Error ErrBroadcastListUnsupported =
    pv::Error::named("sending to non-status broadcast lists is not yet supported");
const pv::Error ErrUnknownServer = pv::Error::named("can't send message to unknown server");
const pv::Error ErrRecipientADJID = pv::Error::named("message recipient must be a user JID with no device part");
const pv::Error ErrServerReturnedError = pv::Error::named("server returned error");
const pv::Error ErrInvalidInlineBotID = pv::Error::named("invalid inline bot ID");
const pv::Error ErrNoPermissionInGroup = pv::Error::named("no permission to send that message in the group");
const pv::Error ErrRecipientNotOnWhatsApp = pv::Error::named("recipient is not on WhatsApp");
const pv::Error ErrNoURLPresent = pv::Error::named("no url present");
const pv::Error ErrTooShortFile = pv::Error::named("file too short");
const pv::Error ErrInvalidMediaHMAC = pv::Error::named("invalid media hmac");
const pv::Error ErrInvalidMediaEncSHA256 = pv::Error::named("hash of media ciphertext doesn't match");
const pv::Error ErrInvalidMediaSHA256 = pv::Error::named("hash of media plaintext doesn't match");
const pv::Error ErrInvalidUnencryptedMediaSHA256 = pv::Error::named("hash of unencrypted media doesn't match");
const pv::Error ErrUnknownMediaType = pv::Error::named("unknown media type");
const pv::Error ErrHandshakeTimeout = pv::Error::named("timed out waiting for handshake response");
const pv::Error ErrEventAlreadyProcessed = pv::Error::named("event was already processed");
const pv::Error ErrEventBufferDB = pv::Error::named("event buffer database error");

std::string IQError::message() const {
  // The first field that is set decides: code, then error node, then raw node. {404,
  // "item-not-found"} gives "info query returned status 404: item-not-found", even if a node is
  // present as well.
  if (Code != 0) return pv::format("info query returned status %d: %s", Code, Text);
  if (ErrorNode) return pv::format("info query returned unknown error: %s", ErrorNode->toString());
  if (RawNode) return pv::format("info query returned unexpected response: %s", RawNode->toString());
  return "unknown info query error";
}

pv::Error makeIQError(IQError e) {
  // Formatted while `e` is still whole, since the next line moves it into the payload.
  std::string text = e.message();
  return pv::Error::withPayload(std::move(text), std::move(e));
}

pv::Error makeDisconnectedError(std::string action, NodeRef node) {
  // A separate statement on purpose: the order in which arguments are evaluated is not fixed, so
  // formatting inside the call could read `action` after it was moved from.
  std::string text = pv::format("websocket disconnected before %s returned response", action);
  return pv::Error::withPayload(std::move(text), DisconnectedError{std::move(action), std::move(node)});
}

pv::Error makeElementMissingError(std::string_view tag, std::string_view in) {
  // For example, tag "ref" and place "iq" give "missing <ref> element in iq".
  return pv::Error::make(pv::format("missing <%s> element in %s", tag, in));
}

pv::Error wrapIQError(const pv::Error& human, const pv::Error& iq) {
  // The text is that of `human` alone, so the IQ error shows up only through the causes.
  // ErrGroupNotFound wrapped around a 404 "item-not-found" matches ErrGroupNotFound by identity
  // and ErrIQNotFound by code and text.
  return pv::Error::wrap(human.message(), {human, iq});
}

pv::Error makeDownloadHTTPError(int statusCode) {
  return pv::Error::withPayload(pv::format("download failed with status code %d", statusCode),
                                DownloadHTTPError{statusCode});
}

// Patterns for matches. The text is compared as well as the code, so changing a string here stops
// answers that carry the old one from matching.
const pv::Error ErrIQNotAuthorized = makeIQError({401, "not-authorized", nullptr, nullptr});
const pv::Error ErrIQForbidden = makeIQError({403, "forbidden", nullptr, nullptr});
const pv::Error ErrIQNotFound = makeIQError({404, "item-not-found", nullptr, nullptr});
const pv::Error ErrIQRateOverLimit = makeIQError({429, "rate-overlimit", nullptr, nullptr});
// Stands for a cut-off info query only; a DisconnectedError with another action does not match it.
const pv::Error ErrIQDisconnected = makeDisconnectedError("info query", nullptr);
const pv::Error ErrMediaDownloadFailedWith403 = makeDownloadHTTPError(403);
const pv::Error ErrMediaDownloadFailedWith404 = makeDownloadHTTPError(404);
const pv::Error ErrMediaDownloadFailedWith410 = makeDownloadHTTPError(410);

namespace {

template <class T>
const T* ownPayload(const pv::Error& e) {
  // The pointer form of any_cast returns null for a payload of another type instead of throwing,
  // so callers can try one record type after another. The result points into `e` and must not
  // outlive it.
  const std::any* p = e.payload();
  return p && p->has_value() ? std::any_cast<T>(p) : nullptr;
}

// The rule of one error on the chain (not its causes).
bool matchesHere(const pv::Error& err, const pv::Error& target) {
  // Settles the named errors, and a record compared with itself, before any values are looked at.
  if (err.identity() == target.identity()) return true;
  // Once `err` holds an IQError the answer is given inside this block; a target without one cannot
  // match it.
  if (const auto* a = ownPayload<IQError>(err)) {
    const auto* b = ownPayload<IQError>(target);
    if (!b) return false;
    // With two codes this line is final: 403 "forbidden" against 403 with another text is no
    // match. If either code is 0, the error nodes are compared instead.
    if (a->Code != 0 && b->Code != 0) return a->Code == b->Code && a->Text == b->Text;
    // Text forms, because two nodes parsed from separate answers are different objects even when
    // their content is equal.
    if (a->ErrorNode && b->ErrorNode) return a->ErrorNode->toString() == b->ErrorNode->toString();
    return false;
  }
  if (const auto* a = ownPayload<DisconnectedError>(err)) {
    const auto* b = ownPayload<DisconnectedError>(target);
    // The stored node is left out of the comparison, so constants with a null node can match.
    return b && a->Action == b->Action;
  }
  if (const auto* a = ownPayload<DownloadHTTPError>(err)) {
    const auto* b = ownPayload<DownloadHTTPError>(target);
    return b && a->StatusCode == b->StatusCode;
  }
  return false;
}

}  // namespace

bool matches(const pv::Error& err, const pv::Error& target) {
  // An empty error matches nothing, not even another empty one.
  if (!err || !target) return false;
  if (matchesHere(err, target)) return true;
  // Depth first, through the causes of `err` only; the causes of `target` are not searched. The
  // first match ends the walk.
  for (const pv::Error& c : err.causes()) {
    if (matches(c, target)) return true;
  }
  return false;
}

}  // namespace tandri
