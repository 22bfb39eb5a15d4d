// Log lines and masking: byte-exact lines, the redaction order, no interleaving.
#include "services/wa/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace pv::wa {
namespace {

// Reads until end of file or an error. A pipe reports end of file only once its write end is
// closed, so a caller has to close that end or this blocks forever.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The order shows in "abcdef0123456789": masking the digits first leaves "abcdef#", which is too
// short for the hex rule. Had the hex rule run first, the whole run would have become "#".
TEST(Redact, MasksDigitsThenHexThenCuts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"send to 4915112345678@s.whatsapp.net failed", "send to #@s.whatsapp.net failed"},
      {"key abcdefabcdefabcdefab here", "key # here"},                 // 20 hex, no 5 digits in a row
      {"id abcdef0123456789 end", "id abcdef# end"},                  // the digits go first, then no 16-run
      {"port 1234 and 12345", "port 1234 and #"},                      // 4 digits stay
      {"3EB0A1B2C3D4E5F6A7B8C9 x", "# x"},                             // mixed hex without 5 digits together
      // A port after an IPv4 address stays; a number that is not one is masked wherever it stands.
      {"127.0.0.1:45123: Address already in use", "127.0.0.1:45123: Address already in use"},
      {"dial 10.0.0.255:65535 and 1.2.3.4:65536", "dial 10.0.0.255:65535 and 1.2.3.4:#"},
      {"1.2.3.4:4915112345678 and 1234.5.6.7:45123", "1.2.3.4:# and 1234.5.6.7:#"},
      {"4915112345678:11@s.whatsapp.net:45123 5.6.7:45123 .1.2.3.4:45123", "#:11@s.whatsapp.net:# 5.6.7:# .1.2.3.4:#"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.want) << c.in;
  // The letter x is neither a digit nor hex, so only the cut to 300 characters applies.
  EXPECT_EQ(redact(std::string(1000, 'x')).size(), 300u);
  EXPECT_EQ(safeErr(pv::Error()), "");
  EXPECT_EQ(safeErr(pv::Error::make("user 123456789")), "user #");
}

// Trailing zeros of the fraction go, and with no fraction the point goes too: 120 ms is written as
// .12, while 1 ns needs all nine digits.
TEST(Rfc3339, TrimsTheFraction) {
  using namespace std::chrono;
  tandri::TimePoint t0(seconds(1766114535));
  EXPECT_EQ(rfc3339(t0), "2025-12-19T03:22:15Z");
  EXPECT_EQ(rfc3339(t0 + milliseconds(120)), "2025-12-19T03:22:15.12Z");
  EXPECT_EQ(rfc3339(t0 + nanoseconds(1)), "2025-12-19T03:22:15.000000001Z");
}

// These few short lines fit in the pipe's buffer, so they can be written first and read afterwards
// without a reader thread.
TEST(Logger, WritesSortedEscapedLines) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  tandri::ManualClock clock(tandri::TimePoint(std::chrono::seconds(1766114535)));
  {
    Logger log(p[1], clock);
    log.Warn("request_failed", {{"path", "/v1/send"}, {"error", "a<b"}});
    // A field named like a standard key takes its place: one key each, never two.
    log.Info("wa_state", {{"t", 5}, {"level", "x"}, {"msg", "m"}, {"state", "s"}});
    // The adapter passes on warnings and errors and drops info and debug lines. A sub-logger joins
    // its name to the parent's with a slash, giving "client/send", and the formatted text is
    // masked before it is written.
    auto client = waLogger::make(log, "client");
    client->Sub("send")->Warnf("no session for %s", "4915112345678");
    client->Infof("dropped");
    client->Debugf("dropped %d", 1);
    client->Errorf("boom");
  }
  ::close(p[1]);
  EXPECT_EQ(readAll(p[0]),
            "{\"error\":\"a\\u003cb\",\"level\":\"warn\",\"msg\":\"request_failed\",\"path\":\"/v1/send\","
            "\"t\":\"2025-12-19T03:22:15Z\"}\n"
            "{\"level\":\"x\",\"msg\":\"m\",\"state\":\"s\",\"t\":5}\n"
            "{\"detail\":\"no session for #\",\"level\":\"warn\",\"module\":\"client/send\",\"msg\":\"tandri\","
            "\"t\":\"2025-12-19T03:22:15Z\"}\n"
            "{\"detail\":\"boom\",\"level\":\"error\",\"module\":\"client\",\"msg\":\"tandri\","
            "\"t\":\"2025-12-19T03:22:15Z\"}\n");
  ::close(p[0]);
}

// Four threads write 200 lines of over 3000 bytes each, about 2.4 MB. That is far more than a pipe
// holds, so the reader has to run alongside or the writers would block.
TEST(Logger, ConcurrentLinesStayWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  std::thread reader([&] { got = readAll(p[0]); });
  {
    Logger log(p[1]);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
      ts.emplace_back([&log, t] {
        // Each thread repeats its own letter, so a line mixed from two threads shows up as a
        // change of letter within the run.
        for (int i = 0; i < 200; i++) log.Info("x", {{"detail", std::string(3000, static_cast<char>('a' + t))}});
      });
    }
    for (auto& t : ts) t.join();
  }
  ::close(p[1]);
  // The reader returns only because the write end was closed just before; joining it earlier would
  // hang.
  reader.join();
  ::close(p[0]);
  size_t lines = 0, pos = 0;
  while (pos < got.size()) {
    size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = got.substr(pos, nl - pos);
    // Keys are sorted, so "detail" comes first, and the 11 characters {"detail":" stand before its
    // value. The letters a to d are hex digits, so finding all 3000 of them also shows that the
    // logger itself neither masks nor cuts a field.
    char c = line[11];
    EXPECT_EQ(line.substr(11, 3000), std::string(3000, c));
    lines++;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace pv::wa
