// The stored form of Signal session and sender-key records: a compact JSON object per record,
// converted to and from the protobuf bytes in which libsignal-protocol-c serialises them.
//
// Session: {"SessionState":<state|null>,"PreviousStates":[<state>...]}; a state is
//   {"LocalIdentityPublic","LocalRegistrationID","NeedsRefresh","PendingKeyExchange","PendingPreKey",
//    "PreviousCounter","ReceiverChains","RemoteIdentityPublic","RemoteRegistrationID","RootKey",
//    "SenderBaseKey","SenderChain","SessionVersion"} in that order; a chain is
//   {"SenderRatchetKeyPublic","SenderRatchetKeyPrivate","ChainKey":{"Key","Index"},
//    "MessageKeys":[{"CipherKey","MacKey","IV","Index"}]}; a pending pre-key is
//   {"PreKeyID":{"Value","IsEmpty"}|null,"SignedPreKeyID","BaseKey"}; a pending key exchange is
//   {"Sequence","LocalBaseKeyPublic","LocalBaseKeyPrivate","LocalRatchetKeyPublic",
//    "LocalRatchetKeyPrivate","LocalIdentityKeyPublic","LocalIdentityKeyPrivate"}.
// Sender key: {"SenderKeyStates":[{"Keys":[{"Iteration","IV","CipherKey","Seed"}],"KeyID",
//   "SenderChainKey":{"Iteration","ChainKey"},"SigningKeyPrivate","SigningKeyPublic"}]}.
//
// Every key is always written. Bytes are standard padded base64, absent bytes null, absent objects
// null, lists arrays. Public keys keep the library's 33-byte form (type byte 5 first), except the six
// keys of a pending key exchange, which are 32 raw bytes. A sender message key is kept by the
// library as its seed only; the IV and cipher key written beside it are derived from the seed as the
// Signal protocol does (HKDF-SHA256, no salt, info "WhisperGroup", 48 bytes: IV then key).
//
// Reading accepts what writing produces and what other writers of the same form produce: missing
// keys and nulls are absent values, "" is absent bytes, a pre-key id with "IsEmpty" true is absent.
// Anything else that does not fit is an error naming the key.
#pragma once

#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace tandri::store {

[[nodiscard]] pv::Result<std::string> sessionRecordToJSON(pv::ByteView libraryBytes);
[[nodiscard]] pv::Result<pv::Bytes> sessionRecordFromJSON(std::string_view json);

[[nodiscard]] pv::Result<std::string> senderKeyRecordToJSON(pv::ByteView libraryBytes);
[[nodiscard]] pv::Result<pv::Bytes> senderKeyRecordFromJSON(std::string_view json);

}  // namespace tandri::store
