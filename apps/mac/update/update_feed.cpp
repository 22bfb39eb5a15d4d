// Feed verification and decision. nlohmann's parser keeps its own stack (no recursion on the
// input's depth), and it only ever sees bytes whose signature verified.
#include "apps/mac/update/update_feed.hpp"

#include "apps/mac/core/app_config.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

namespace postvine::update {

// Two gates: the text must decode as standard base64, and the decoded bytes must then pass every
// check in fromRaw, so no key is built here directly.
std::optional<PublicKey> PublicKey::fromBase64(std::string_view text) {
  auto raw = pv::base64Decode(text, pv::B64::Std);
  if (!raw) return std::nullopt;
  return fromRaw(*raw);
}

// The OpenSSL key object is built only to see whether the library takes these bytes, then freed.
// Just the 32 raw bytes are kept, which leaves PublicKey a plain value that can be copied into a
// worker thread's lambda with no handle to share.
std::optional<PublicKey> PublicKey::fromRaw(pv::ByteView raw) {
  if (raw.size() != 32) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()), EVP_PKEY_free);
  if (!pkey) return std::nullopt;
  PublicKey key;
  std::copy(raw.begin(), raw.end(), key.raw_.begin());
  return key;
}

bool PublicKey::verifies(pv::ByteView message, pv::ByteView signature) const {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // A null digest selects pure Ed25519; the one-shot call is the only form Ed25519 supports.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The comparison with 1 matters: OpenSSL returns 0 for a mismatch and may return a negative
  // value for other errors, which would count as true if converted to bool.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

bool isValidVersion(std::string_view v) {
  // Every allowed character is ASCII, so a byte count bounds the scalar count exactly.
  if (v.size() > 32) return false;
  // len counts the digits of the current piece only. "1.20.3" ends with pieces 3 and len 1 and
  // passes.
  size_t pieces = 1, len = 0;
  for (char c : v) {
    if (c == '.') {
      // Catches a leading dot and two in a row, as in ".1" or "1..2".
      if (len == 0) return false;
      ++pieces;
      len = 0;
    } else if (c >= '0' && c <= '9') {
      ++len;
    } else {
      return false;
    }
  }
  // A trailing dot leaves len at 0, so "1.2." fails here, as does empty text; "12" fails for
  // having one piece.
  return len > 0 && pieces >= 2 && pieces <= 4;
}

std::string signatureURL(std::string_view url) {
  // The query or fragment is cut off first, so a slash inside it is not taken for part of the
  // path. "/mac/feed.json?ch=beta" becomes "/mac/feed.json.sig?ch=beta".
  size_t tail = url.find_first_of("?#");
  if (tail == std::string_view::npos) tail = url.size();
  std::string path(url.substr(0, tail));
  size_t scheme = path.find("://");
  // Skips the two slashes after the scheme, so root is the slash that starts the path. The
  // trimming below stops at it: "/mac/" becomes "/mac.sig", but "/" becomes "/.sig".
  size_t root = scheme == std::string::npos ? 0 : path.find('/', scheme + 3);
  if (root == std::string::npos) {
    path += "/";  // bare host: the path is "/", whose last component is empty
  } else {
    while (path.size() > root + 1 && path.back() == '/') path.pop_back();
  }
  return path + ".sig" + std::string(url.substr(tail));
}

Decision decide(const Feed& feed, std::string_view current, const std::set<std::string>& skipped) {
  // A skipped version is one this computer left because it failed here; going back to it is as
  // wrong as upgrading to it.
  if (skipped.count(feed.version)) return Decision::none;
  if (versionIsNewer(feed.version, current)) return Decision::upgrade;
  // Both conditions must hold: the feed's version is older, and the running one is listed as
  // exactly the same text. With feed 1.4.0 listing "1.5.0", a copy running 1.5.0 goes back, while
  // one running 1.5.1 stays.
  if (versionIsNewer(current, feed.version) && feed.rollbackFrom &&
      std::find(feed.rollbackFrom->begin(), feed.rollbackFrom->end(), current) != feed.rollbackFrom->end()) {
    return Decision::rollback;
  }
  return Decision::none;
}

pv::Result<Feed> parseFeed(std::string_view text) {
  using nlohmann::json;
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // an ordinary failure.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return pv::fail("update feed is not a JSON object");
  Feed f;
  // An empty text passes here; verifiedFeed rejects an empty version afterwards.
  auto text_field = [&](const char* key, std::string& out) -> pv::Status {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return pv::fail(std::string("update feed: \"") + key + "\" missing or not a text");
    out = it->get<std::string>();
    return {};
  };
  if (auto s = text_field("version", f.version); !s) return pv::fail(s.error());
  if (auto s = text_field("url", f.url); !s) return pv::fail(s.error());
  if (auto s = text_field("signature", f.signature); !s) return pv::fail(s.error());
  // An optional key may be absent, but a present one must have the right type: an explicit null
  // fails the whole feed.
  if (auto it = doc.find("notes"); it != doc.end()) {
    if (!it->is_string()) return pv::fail("update feed: \"notes\" is not a text");
    f.notes = it->get<std::string>();
  }
  if (auto it = doc.find("released"); it != doc.end()) {
    if (!it->is_number()) return pv::fail("update feed: \"released\" is not a number");
    f.released = it->get<double>();
  }
  if (auto it = doc.find("rollbackFrom"); it != doc.end()) {
    if (!it->is_array()) return pv::fail("update feed: \"rollbackFrom\" is not a list");
    std::vector<std::string> list;
    for (const json& v : *it) {
      if (!v.is_string()) return pv::fail("update feed: \"rollbackFrom\" holds a value that is not a text");
      list.push_back(v.get<std::string>());
    }
    f.rollbackFrom = std::move(list);
  }
  return f;
}

std::string encodeFeed(const Feed& f) {
  nlohmann::json doc = {{"version", f.version}, {"url", f.url}, {"signature", f.signature}};
  // Absent fields are left out rather than written as null, which parseFeed would refuse.
  if (f.notes) doc["notes"] = *f.notes;
  if (f.released) doc["released"] = *f.released;
  if (f.rollbackFrom) doc["rollbackFrom"] = *f.rollbackFrom;
  return doc.dump();
}

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool utf8Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = pv::utf8::decode(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}
}  // namespace

std::optional<Feed> verifiedFeed(pv::ByteView feed, pv::ByteView signatureFile, const PublicKey& key) {
  std::string_view sig = pv::text(signatureFile);
  if (!utf8Valid(sig)) return std::nullopt;
  while (!sig.empty() && isSpace(sig.front())) sig.remove_prefix(1);
  while (!sig.empty() && isSpace(sig.back())) sig.remove_suffix(1);
  auto raw = pv::base64Decode(sig, pv::B64::Std);
  // The signature covers the bytes as received, so they must not be trimmed or re-encoded before
  // this call.
  if (!raw || !key.verifies(feed, *raw)) return std::nullopt;
  auto parsed = parseFeed(pv::text(feed));
  if (!parsed || !isValidVersion(parsed->version)) return std::nullopt;
  // One malformed entry rejects the whole feed; an empty list passes and permits no rollback.
  if (parsed->rollbackFrom && !std::all_of(parsed->rollbackFrom->begin(), parsed->rollbackFrom->end(),
                                           [](const std::string& v) { return isValidVersion(v); })) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

bool archiveSignatureValid(pv::ByteView archive, std::string_view signatureBase64, const PublicKey& key) {
  auto raw = pv::base64Decode(signatureBase64, pv::B64::Std);
  return raw && key.verifies(archive, *raw);
}

}  // namespace postvine::update
