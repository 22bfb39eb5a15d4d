// Secrets that pass through the service leave no copy in its memory: the bearer token of a request
// once the request is done, the configuration line once the reader has handed it over. The test
// searches every writable mapping of the process for the secret; the secret itself is only ever
// held masked by the test, so the search cannot find the test's own copy.
#include "services/wa/config.hpp"
#include "services/wa/tests/live.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace pv::wa {
namespace {

constexpr uint8_t kMask = 0x5A;

// A random printable secret, kept masked.
std::string maskedSecret(size_t n) {
  std::mt19937 rng(std::random_device{}());
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(('a' + rng() % 26) ^ kMask);
  return s;
}

// Appends the unmasked secret to out.
void appendPlain(std::string& out, const std::string& masked) {
  for (char c : masked) out += static_cast<char>(c ^ kMask);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer maps terabytes of shadow memory: the search would read it for hours.
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "memory search without sanitizer shadow only"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

// True when any writable mapping of the process holds the unmasked secret.
bool memoryHolds(const std::string& masked) {
  std::ifstream maps("/proc/self/maps");
  int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::vector<char> chunk(1 << 20);
  std::string line;
  bool found = false;
  while (!found && std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    uint64_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    uint64_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    for (uint64_t at = from; at < to && !found;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to - at));
      ssize_t n = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      for (ssize_t i = 0; i + static_cast<ssize_t>(masked.size()) <= n && !found; i++) {
        size_t k = 0;
        while (k < masked.size() && chunk[static_cast<size_t>(i) + k] == static_cast<char>(masked[k] ^ kMask)) k++;
        found = k == masked.size();
      }
      // Overlap so that a secret across two chunks is seen.
      at += static_cast<uint64_t>(n) > masked.size() ? static_cast<uint64_t>(n) - masked.size() : static_cast<uint64_t>(n);
    }
  }
  ::close(mem);
  std::fill(chunk.begin(), chunk.end(), 0);
  return found;
}

TEST(Secrets, ARequestsAuthorizationHeaderLeavesNoCopy) {
  SKIP_UNDER_SANITIZERS();
  const std::string secret = maskedSecret(48);
  {
    test::TempDir dir;
    test::Live live(dir, test::fast());
    test::RawClient c(live.port());
    std::string req;
    req.reserve(512);
    req += "GET /v1/status HTTP/1.1\r\nHost: " + live.host() + "\r\nAuthorization: Bearer ";
    appendPlain(req, secret);
    req += "\r\n\r\n";
    c.send(req);
    pv::wipe(req.data(), req.capacity());
    auto h = c.head();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 401);
    ASSERT_TRUE(c.body(*h));
  }  // the server has closed the connection and ended its task
  EXPECT_FALSE(memoryHolds(secret));
}

TEST(Secrets, TheConfigurationReaderKeepsNoCopyOfTheLine) {
  SKIP_UNDER_SANITIZERS();
  const std::string secret = maskedSecret(64);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    std::string line;
    line.reserve(256);
    line += "{\"dbKey\":\"";
    appendPlain(line, secret);
    line += "\"}\nmore input after the line\n";
    ASSERT_EQ(::write(p[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    pv::wipe(line.data(), line.capacity());
  }
  LineReader reader(p[0]);  // stays alive, as in the service
  {
    auto got = reader.readLine();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 10u + 64u + 3u);
  }
  EXPECT_FALSE(memoryHolds(secret));
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace pv::wa
