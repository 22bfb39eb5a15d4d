// The download checks without a network: stored files made with OpenSSL alone, fed in uneven
// pieces, once on the transferring thread and once with the passes on workers over small blocks
// (whose size is no multiple of the cipher's, so that the MAC and the padding fall across block
// edges). Every verdict is the same on both roads; a finished or abandoned attempt leaves no
// worker and no block.
#include "tandri/media_verifier.hpp"

#include "tandri/errors.hpp"
#include "tandri/tests/stored_media.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tandri::media {
namespace {

using testsupport::pattern;
using testsupport::sealStored;
using testsupport::sha;

class CollectingSink final : public MediaSink {
 public:
  pv::Bytes data;
  size_t maxWorkers = 0;
  int failAtWrite = -1;  // the write (0 first) that fails; -1 none
  int writes = 0;
  pv::Status write(pv::ByteView chunk) override {
    maxWorkers = std::max(maxWorkers, passStats().workers);
    if (writes++ == failAtWrite) return pv::fail("sink is full");
    data.insert(data.end(), chunk.begin(), chunk.end());
    return {};
  }
  pv::Status restart() override {
    data.clear();
    return {};
  }
};

struct Road {
  const char* name;
  MediaPassLimits limits;
  size_t workers;  // the passes of an encrypted file on workers
};
const Road kRoads[] = {
    {"inline", {}, 0},
    {"workers, small blocks", {4000, 6 * (4000 + Block::kSlack), 0}, 3},
};

// Feeds `stored` in pieces of 1, 7, 100, 4000 and 9001 bytes, round and round.
pv::Status feedAll(MediaVerifier& v, const pv::Bytes& stored, MediaSink& sink) {
  static const size_t kPieces[] = {1, 7, 100, 4000, 9001};
  size_t off = 0;
  for (size_t i = 0; off < stored.size(); ++i) {
    size_t n = std::min(kPieces[i % std::size(kPieces)], stored.size() - off);
    if (auto st = v.feed(pv::ByteView(stored).subspan(off, n), sink); !st) return st;
    off += n;
  }
  return {};
}

const pv::Bytes kMediaKey = pattern(32, 99);

TEST(MediaVerifier, EncryptedFilesOfEverySizeOpenOnBothRoads) {
  for (const Road& road : kRoads) {
    for (size_t size : {size_t(0), size_t(3990), size_t(4000), size_t(12345), size_t(100000)}) {
      SCOPED_TRACE(std::string(road.name) + ", " + std::to_string(size) + " bytes");
      pv::Bytes plain = pattern(size, static_cast<uint8_t>(size));
      pv::Bytes stored = sealStored(plain, kMediaKey, MediaDocument);
      resetPassPeak();
      MediaVerifier v(kMediaKey, MediaDocument, sha(stored), sha(plain), road.limits);
      CollectingSink sink;
      v.reset();
      ASSERT_TRUE(feedAll(v, stored, sink));
      auto st = v.finish(sink);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(sink.data, plain);
      if (size > 0) {
        EXPECT_EQ(sink.maxWorkers, road.workers);
      }
      EXPECT_EQ(passStats().workers, 0u);
      if (road.workers) {
        EXPECT_LE(passStats().peakBlockBytes, road.limits.inFlight);
      }
    }
  }
  EXPECT_EQ(passStats().blockBytes, 0u);
}

TEST(MediaVerifier, EveryMismatchRefusesTheFileOnBothRoads) {
  const pv::Bytes plain = pattern(30000, 5);
  const pv::Bytes stored = sealStored(plain, kMediaKey, MediaDocument);
  pv::Bytes aligned = pattern(16000, 6);  // a multiple of 16 that ends in a byte no padding has
  aligned.back() = 0;
  const pv::Bytes unpadded = sealStored(aligned, kMediaKey, MediaDocument, false);
  pv::Bytes badCipher = stored;
  badCipher[20000] ^= 1;
  pv::Bytes badMac = stored;
  badMac.back() ^= 1;
  const pv::Bytes ten(10, 1);
  struct Case {
    const char* name;
    pv::Bytes body, encHash, fileHash;
    pv::Error want;  // empty: the padding text below
  };
  const Case cases[] = {
      {"ten bytes: too short", ten, sha(ten), sha(plain), ErrTooShortFile},
      {"a byte changed on the way", badCipher, sha(stored), sha(plain), ErrInvalidMediaEncSHA256},
      {"ciphertext changed at the source", badCipher, sha(badCipher), sha(plain), ErrInvalidMediaHMAC},
      {"MAC changed in its tenth byte", badMac, sha(badMac), sha(plain), ErrInvalidMediaHMAC},
      {"invalid padding under a valid MAC", unpadded, sha(unpadded), sha(aligned), {}},
      {"another plaintext's hash", stored, sha(stored), sha(aligned), ErrInvalidMediaSHA256},
  };
  for (const Road& road : kRoads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ": " + c.name);
      MediaVerifier v(kMediaKey, MediaDocument, c.encHash, c.fileHash, road.limits);
      CollectingSink sink;
      v.reset();
      ASSERT_TRUE(feedAll(v, c.body, sink));
      auto st = v.finish(sink);
      ASSERT_FALSE(st);
      if (c.want) {
        EXPECT_TRUE(pv::is(st.error(), c.want)) << st.error().message();
      } else {
        EXPECT_EQ(st.error().message(), "failed to decrypt file: crypto/cipher: invalid padding");
      }
      EXPECT_EQ(passStats().workers, 0u);
    }
  }
  EXPECT_EQ(passStats().blockBytes, 0u);
}

