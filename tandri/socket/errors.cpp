/*
 * Defines the shared error values and the two helpers that attach a typed payload to an error's
 * text.
 */
#include "tandri/socket/errors.hpp"

namespace tandri {

const pv::Error ErrDialFailed = pv::Error::named("failed to dial whatsapp web websocket");
const pv::Error ErrFrameTooLarge = pv::Error::named("frame too large");
const pv::Error ErrSocketAlreadyOpen = pv::Error::named("frame socket is already open");
const pv::Error ErrSocketClosed = pv::Error::named("frame socket is closed");

pv::Error withStatusCode(pv::Error cause, int statusCode) {
  // The text must be read before cause is moved into the payload; within one call the argument
  // order would be unspecified.
  std::string text = cause.message();
  return pv::Error::withPayload(std::move(text), ErrWithStatusCode{std::move(cause), statusCode});
}

pv::Error networkError(std::string message, int sysErrno) {
  return pv::Error::withPayload(std::move(message), NetworkError{sysErrno});
}

}  // namespace tandri
