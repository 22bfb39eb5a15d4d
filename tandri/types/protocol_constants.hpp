// Values of WhatsApp's public service that the protocol module talks to. Tests that run against
// the project's own fake server replace the endpoint, the origin and the root key through the
// client's or the socket's settings; nothing here is switched off for tests.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tandri {

// Address servers.
inline constexpr std::string_view DefaultUserServer = "s.whatsapp.net";  // also ServerJID's server
inline constexpr std::string_view GroupServer = "g.us";
inline constexpr std::string_view LegacyUserServer = "c.us";
// Profile-picture hosts must equal this domain or end in "." + it.
inline constexpr std::string_view WhatsAppNetworkDomain = "whatsapp.net";

// Endpoints.
inline constexpr std::string_view WebHost = "web.whatsapp.com";
inline constexpr std::string_view ChatURL = "wss://web.whatsapp.com/ws/chat";
inline constexpr std::string_view ChatOrigin = "https://web.whatsapp.com";
// QR text = "https://" + QRLinkHost + "/settings/linked_devices#" + fields.
inline constexpr std::string_view QRLinkHost = "wa.me";

// Curve25519 public key of WhatsApp's certificate authority for Noise certificates.
inline constexpr std::array<uint8_t, 32> WACertPubKey = {
    0x14, 0x23, 0x75, 0x57, 0x4d, 0x0a, 0x58, 0x71, 0x66, 0xaa, 0xe7, 0x1e, 0xbe, 0x51, 0x64, 0x37,
    0xc4, 0xa2, 0x8b, 0x73, 0xe3, 0x69, 0x5c, 0x6c, 0xe1, 0xf7, 0xf9, 0x54, 0x5d, 0xa8, 0xee, 0x6b};

}  // namespace tandri
