// Per-device encryption of outgoing messages with the pairwise Signal sessions.
//
// encryptMessageForDevices, for a whole device list: the own device and own LID are skipped;
// phone-number devices with a known LID are encrypted with the session under the LID (their
// stored sessions are moved there first) but keep their phone-number address in "jid"; every
// session is read in one prefetch, bundles for devices without one come in one query, changed
// sessions are written back in one batch. A device that fails is logged and left out; the call
// fails only on a LID-store or prefetch failure, an ended context, or a failed write-back.
//
// Part form: <to jid=wire><enc v="2" type="pkmsg"|"msg" [extra attrs]>ciphertext</enc></to>.
// Plaintext is padded first (padMessage of the receiving road: 1 to 15 bytes of their count).
#pragma once

#include "tandri/client.hpp"

#include <map>
#include <optional>
#include <vector>

namespace tandri {

struct EncryptedParts {
  NodeList parts;
  bool includeIdentity = false;
};

pv::Result<EncryptedParts> encryptMessageForDevices(Client& cli, const Context& ctx, const std::vector<JID>& devices,
                                                    const std::string& id, const pv::Bytes& msgPlaintext,
                                                    const std::optional<pv::Bytes>& dsmPlaintext,
                                                    const AttrMap& encAttrs);

struct EncryptedNode {
  Node node;
  bool includeIdentity = false;
};

pv::Result<EncryptedNode> encryptMessageForDeviceAndWrap(Client& cli, const Context& ctx, const pv::Bytes& plaintext,
                                                         const JID& wireIdentity, const JID& encryptionIdentity,
                                                         const PreKeyBundle* bundle, const AttrMap& encAttrs,
                                                         const std::map<std::string, bool>* existingSessions);

// `existingSessions` may be null (then the store is asked); without `bundle` a session must exist.
pv::Result<EncryptedNode> encryptMessageForDevice(Client& cli, const Context& ctx, const pv::Bytes& plaintext,
                                                  const JID& to, const PreKeyBundle* bundle, const AttrMap* encAttrs,
                                                  const std::map<std::string, bool>* existingSessions);

}  // namespace tandri
