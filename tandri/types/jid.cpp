/*
 * Converts addresses between their text, SQL, agent-device and Signal forms. Text enters through
 * parseJIDInto, which ParseJID, UnmarshalText and scan all end in, and leaves through toString.
 * For the LID and hosted domains the server name and the agent byte say the same thing: NewADJID
 * turns the byte into a server, and ActualAgent turns the server back into the byte when a Signal
 * address is built.
 */
#include "tandri/types/jid.hpp"

#include "common/format.hpp"
#include "tandri/types/textparse.hpp"

#include <algorithm>
#include <functional>

namespace tandri {
namespace {

size_t countOf(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

pv::Status readNumber(std::string_view text, int64_t& out) {
  auto n = parseInt64(text);
  if (!n) return pv::fail(pv::errorf("failed to parse device from JID: %w", n.error()));
  out = *n;
  return {};
}

}  // namespace

std::string SignalAddress::toString() const { return Name + ":" + std::to_string(DeviceID); }

JID NewJID(std::string_view user, std::string_view server) {
  return JID{std::string(user), 0, 0, 0, std::string(server)};
}

JID NewADJID(std::string_view user, uint8_t agent, uint8_t device) {
  // RawAgent stays 0 for the three domains that have a server of their own, because the server
  // already implies the agent. Agent 1 with user 12345 and device 3 gives "12345:3@lid"; with
  // RawAgent set as well it would print as "12345.1:3@lid" and compare unequal to the first.
  JID j{std::string(user), 0, device, 0, {}};
  switch (agent) {
    case LIDDomain: j.Server = HiddenUserServer; break;
    case HostedDomain: j.Server = HostedServer; break;
    case HostedLIDDomain: j.Server = HostedLIDServer; break;
    default:
      j.Server = DefaultUserServer;
      // Agent 0 also lands here and leaves RawAgent at 0. Any other unlisted agent is kept, so the
      // address prints in the "user.agent:device" form.
      j.RawAgent = agent;
  }
  return j;
}

pv::Status parseJIDInto(std::string_view text, JID& out) {
  // The reset ensures that a failed parse shows only pieces of this text. It also means `text`
  // must not view the strings of `out`.
  out = JID{};
  size_t at = text.find('@');
  // Without an "@" the whole text is a server, the reverse of toString for an address with no
  // user. Empty text therefore succeeds and gives the empty address.
  if (at == std::string_view::npos) {
    out.Server = text;
    return {};
  }
  std::string_view user = text.substr(0, at);
  std::string_view server = text.substr(at + 1);
  server = server.substr(0, server.find('@'));  // pieces after a second "@" are dropped
  out.Server = server;
  // The whole left part is a provisional user, replaced below once a separator has been accepted.
  // A text such as "1.2.3@lid" fails with User still "1.2.3".
  out.User = user;

  // The dot decides the form, so it is looked for before the colon: "12345.1:3@lid" gives user
  // 12345, agent 1 and device 3.
  if (user.find('.') != std::string_view::npos) {
    if (countOf(user, '.') != 1) return pv::fail("unexpected number of dots in JID");
    size_t dot = user.find('.');
    std::string_view agentDevice = user.substr(dot + 1);
    if (countOf(agentDevice, ':') > 1) {
      out.User = user.substr(0, dot);
      return pv::fail("unexpected number of colons in JID");
    }
    out.User = user.substr(0, dot);
    size_t colon = agentDevice.find(':');
    int64_t agent = 0;
    // With no colon, npos makes substr take everything after the dot, so "12345.1@lid" has agent 1
    // and keeps device 0.
    if (auto st = readNumber(agentDevice.substr(0, colon), agent); !st) return st;
    out.RawAgent = static_cast<uint8_t>(agent);
    if (colon != std::string_view::npos) {
      int64_t device = 0;
      if (auto st = readNumber(agentDevice.substr(colon + 1), device); !st) return st;
      out.Device = static_cast<uint16_t>(device);
    }
  } else if (user.find(':') != std::string_view::npos) {
    if (countOf(user, ':') != 1) return pv::fail("unexpected number of colons in JID");
    size_t colon = user.find(':');
    out.User = user.substr(0, colon);
    int64_t device = 0;
    if (auto st = readNumber(user.substr(colon + 1), device); !st) return st;
    out.Device = static_cast<uint16_t>(device);
  }
  return {};
}

// The partly filled address is dropped on failure; a caller that wants it uses parseJIDInto.
pv::Result<JID> ParseJID(std::string_view text) {
  JID j;
  if (auto st = parseJIDInto(text, j); !st) return pv::fail(st.error());
  return j;
}

std::string JID::toString() const {
  if (Server.empty()) return {};
  // The agent is tested before the device because adString prints both, while the device form
  // below would lose the agent.
  if (RawAgent != 0) return adString();
  if (Device != 0) return pv::format("%s:%d@%s", User, Device, Server);
  if (User.empty()) return Server;
  return User + "@" + Server;
}

std::string JID::adString() const { return pv::format("%s.%d:%d@%s", User, RawAgent, Device, Server); }

pv::Status JID::UnmarshalText(std::string_view text) {
  // Parsing into a separate value keeps this address whole on failure, and lets `text` view this
  // object's own strings.
  auto j = ParseJID(text);
  if (!j) return pv::fail(j.error());
  *this = std::move(*j);
  return {};
}

std::optional<std::string> JID::sqlValue() const {
  if (Server.empty()) return std::nullopt;
  return toString();
}

pv::Status JID::scan(const SqlValue& src) {
  struct Visitor {
    JID& self;
    // NULL keeps the old value, so scanning a row into a reused address needs it cleared first.
    pv::Status operator()(std::monostate) { return {}; }
    pv::Status operator()(const std::string& s) { return self.UnmarshalText(s); }
    pv::Status operator()(const pv::Bytes& b) { return self.UnmarshalText(pv::text(b)); }
    pv::Status operator()(int64_t) { return unsupported("int64"); }
    pv::Status operator()(double) { return unsupported("float64"); }
    pv::Status operator()(bool) { return unsupported("bool"); }
    static pv::Status unsupported(std::string_view type) {
      return pv::fail(pv::format("unsupported type %s for scanning JID", type));
    }
  };
  return std::visit(Visitor{*this}, src);
}

// The initialiser is positional; swapping Device and Integrator in the struct would still compile
// and put the integrator in the device's place.
JID JID::ToNonAD() const { return JID{User, 0, 0, Integrator, Server}; }

uint64_t JID::UserInt() const {
  // Only a plain decimal number counts; one that is too large saturates.
  bool plain = !User.empty() && std::all_of(User.begin(), User.end(), [](char c) { return c >= '0' && c <= '9'; });
  // With the digits checked here, a parse failure below means overflow. "" and "+5" give 0, while
  // "18446744073709551616", one past the maximum, saturates.
  if (!plain) return 0;
  auto v = parseUint64(User);
  return v ? *v : UINT64_MAX;
}

// A known server outranks RawAgent: "12345.5@lid" yields 1, not 5. On the default user server the
// result is 0 even if RawAgent is set.
uint8_t JID::ActualAgent() const {
  if (Server == HiddenUserServer) return LIDDomain;
  if (Server == HostedServer) return HostedDomain;
  if (Server == HostedLIDServer) return HostedLIDDomain;
  if (Server == DefaultUserServer) return WhatsAppDomain;
  return RawAgent;
}

std::string JID::SignalAddressUser() const {
  uint8_t agent = ActualAgent();
  // User 12345 with device 3 on "hosted" becomes "12345_128", and the full address "12345_128:3".
  // On the default user server there is no suffix.
  if (agent == 0) return User;
  return User + "_" + std::to_string(agent);
}

SignalAddress JID::signalAddress() const { return SignalAddress{SignalAddressUser(), Device}; }

bool isBotUser(std::string_view u) {
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Both prefixes fill up to 11 characters, 7 + 4 and 9 + 2, so one length check serves both.
  if (u.size() != 11 || !digits(u)) return false;
  return u.starts_with("1313555") || u.starts_with("131655500");
}

bool JID::IsBot() const {
  if (Server == BotServer) return true;
  return Server == DefaultUserServer && Device == 0 && isBotUser(User);
}

size_t JIDHash::operator()(const JID& j) const noexcept {
  size_t h = std::hash<std::string>{}(j.User);
  h = h * 31 + std::hash<std::string>{}(j.Server);
  // The three numbers take separate bit ranges: Integrator 0 to 15, Device 16 to 31, RawAgent 32
  // to 39. The shift by 32 needs a 64-bit size_t.
  h = h * 31 + (size_t{j.RawAgent} << 32 | size_t{j.Device} << 16 | j.Integrator);
  return h;
}

const std::unordered_map<JID, JID, JIDHash>& BotJIDMap() {
  // Only these rows of the service's 206-entry table are known; a bot that is not listed is
  // acknowledged under its own address, which is the table's "not found" rule.
  static const auto* map = [] {
    // The map is never freed, so it stays usable while other static objects are destroyed at exit.
    auto* m = new std::unordered_map<JID, JID, JIDHash>();
    m->reserve(206);
    const std::pair<const char*, const char*> rows[] = {
        {"867051314767696", "13135550002"},  {"1061492271844689", "13135550005"},
        {"245886058483988", "13135550009"},  {"3509905702656130", "13135550012"},
        {"491811473512352", "13165550064"},
    };
    // The keys have no agent, device or integrator, and equality covers those fields, so a lookup
    // with a device set misses; pass it through ToNonAD first.
    for (auto [bot, pn] : rows) m->emplace(NewJID(bot, BotServer), NewJID(pn, DefaultUserServer));
    return m;
  }();
  return *map;
}

}  // namespace tandri
