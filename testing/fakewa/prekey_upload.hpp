// Reading and checking the client's pre-key upload, an "encrypt" set query:
//   <iq xmlns="encrypt" type="set">
//     <registration>4 bytes, big-endian registration id</registration>
//     <type>1 byte: 5</type>
//     <identity>32-byte identity public key</identity>
//     <list><key><id>3 bytes</id><value>32 bytes</value></key>…</list>
//     <skey><id>3 bytes</id><value>32 bytes</value><signature>64 bytes</signature></skey>
//   </iq>
// The signed pre-key's signature is XEdDSA under the identity key over 0x05 ‖ its public key.
#pragma once

#include "testing/fakewa/fake_wa.hpp"

namespace tandri::testing {

// Every field that could be read, and in `problem` the first thing wrong (empty: sound).
PreKeyUpload parsePreKeyUpload(const Node& iq);

// True for the upload query: "encrypt" set with a "registration" child.
bool isPreKeyUpload(const Node& iq);

}  // namespace tandri::testing
