// Constants and fixed errors of the frame socket and the Noise transport.
//
// Wire form of one outgoing WebSocket message: the 4-byte connection header (first frame of a
// connection only), then the payload length as 3 bytes big-endian, then the payload. Incoming
// messages carry no header and may hold several frames or pieces of one.
#pragma once

#include "common/error.hpp"
#include "tandri/binary/token/token.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tandri {

inline constexpr size_t FrameLengthSize = 3;
// An outgoing payload must be shorter than this; the 3-byte prefix cannot express more.
inline constexpr size_t FrameMaxSize = size_t{1} << 24;
inline constexpr uint8_t WAMagicValue = 6;
// Sent once in front of the first frame of a connection; also the Noise prologue. The last byte
// is the version of the binary node format's token dictionaries.
inline constexpr std::array<uint8_t, 4> WAConnHeader = {'W', 'A', WAMagicValue, token::DictVersion};
// Largest incoming WebSocket message: one frame of the largest legal length with its prefix
// (3 + 2^24 - 1 bytes). A longer message fails the read and ends the connection.
inline constexpr size_t FrameReadLimit = FrameLengthSize + FrameMaxSize - 1;

extern const pv::Error ErrDialFailed;         // "failed to dial whatsapp web websocket"
extern const pv::Error ErrFrameTooLarge;      // "frame too large"
extern const pv::Error ErrSocketAlreadyOpen;  // "frame socket is already open"
extern const pv::Error ErrSocketClosed;       // "frame socket is closed"

// Payload of a dial error when the server answered the opening handshake with an HTTP response
// (typically one refusing the upgrade). Found with pv::as<ErrWithStatusCode>(err); the error's
// text is the cause's text.
struct ErrWithStatusCode {
  pv::Error cause;
  int StatusCode = 0;
};
pv::Error withStatusCode(pv::Error cause, int statusCode);

// Payload of an error of the network layer itself (resolving, dialling, TLS, reading, writing,
// its time-outs), as opposed to the peer's answers. SysErrno is the operating system's error
// number when the failure carried one (ECONNRESET, EPIPE …), else 0. Found with
// pv::as<NetworkError>(err) through any wrapping; the error's text is the given message.
struct NetworkError {
  int SysErrno = 0;
};
pv::Error networkError(std::string message, int sysErrno);

}  // namespace tandri
