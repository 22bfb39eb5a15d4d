// JID: the address of every party in the protocol (users by phone number or LID, their devices,
// groups, broadcast lists, channels, bots, hosted and interop users, the server itself).
//
// A small value type; equality and hashing cover all five fields, Integrator included, so an
// address parsed back from its text (which never carries the integrator) can differ from the one
// that was printed. The Signal address form (signalAddress().toString(), e.g. "12345_1:3") is the
// key under which sessions and identity keys are stored: changing it orphans stored data.
//
// Naming: record fields and the operations the protocol names keep those names (User, ParseJID,
// ToNonAD); helpers of our own are lowerCamel.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/types/protocol_constants.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace tandri {

// Servers that are not left to the implementer (the domain-shaped ones are in protocol_constants).
inline constexpr std::string_view HiddenUserServer = "lid";
inline constexpr std::string_view BroadcastServer = "broadcast";
inline constexpr std::string_view NewsletterServer = "newsletter";
inline constexpr std::string_view BotServer = "bot";
inline constexpr std::string_view HostedServer = "hosted";
inline constexpr std::string_view HostedLIDServer = "hosted.lid";
inline constexpr std::string_view MessengerServer = "msgr";
inline constexpr std::string_view InteropServer = "interop";

// Agent (domain) bytes.
inline constexpr uint8_t WhatsAppDomain = 0;
inline constexpr uint8_t LIDDomain = 1;
inline constexpr uint8_t HostedDomain = 128;
inline constexpr uint8_t HostedLIDDomain = 129;

// The Signal-protocol address of a device: a name and a 32-bit device id.
struct SignalAddress {
  std::string Name;
  uint32_t DeviceID = 0;
  // "name:device"; the storage key of sessions and identities.
  std::string toString() const;
};

// A value read from or written to an SQL column: NULL, integer, real, boolean, text or blob.
using SqlValue = std::variant<std::monostate, int64_t, double, bool, std::string, pv::Bytes>;

struct JID {
  std::string User;
  uint8_t RawAgent = 0;
  uint16_t Device = 0;
  uint16_t Integrator = 0;
  std::string Server;

  bool operator==(const JID&) const = default;

  // The text form: "" without a server; "user.agent:device@server" when RawAgent is set;
  // "user:device@server" with a device; "server" without a user; else "user@server".
  std::string toString() const;
  // Always "user.agent:device@server", also for agent and device 0.
  std::string adString() const;
  std::string MarshalText() const { return toString(); }
  // Parses `text`; on error returns it and leaves this address unchanged.
  [[nodiscard]] pv::Status UnmarshalText(std::string_view text);

  // SQL column form: NULL (nullopt) for an empty address, else the text form.
  std::optional<std::string> sqlValue() const;
  // NULL changes nothing; text and blob are parsed (stored on success); other kinds fail with
  // "unsupported type %T for scanning JID".
  [[nodiscard]] pv::Status scan(const SqlValue& src);

  // True when Server is empty (a user part alone does not make an address).
  bool isEmpty() const { return Server.empty(); }
  bool IsZero() const { return Server.empty(); }
  // The user-level address: agent and device dropped, integrator kept.
  JID ToNonAD() const;
  // User as an unsigned decimal: 0 for non-numbers, UINT64_MAX when it overflows.
  uint64_t UserInt() const;
  // The agent that the server implies; RawAgent for servers that imply none.
  uint8_t ActualAgent() const;
  // User, or "user_agent" when the actual agent is not 0.
  std::string SignalAddressUser() const;
  SignalAddress signalAddress() const;
  // On the bot server, or a bot-numbered main device on the phone-number user server.
  bool IsBot() const;
};

JID NewJID(std::string_view user, std::string_view server);
// The address of the binary format's agent-device form: the agent picks the server.
JID NewADJID(std::string_view user, uint8_t agent, uint8_t device);

// Parses the text form into `out`. On failure `out` holds the address as far as it was parsed
// (callers that read mutation indexes use it), and the error says why.
[[nodiscard]] pv::Status parseJIDInto(std::string_view text, JID& out);
[[nodiscard]] pv::Result<JID> ParseJID(std::string_view text);

// True for "1313555" + 4 digits and "131655500" + 2 digits (the bot user pattern).
bool isBotUser(std::string_view user);

inline const JID EmptyJID{};
inline const JID ServerJID{"", 0, 0, 0, std::string(DefaultUserServer)};
inline const JID StatusBroadcastJID{"status", 0, 0, 0, std::string(BroadcastServer)};
inline const JID PSAJID{"0", 0, 0, 0, std::string(DefaultUserServer)};
inline const JID MuseJID{"1807055946647697", 0, 0, 0, std::string(BotServer)};
inline const JID MetaAISideChatJID{"2942131436135992", 0, 0, 0, std::string(BotServer)};

struct JIDHash {
  size_t operator()(const JID& j) const noexcept;
};

// Bot address -> the phone-number address that acknowledgements name instead. Built once.
const std::unordered_map<JID, JID, JIDHash>& BotJIDMap();

}  // namespace tandri

template <>
struct std::hash<tandri::JID> : tandri::JIDHash {};
