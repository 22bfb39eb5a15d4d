// Every minted chain variant fails the chain check at its own step with the text listed for it,
// and only the good chain passes: a variant that broke an earlier condition than intended would
// make the client's table test pass for the wrong reason.
#include "testing/fakewa/cert_chain.hpp"
#include "testing/fakewa/tests/support.hpp"

#include <gtest/gtest.h>

using namespace tandri;
using namespace tandri::testing;

TEST(CertChain, EveryVariantFailsWithItsOwnText) {
  CertAuthority ca;
  KeyPair serverStatic = NewKeyPair();
  const TimePoint now = Clock::real().now();
  for (const auto& v : certVariants()) {
    SCOPED_TRACE(std::string(v.name));
    pv::Bytes chain = ca.mint(v.variant, serverStatic.Pub, now);
    std::string err = fakewatest::checkChain(chain, serverStatic.Pub, ca.rootPublicKey(), now);
    if (v.variant == CertVariant::Good) {
      EXPECT_EQ(err, "");
    } else if (v.prefix) {
      EXPECT_TRUE(err.starts_with(v.error)) << err;
    } else {
      EXPECT_EQ(err, v.error);
    }
  }
}

TEST(CertChain, GoodChainIsBoundToRootStaticKeyAndTime) {
  CertAuthority ca, other;
  KeyPair serverStatic = NewKeyPair();
  const TimePoint now = Clock::real().now();
  pv::Bytes chain = ca.mint(CertVariant::Good, serverStatic.Pub, now);
  EXPECT_EQ(fakewatest::checkChain(chain, serverStatic.Pub, other.rootPublicKey(), now),
            "failed to verify server cert: failed to verify intermediate cert signature");
  EXPECT_EQ(fakewatest::checkChain(chain, NewKeyPair().Pub, ca.rootPublicKey(), now),
            "failed to verify server cert: cert key doesn't match decrypted static");
  // Valid from an hour before the minting time to a day after it, bounds included.
  EXPECT_EQ(fakewatest::checkChain(chain, serverStatic.Pub, ca.rootPublicKey(), now - std::chrono::minutes(59)), "");
  EXPECT_TRUE(fakewatest::checkChain(chain, serverStatic.Pub, ca.rootPublicKey(), now + std::chrono::hours(25))
                  .starts_with("failed to verify server cert: intermediate cert certificate expired"));
}
