// Message reporting tokens: a 16-byte keyed digest over selected fields of the encoded message,
// attached as <reporting><reporting_token v="2">token</reporting_token></reporting> when the
// client's SendReportingTokens is on (off by default) and the message has a message secret.
//
// Content: the encoded message walked field by field against the built-in field table; a field
// with an entry is kept as it is, or, when the entry has sub-entries or marks a nested message,
// rebuilt from what the walk keeps inside it (nothing kept: field dropped). Kept fields are
// ordered by field number. Wire types 3, 4, 6 and 7 empty the level; a varint that does not end
// within 10 bytes or the input ends the walk with what was kept. Nothing is read past the input.
// Key: HKDF-SHA256 of the message secret, no salt, info = id ‖ sender ‖ chat ‖ "Report Token"
// (addresses without agent and device). Token: the first 16 bytes of HMAC-SHA256(key, content).
#pragma once

#include "tandri/client.hpp"

#include <vector>

namespace tandri {

struct reportingField {
  int FieldNumber = 0;
  bool IsMessage = false;
  std::vector<reportingField> Subfields;
};

// The built-in table, parsed once.
const std::vector<reportingField>& getReportingFields();
pv::Bytes extractReportingTokenContent(pv::ByteView data, const std::vector<reportingField>& fields);
pv::Bytes getReportingToken(pv::ByteView encodedMessage);

bool shouldIncludeReportingToken(const Client& cli, const WAWebProtobufsE2E::Message& msg);
Node getMessageReportingToken(pv::ByteView encodedMessage, const WAWebProtobufsE2E::Message& msg, const JID& sender,
                              const JID& chat, const std::string& id);

}  // namespace tandri
