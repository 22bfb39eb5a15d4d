// The four routes of SendMessage. Each encodes the message, builds the stanza (stanza.hpp),
// encrypts what needs encrypting, sends it and returns the encoded stanza (kept for a resend
// after a reconnect) and, for one-to-one and group sends, the participant hash.
//
// sendDM: the recipient's and the own account's devices; the own other devices get the
//   DeviceSentMessage copy, the sending device nothing; then the reporting token, then
//   "tctoken" (a usable trusted-contact token) or else "cstoken"; after the send, a new own
//   token is issued in the background when one is due for the contact.
// sendGroup: one sender-key encryption (skmsg) for everybody plus the sender-key distribution
//   message in a pairwise part for every member device (hosted devices left out for groups, so
//   also out of "phash"); sender key name = (group text, own LID Signal address).
// sendNewsletter: plaintext, "edit" 3 (admin edit) or 8 (admin revoke, empty plaintext).
// sendPeerMessage: one part for the own phone, an existing session required.
#pragma once

#include "tandri/client.hpp"

namespace tandri {

struct RouteResult {
  std::string phash;
  pv::Bytes data;
};

pv::Result<RouteResult> sendDM(Client& cli, const Context& ctx, const JID& ownID, const JID& to, const std::string& id,
                               WAWebProtobufsE2E::Message& msg, MessageDebugTimings& timings,
                               const nodeExtraParams& extra);
pv::Result<RouteResult> sendGroup(Client& cli, const Context& ctx, const JID& ownID, const JID& to,
                                  const std::vector<JID>& participants, const std::string& id,
                                  WAWebProtobufsE2E::Message& msg, MessageDebugTimings& timings,
                                  const nodeExtraParams& extra);
pv::Result<RouteResult> sendNewsletter(Client& cli, const Context& ctx, const JID& to, const std::string& id,
                                       const WAWebProtobufsE2E::Message& msg, const std::string& mediaID,
                                       MessageDebugTimings& timings);
pv::Result<RouteResult> sendPeerMessage(Client& cli, const Context& ctx, const JID& to, const std::string& id,
                                        const WAWebProtobufsE2E::Message& msg, MessageDebugTimings& timings);

}  // namespace tandri
