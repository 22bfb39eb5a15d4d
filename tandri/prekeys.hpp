// Conversions between pre-keys and their node form, and the decoding of other devices' pre-key
// bundles from the server's answers. The queries themselves are operations of Client.
#pragma once

#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/client.hpp"
#include "tandri/util/keys.hpp"

#include <vector>

namespace tandri {

Node preKeyToNode(const PreKey& key);
NodeList preKeysToNodes(const std::vector<PreKey>& keys);
// Id, public key and, for "skey" only, the signature; never a private key.
pv::Result<PreKey> nodeToPreKey(const Node& node);
// One "user" element of a bundle answer; its keys may sit in a "keys" child or directly in it.
pv::Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t deviceID, const Node& node);
// The answer to a bundle fetch: an entry per "user" element of its "list" child (of the answer
// itself when it has none), holding the bundle or why that device's element was refused. Fails
// only for an answer without any child.
pv::Result<PreKeyResps> preKeyRespsFromAnswer(const Node& answer);

}  // namespace tandri
