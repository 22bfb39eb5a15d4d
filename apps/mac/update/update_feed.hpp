// The signed update feed: its entry, the Ed25519 key it is signed with, the check that verifies
// the detached signature before a byte of the document is parsed, and the rule that picks between
// doing nothing, upgrading and going back. Pure functions; no I/O.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace postvine::update {

// A raw 32-byte Ed25519 public key that OpenSSL accepted as one.
class PublicKey {
 public:
  // From the standard base64 (padded, no line breaks) of the raw key; empty for anything else.
  static std::optional<PublicKey> fromBase64(std::string_view text);
  static std::optional<PublicKey> fromRaw(pv::ByteView raw);
  // Pure Ed25519 (not the prehashed variant) of `message`; a signature that is not 64 bytes fails.
  bool verifies(pv::ByteView message, pv::ByteView signature) const;

 private:
  std::array<uint8_t, 32> raw_{};
};

struct Feed {
  std::string version;
  std::string url;
  std::string signature;  // standard base64 of the archive's Ed25519 signature
  std::optional<std::string> notes;
  std::optional<double> released;
  std::optional<std::vector<std::string>> rollbackFrom;
};

enum class Decision { none, upgrade, rollback };

// 2 to 4 dot-separated pieces of ASCII digits, at most 32 characters in all.
bool isValidVersion(std::string_view version);

// The feed's address with ".sig" added to its last path component; query and fragment stay.
std::string signatureURL(std::string_view feedURL);

// Upgrade to a newer version, or go back to an older one that lists `current` in rollbackFrom;
// never to a version in `skipped`.
Decision decide(const Feed& feed, std::string_view current, const std::set<std::string>& skipped);

// The JSON document of a feed entry; other keys are ignored. Fails on a missing required key, a
// value of the wrong type, or text that is not one JSON object.
pv::Result<Feed> parseFeed(std::string_view json);
std::string encodeFeed(const Feed& feed);  // optional fields only when present

// The signature file is UTF-8 text holding the standard base64 of the signature of the exact feed
// bytes, white space allowed only around it. Empty when the signature does not verify (checked
// first), the document does not parse, or a version in it is not valid.
std::optional<Feed> verifiedFeed(pv::ByteView feed, pv::ByteView signatureFile, const PublicKey& key);

// The archive's signature as carried by the feed: strict base64, nothing trimmed.
bool archiveSignatureValid(pv::ByteView archive, std::string_view signatureBase64, const PublicKey& key);

}  // namespace postvine::update
