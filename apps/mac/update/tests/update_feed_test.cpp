// Version rules, the signature address, the decision, and the signed feed: the signature is checked
// over the exact bytes before anything is parsed, and one bad version rejects the whole entry.
#include "apps/mac/update/update_feed.hpp"

#include "apps/mac/update/tests/signing_key.hpp"

#include <gtest/gtest.h>

namespace postvine::update {
namespace {

// The table fixes the form: two to four runs of ASCII digits joined by single dots, at most 32
// characters in all. "1" has too few parts and "1.2.3.4.5" too many; max + "0" has a valid form
// but is 33 characters long.
TEST(UpdateVersion, ValidVersions) {
  const std::string max = "1." + std::string(30, '0');  // 32 characters
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"1.2", true}, {"1.2.3", true}, {"10.0.0.7", true}, {"0.0", true},
      {"1", false}, {"1.2.3.4.5", false}, {"1..2", false}, {"1.2.", false}, {".1.2", false},
      {"v1.2", false}, {"1.2-beta", false}, {"1.\xd9\xa3", false} /* ARABIC-INDIC DIGIT THREE */,
      {"", false}, {"1.2 ", false},
      {max, true}, {max + "0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidVersion(c.text), c.valid) << c.text;
}

// The suffix belongs to the path, so it goes in before a query or fragment. A slash at the end of
// the path is dropped first (/mac/ gives /mac.sig), while an address with no path gets "/.sig".
TEST(UpdateVersion, SignatureURL) {
  struct Case {
    const char* feed;
    const char* sig;
  } cases[] = {
      {"https://updates.test/mac/feed.json", "https://updates.test/mac/feed.json.sig"},
      {"https://updates.test/mac/feed.json?channel=beta", "https://updates.test/mac/feed.json.sig?channel=beta"},
      {"https://updates.test/mac/feed.json#top", "https://updates.test/mac/feed.json.sig#top"},
      {"https://updates.test/mac/", "https://updates.test/mac.sig"},
      {"https://updates.test", "https://updates.test/.sig"},
  };
  for (const auto& c : cases) EXPECT_EQ(signatureURL(c.feed), c.sig) << c.feed;
}

TEST(UpdateVersion, Decide) {
  using V = std::vector<std::string>;
  struct Case {
    const char* current;
    const char* offered;
    // Matched against the current version, not the offered one: V{"1.5"} lets an installation
    // running 1.5 go back to the offered 1.4, and V{"1.6"} leaves it where it is.
    std::optional<V> rollbackFrom;
    // Matched against the offered version: with 1.4 on offer, {"1.4"} blocks the rollback and
    // {"1.3"} does not.
    std::set<std::string> skipped;
    Decision want;
  } cases[] = {
      {"1.4", "1.5", {}, {}, Decision::upgrade},
      {"1.4", "1.5", {}, {"1.5"}, Decision::none},
      {"1.4", "1.4", {}, {}, Decision::none},
      {"1.4", "1.4.0", V{"1.4"}, {}, Decision::none},  // equal as numbers: neither newer
      {"1.5", "1.4", V{"1.5"}, {}, Decision::rollback},
      {"1.5", "1.4", {}, {}, Decision::none},
      {"1.5", "1.4", V{"1.6"}, {}, Decision::none},
      {"1.5.0", "1.4", V{"1.5"}, {}, Decision::none},  // exact text match only
      // A version that was rolled back from is never installed again, by an upgrade or a rollback:
      // else the health watch's rollback and the feed's rollback chase each other every check.
      {"1.5", "1.4", V{"1.5"}, {"1.4"}, Decision::none},
      {"1.5", "1.4", V{"1.5"}, {"1.3"}, Decision::rollback},
      {"1.4", "1.5", V{"1.4"}, {}, Decision::upgrade},  // the newer version wins
      {"1.9", "1.10", {}, {}, Decision::upgrade},  // numeric, not lexical
  };
  for (const auto& c : cases) {
    Feed f{c.offered, "https://x/a.zip", "", {}, {}, c.rollbackFrom};
    EXPECT_EQ(decide(f, c.current, c.skipped), c.want) << c.current << " vs " << c.offered;
  }
}

// Unknown keys such as "extra" are passed over, so a feed may gain fields without breaking this
// parser. The fraction .5 is exact in binary, which makes the plain equality check on released
// sound.
TEST(UpdateFeedDocument, ParsesAndRoundTrips) {
  auto f = parseFeed(R"({"version":"1.5","url":"https://x/a.zip","signature":"c2ln","notes":"n",
                         "released":1700000000.5,"rollbackFrom":["1.6"],"extra":{"ignored":[1,2]}})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->version, "1.5");
  EXPECT_EQ(f->notes, "n");
  EXPECT_EQ(f->released, 1700000000.5);
  EXPECT_EQ(f->rollbackFrom, std::vector<std::string>{"1.6"});
  auto again = parseFeed(encodeFeed(*f));
  ASSERT_TRUE(again);
  // Comparing the two encodings covers every field that encodeFeed writes, without needing an
  // equality operator on Feed.
  EXPECT_EQ(encodeFeed(*again), encodeFeed(*f));