TEST(MediaVerifier, UnencryptedMediaIsCheckedByItsOneHash) {
  const pv::Bytes plain = pattern(50000, 8);
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    for (bool good : {true, false}) {
      MediaVerifier v({}, MediaDocument, {}, good ? sha(plain) : sha(pattern(3, 1)), road.limits);
      CollectingSink sink;
      v.reset();
      ASSERT_TRUE(feedAll(v, plain, sink));
      auto st = v.finish(sink);
      EXPECT_EQ(sink.data, plain);
      EXPECT_EQ(sink.maxWorkers, road.workers ? 1u : 0u);
      if (good) {
        EXPECT_TRUE(st) << st.error().message();
      } else {
        EXPECT_TRUE(!st && pv::is(st.error(), ErrInvalidUnencryptedMediaSHA256));
      }
    }
  }
}

// A sink that fails part-way ends the attempt at once; the attempt is then abandoned, as a failed
// transfer is, and a fresh attempt over the same verifier succeeds.
TEST(MediaVerifier, AnAbandonedAttemptKeepsNoWorkerNorBlock) {
  const Road& road = kRoads[1];
  const pv::Bytes plain = pattern(200000, 9);
  const pv::Bytes stored = sealStored(plain, kMediaKey, MediaVideo);
  MediaVerifier v(kMediaKey, MediaVideo, sha(stored), sha(plain), road.limits);
  CollectingSink failing;
  failing.failAtWrite = 5;
  v.reset();
  auto st = feedAll(v, stored, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sink is full");
  EXPECT_EQ(failing.maxWorkers, 3u);
  v.abort();
  EXPECT_EQ(passStats().workers, 0u);
  EXPECT_EQ(passStats().blockBytes, 0u);

  // Cut off half-way (a dropped connection), then a whole attempt.
  CollectingSink sink;
  v.reset();
  ASSERT_TRUE(feedAll(v, pv::Bytes(stored.begin(), stored.begin() + 100000), sink));
  v.reset();  // the next attempt ends the one before
  sink.data.clear();
  ASSERT_TRUE(feedAll(v, stored, sink));
  ASSERT_TRUE(v.finish(sink));
  EXPECT_EQ(sink.data, plain);
  EXPECT_EQ(passStats().workers, 0u);
  EXPECT_EQ(passStats().blockBytes, 0u);
}

}  // namespace
}  // namespace tandri::media
