// Device lists: the user-sync ("usync") query, the per-user device cache behind GetUserDevices,
// the Messenger "fbid:devices" query and the participant-list hash.
//
// Cache rules: keyed by the user address (no agent, no device, all five fields compared); an
// entry with no devices counts as missing; entries are replaced by every successful query and by
// device notifications, and dropped when a sent message's ack reports another participant hash.
// GetUserDevices holds userDevicesCacheLock for its whole run, network included, so two lookups
// never query one user at the same time.
//
// participantListHashV2: every device in its full form "user.agent:device@server" (agent and
// device always written), sorted bytewise, joined without separator, SHA-256, first 6 bytes in
// standard base64 without padding, "2:" in front. Duplicates count; the empty list hashes "".
#pragma once

#include "tandri/client.hpp"

#include <string>
#include <vector>

namespace tandri {

std::string participantListHashV2(const std::vector<JID>& devices);

// The devices of a "devices" element holding a "device-list"; an empty list for anything else.
// Hosted devices move to "hosted" (or "hosted.lid" for a user on "lid").
std::vector<JID> parseDeviceList(const JID& user, const Node& devices);
// The devices of a Messenger device list and its "dhash"; the element's own tag is not read.
deviceCache parseFBDeviceList(const JID& user, const Node& devices);

// Messenger users in chunks of at most 15, one query each; called with userDevicesCacheLock held.
pv::Result<std::vector<JID>> getFBIDDevices(Client& cli, const Context& ctx, const std::vector<JID>& jids);
pv::Result<Node> getFBIDDevicesInternal(Client& cli, const Context& ctx, const std::vector<JID>& jids);

// Drops the cached device list of one user (a participant-hash mismatch).
void dropCachedDevices(Client& cli, const JID& user);

}  // namespace tandri