  auto bare = parseFeed(R"({"version":"1.5","url":"u","signature":"s"})");
  ASSERT_TRUE(bare);
  // An absent optional field must leave no key behind in the encoded text.
  EXPECT_EQ(encodeFeed(*bare).find("notes"), std::string::npos);
  EXPECT_EQ(encodeFeed(*bare).find("rollbackFrom"), std::string::npos);
}

// Optional fields are held to their type too: a wrong one fails the whole document instead of
// counting as absent, and a single number among the rollbackFrom strings is enough. The last two
// entries are an object without its closing brace and empty input.
TEST(UpdateFeedDocument, RejectsWrongShapes) {
  const char* cases[] = {
      R"({"url":"u","signature":"s"})",
      R"({"version":1.5,"url":"u","signature":"s"})",
      R"({"version":"1.5","url":"u","signature":"s","notes":3})",
      R"({"version":"1.5","url":"u","signature":"s","released":"today"})",
      R"({"version":"1.5","url":"u","signature":"s","rollbackFrom":"1.4"})",
      R"({"version":"1.5","url":"u","signature":"s","rollbackFrom":["1.4",2]})",
      R"(["version","1.5"])",
      R"({"version":"1.5","url":"u","signature":"s")",
      "",
  };
  for (const char* c : cases) EXPECT_FALSE(parseFeed(c)) << c;
}

// doc is acceptable content, so a refusal in the signature tests comes from the signature or the
// key. The signature field inside doc is not the one under test: that one covers doc as a whole
// and is handed over separately, as the signature file does.
class VerifiedFeed : public ::testing::Test {
 protected:
  testing::SigningKey signer;
  std::string doc = R"({"version":"1.5","url":"https://x/a.zip","signature":"c2ln"})";
};

TEST_F(VerifiedFeed, SignatureFileForms) {
  // The signature is 64 bytes, which makes 88 base64 characters ending in "==". Cutting at 40
  // therefore puts the line break well inside the text, and dropping the last two characters
  // removes just the padding. Whitespace is tolerated around the text but not within it.
  const std::string sig = signer.signBase64(doc);
  struct Case {
    std::string file;
    bool accepted;
  } cases[] = {
      {sig, true},
      {sig + "\n", true},
      {"  \r\n" + sig + " \t\r\n", true},
      {sig.substr(0, 40) + "\n" + sig.substr(40), false},  // line break inside the base64
      {sig.substr(0, sig.size() - 2), false},              // padding dropped
      {std::string("\xff") + sig, false},                  // not UTF-8
      {pv::base64Encode(pv::Bytes(64, 0)), false},         // well-formed, wrong signature
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifiedFeed(pv::view(doc), pv::view(c.file), signer.publicKey()).has_value(), c.accepted) << c.file;
  }
}

TEST_F(VerifiedFeed, SignatureCoversExactBytesAndKey) {
  const std::string sig = signer.signBase64(doc);
  EXPECT_FALSE(verifiedFeed(pv::view(doc + " "), pv::view(sig), signer.publicKey()));  // same JSON, other bytes
  // The signature still matches doc; only the key it is checked with differs.
  testing::SigningKey other;
  EXPECT_FALSE(verifiedFeed(pv::view(doc), pv::view(sig), other.publicKey()));
}

// Each document is signed with the right key, so the signature passes and the refusal has to come
// from the content. In the first one a valid "1.4" stands beside "1.4b", and the bad entry is not
// simply dropped from the list.
TEST_F(VerifiedFeed, SignedButInvalidContentRejected) {
  const char* docs[] = {
      R"({"version":"1.5","url":"u","signature":"s","rollbackFrom":["1.4","1.4b"]})",
      R"({"version":"1.5-beta","url":"u","signature":"s"})",
      R"({"version":"1.5","url":"u"})",
      "not json",
  };
  for (const char* d : docs) EXPECT_FALSE(verifiedFeed(pv::view(d), pv::view(signer.signBase64(d)), signer.publicKey())) << d;
}

TEST(UpdateKeys, PublicKeyAndArchiveSignature) {
  testing::SigningKey signer;
  EXPECT_TRUE(PublicKey::fromBase64(signer.publicBase64()));
  // Well-formed base64 of 31 bytes, so it is the decoded length that is refused.
  EXPECT_FALSE(PublicKey::fromBase64(pv::base64Encode(pv::Bytes(31, 1))));
  // The key text is taken exactly as given, unlike the signature file, where a newline at the end
  // is allowed.
  EXPECT_FALSE(PublicKey::fromBase64(signer.publicBase64() + "\n"));
  EXPECT_FALSE(PublicKey::fromBase64(""));

  // The space after \x04 ends the escape: with "archive" directly behind it, the "a" would be read
  // as one more hex digit.
  const std::string archive = "PK\x03\x04 archive bytes";
  const std::string sig = signer.signBase64(archive);
  EXPECT_TRUE(archiveSignatureValid(pv::view(archive), sig, signer.publicKey()));
  EXPECT_FALSE(archiveSignatureValid(pv::view(archive), sig + "\n", signer.publicKey()));  // nothing trimmed
  EXPECT_FALSE(archiveSignatureValid(pv::view(archive + "x"), sig, signer.publicKey()));
}

}  // namespace
}  // namespace postvine::update
