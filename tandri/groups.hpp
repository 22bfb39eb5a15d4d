// Group, user and name records of the client's query side, and the element readers that have no
// client state: group members and member lists, linked groups, verified-name certificates.
//
// Participant cache entries (groupMetaCache) are immutable once stored in the client's map: a
// change builds a new entry and replaces the shared pointer, so a reader keeps a consistent entry
// without the lock.
//
// Verified names: a certificate yields a verified name (which is then stored and shown as the
// business's name) only when its `signature` is a valid XEdDSA signature over the `details` bytes
// under the key that the trust table holds for the details' `issuer`; any other certificate is
// refused with ErrVerifiedNameUnchecked, which callers log and treat like one that does not
// decode. The product's table is empty (no issuer key is known to this build), so no business
// name is presented as verified until one is configured; tests install their own issuer.
#pragma once

#include "common/error.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/store/stores.hpp"
#include "tandri/types/group.hpp"
#include "tandri/types/message.hpp"
#include "tandri/util/keys.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace WAWebProtobufsE2E {
class Message;
}

namespace tandri {

// One group's members as group sending needs them.
struct groupMetaCache {
  tandri::AddressingMode AddressingMode;
  bool CommunityAnnouncementGroup = false;
  bool ReadOnly = false;
  std::vector<JID> Members;
  std::vector<JID> Admins;

  // Whether `sender` may send `msg` here: always outside announcement mode and for the kinds of
  // message every member may send in it (votes, reactions, event and question answers, comments);
  // otherwise only an admin.
  bool CanSend(const JID& sender, const WAWebProtobufsE2E::Message& msg) const;
};
using GroupMetaRef = std::shared_ptr<const groupMetaCache>;

// A member of a group element. Problems of the required attributes go into `ag`.
GroupParticipant parseParticipant(AttrUtility& ag, const Node& child);
// The "participant" children of an add/remove/promote/demote change: their addresses and the
// LID/phone-number pairs they reveal. Children that are not a participant with a JID are skipped.
std::pair<std::vector<JID>, std::vector<store::LIDMapping>> parseParticipantList(const Node& node);
// The group element of a link or unlink change.
pv::Result<GroupLinkTarget> parseGroupLinkTargetNode(const Node& groupNode);

// Issuer name ("details.issuer") → the Curve25519 key that signs its certificates.
using VerifiedNameTrust = std::map<std::string, Key32>;
// The trust table that certificates are checked against (empty in the product). Test builds
// replace it before the first certificate is read.
const VerifiedNameTrust& verifiedNameTrust();
void setVerifiedNameTrustForTesting(VerifiedNameTrust trust);

// "verified name certificate is not signed by a trusted issuer"
extern const pv::Error ErrVerifiedNameUnchecked;

// The "verified_name" element: none for content that is not bytes; the decode error of the
// certificate or its details; ErrVerifiedNameUnchecked when its signature does not check out
// against `trust`; otherwise the record.
pv::Result<std::shared_ptr<const VerifiedName>> parseVerifiedNameContent(const Node& node,
                                                                          const VerifiedNameTrust& trust = verifiedNameTrust());
// The "business" element of a user query: its "verified_name" child, or none.
pv::Result<std::shared_ptr<const VerifiedName>> parseVerifiedName(const Node* business,
                                                                   const VerifiedNameTrust& trust = verifiedNameTrust());
// True when the record's signature is valid for its details under the issuer's trusted key.
bool verifiedNameChecks(const VerifiedName& vn, const VerifiedNameTrust& trust);

// Options of a profile-picture query; all empty by default.
struct GetProfilePictureParams {
  bool Preview = false;
  std::string ExistingID;
  bool IsCommunity = false;
  JID CommonGID;
  std::string InviteCode;
  std::string PersonaID;
};

// The host of group invite links ("https://" + host + "/" + code).
inline constexpr std::string_view GroupInviteLinkHost = "chat.whatsapp.com";

}  // namespace tandri
