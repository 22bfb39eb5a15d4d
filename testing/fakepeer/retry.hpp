// The retry receipt a device sends when it cannot decrypt a message stanza: it asks the sender
// to encrypt the message again and, from the second attempt on, hands over fresh keys so that the
// sender builds a new pairwise session (a device that lost its keys, or one that a restart of a
// test server made anew). Test-only.
//
//   <receipt from=device id=… t=… type="retry">
//     <retry count=N id=… t=… v="1"/>
//     <registration>4 bytes, big-endian</registration>
//     [<keys><type>05</type><identity>32 bytes</identity>
//            <key><id>3 bytes</id><value>32 bytes</value></key>
//            <skey><id/><value/><signature>64 bytes</signature></skey></keys>]
//   </receipt>
// A fake peer has no account record, so its keys carry no "device-identity".
#pragma once

#include "tandri/binary/node.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <cstdint>
#include <string>

namespace tandri::testing {

// `t` is the failed stanza's time (Unix seconds); `keys` null: no "keys" child.
Node retryReceiptStanza(const JID& from, const std::string& id, int64_t t, int count, uint32_t registrationID,
                        const PeerBundle* keys);

}  // namespace tandri::testing
