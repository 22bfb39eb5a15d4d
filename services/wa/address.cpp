/*
 * Turns address text from a request into a JID, or into a 400 error that names the field. Both
 * parsers go through parseAddress, which checks the bytes and the single "@" before ParseJID and
 * then drops agent and device. Only after that do they test the server and the shape of the user
 * part, so those tests see the bare user.
 */
#include "services/wa/address.hpp"

#include "services/wa/api.hpp"

#include <algorithm>

namespace pv::wa {

using tandri::JID;

namespace {

constexpr size_t kMaxDigits = 20;

bool digits(std::string_view s) {
  return !s.empty() && s.size() <= kMaxDigits && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits at the first dash only, so "1-2-3" leaves "2-3" as the second run and is refused, as is
// "-5" with its empty first run.
bool groupID(std::string_view s) {
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return digits(s);
  return digits(s.substr(0, dash)) && digits(s.substr(dash + 1));
}

bool personServer(std::string_view s) {
  return s == tandri::DefaultUserServer || s == tandri::HiddenUserServer || s == tandri::BotServer;
}

pv::Error refuse(std::string_view field, std::string_view what) {
  return badRequest(std::string(field) + ": " + std::string(what));
}

// Every address: not empty, printable ASCII only (the bytes a message id may have, too).
pv::Status printable(std::string_view text, std::string_view field) {
  if (text.empty()) return pv::fail(refuse(field, "empty"));
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < 0x21 || c > 0x7E) return pv::fail(refuse(field, "has a byte that is not printable ASCII"));
  }
  return {};
}

// The shape every address shares, then ParseJID for the user, agent and device split.
pv::Result<JID> parseAddress(std::string_view text, std::string_view field) {
  if (auto st = printable(text, field); !st) return pv::fail(st.error());
  if (std::count(text.begin(), text.end(), '@') != 1) return pv::fail(refuse(field, "not an address (user@server)"));
  auto j = tandri::ParseJID(text);
  if (!j) return pv::fail(refuse(field, "not an address (user@server)"));
  return j->ToNonAD();
}

}  // namespace

pv::Result<JID> parseChat(std::string_view text, ChatUse use, std::string_view field) {
  auto j = parseAddress(text, field);
  if (!j) return j;
  const std::string& server = j->Server;
  // Channels pass for message and lookup, the broadcast server for message alone.
  bool known = personServer(server) || server == tandri::GroupServer ||
               (use != ChatUse::conversation && server == tandri::NewsletterServer) ||
               (use == ChatUse::message && server == tandri::BroadcastServer);
  if (!known) {
    switch (use) {
      case ChatUse::conversation: return pv::fail(refuse(field, "not a user, LID, bot or group address"));
      case ChatUse::message: return pv::fail(refuse(field, "not a user, LID, bot, group, channel or status address"));
      case ChatUse::lookup: return pv::fail(refuse(field, "not a user, LID, bot, group or channel address"));
    }
  }
  if (server == tandri::BroadcastServer) {
    // Compares the user part, since the server alone would let other broadcast lists through.
    if (j->User != tandri::StatusBroadcastJID.User) return pv::fail(refuse(field, "the only broadcast list is status@broadcast"));
  } else if (server == tandri::GroupServer) {
    if (!groupID(j->User)) return pv::fail(refuse(field, "a group id is 1 to 20 digits, or two such runs joined by \"-\""));
  } else if (!digits(j->User)) {
    return pv::fail(refuse(field, "the user part is 1 to 20 digits"));
  }
  return j;
}

pv::Result<JID> parsePerson(std::string_view text, std::string_view field) {
  auto j = parseAddress(text, field);
  if (!j) return j;
  if (!personServer(j->Server)) return pv::fail(refuse(field, "not a user, LID or bot address"));
  if (!digits(j->User)) return pv::fail(refuse(field, "the user part is 1 to 20 digits"));
  return j;
}

pv::Status checkMessageID(std::string_view id, std::string_view field) {
  // The rule itself lives in the tandri library; only its fault is put into words here, behind the
  // field's name.
  tandri::MessageIDFault fault = tandri::checkMessageID(id);
  if (fault != tandri::MessageIDFault::None) return pv::fail(refuse(field, tandri::describe(fault)));
  return {};
}

}  // namespace pv::wa
