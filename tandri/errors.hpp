// The protocol client's named errors and its error records.
//
// Named errors are matched by identity (pv::is). The records carry their values as payloads and
// have matching rules of their own, which `matches` applies along the cause chain:
//   IQError           another IQError: both codes non-zero → equal code and text; else both with
//                     an error node → equal text forms of those nodes; else no match.
//   DisconnectedError another DisconnectedError with the same action.
//   DownloadHTTPError another one with the same status code.
// A "wrapped" IQ error (a readable error carrying the IQError behind it) is an Error whose text
// is the readable one and whose causes are both, so either matches.
#pragma once

#include "common/error.hpp"
#include "tandri/binary/node.hpp"

#include <memory>
#include <string>

namespace tandri {

using NodeRef = std::shared_ptr<const Node>;

extern const pv::Error ErrClientIsNil;             // "client is nil"
extern const pv::Error ErrNoSession;               // "can't encrypt message for device: no signal session established"
extern const pv::Error ErrIQTimedOut;              // "info query timed out"
extern const pv::Error ErrNotConnected;            // "websocket not connected"
extern const pv::Error ErrNotLoggedIn;             // "the store doesn't contain a device JID"
extern const pv::Error ErrMessageTimedOut;         // "timed out waiting for message send response"
extern const pv::Error ErrAlreadyConnected;        // "websocket is already connected"
extern const pv::Error ErrQRAlreadyConnected;      // "GetQRChannel must be called before connecting"
extern const pv::Error ErrQRStoreContainsID;       // "GetQRChannel can only be called when there's no user ID ..."
extern const pv::Error ErrAppStateUpdate;          // "server returned error updating app state"
extern const pv::Error ErrAppStateRateLimited;     // "app state fetch is rate limited by the server"
extern const pv::Error ErrPairInvalidDeviceIdentityHMAC;
extern const pv::Error ErrPairInvalidDeviceSignature;
extern const pv::Error ErrPairRejectedLocally;
// A pair-success whose device address is absent or not a phone-number user address.
extern const pv::Error ErrPairInvalidDeviceAddress;
extern const pv::Error ErrProfilePictureUnauthorized;
extern const pv::Error ErrProfilePictureNotSet;
extern const pv::Error ErrNotInGroup;              // "you're not participating in that group"
extern const pv::Error ErrGroupNotFound;           // "that group does not exist"
extern const pv::Error ErrMediaNotAvailableOnPhone;
extern const pv::Error ErrUnknownMediaRetryError;
extern const pv::Error ErrBroadcastListUnsupported;
extern const pv::Error ErrUnknownServer;
extern const pv::Error ErrRecipientADJID;
extern const pv::Error ErrServerReturnedError;
extern const pv::Error ErrInvalidInlineBotID;
extern const pv::Error ErrNoPermissionInGroup;
extern const pv::Error ErrRecipientNotOnWhatsApp;
extern const pv::Error ErrNoURLPresent;
extern const pv::Error ErrTooShortFile;
extern const pv::Error ErrInvalidMediaHMAC;
extern const pv::Error ErrInvalidMediaEncSHA256;
extern const pv::Error ErrInvalidMediaSHA256;
extern const pv::Error ErrInvalidUnencryptedMediaSHA256;
extern const pv::Error ErrUnknownMediaType;
extern const pv::Error ErrHandshakeTimeout;        // "timed out waiting for handshake response"
extern const pv::Error ErrEventAlreadyProcessed;
extern const pv::Error ErrEventBufferDB;

// An info query answered with an error, or with something that is not a result.
struct IQError {
  int64_t Code = 0;
  std::string Text;
  NodeRef ErrorNode;
  NodeRef RawNode;
  // "info query returned status %d: %s", "... unknown error: %s", "... unexpected response: %s"
  // or "unknown info query error".
  std::string message() const;
};
pv::Error makeIQError(IQError e);

// A request cut off by the end of the connection.
struct DisconnectedError {
  std::string Action;
  NodeRef Node;
};
pv::Error makeDisconnectedError(std::string action, NodeRef node);  // "websocket disconnected before %s returned response"

// "missing <%s> element in %s"
pv::Error makeElementMissingError(std::string_view tag, std::string_view in);

// A readable error that carries the IQError behind it.
pv::Error wrapIQError(const pv::Error& human, const pv::Error& iq);

struct DownloadHTTPError {
  int StatusCode = 0;
};
pv::Error makeDownloadHTTPError(int statusCode);  // "download failed with status code %d"

extern const pv::Error ErrIQNotAuthorized;  // IQError{401, "not-authorized"}
extern const pv::Error ErrIQForbidden;      // IQError{403, "forbidden"}
extern const pv::Error ErrIQNotFound;       // IQError{404, "item-not-found"}
extern const pv::Error ErrIQRateOverLimit;  // IQError{429, "rate-overlimit"}
extern const pv::Error ErrIQDisconnected;   // DisconnectedError{"info query"}
extern const pv::Error ErrMediaDownloadFailedWith403;
extern const pv::Error ErrMediaDownloadFailedWith404;
extern const pv::Error ErrMediaDownloadFailedWith410;

// pv::is plus the records' own rules, along the whole cause chain of `err`.
bool matches(const pv::Error& err, const pv::Error& target);

}  // namespace tandri
