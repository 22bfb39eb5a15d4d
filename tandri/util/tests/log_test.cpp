/*
 * Checks a logger's level filter and its printf-style formatting against a Recorder, which keeps
 * the lines it is given. Loud counts its own conversions to text, which shows that a discarded
 * line was never formatted.
 */
#include "tandri/util/log.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tandri;

namespace {

class Recorder : public Logger {
 public:
  std::vector<std::string> lines;
  Level minimum = Level::Debug;
  LoggerPtr Sub(std::string_view) override { return nullptr; }
  bool enabled(Level l) const override { return l >= minimum; }
  void write(Level, std::string_view text) override { lines.emplace_back(text); }
};

struct Loud {
  // Points outside the object because toString() is const and the tests pass temporaries.
  int* formatted;
  std::string toString() const {
    ++*formatted;
    return "loud";
  }
};

}  // namespace

TEST(Log, NoopSubIsNoopAndDiscards) {
  EXPECT_EQ(noopLogger()->Sub("Socket"), noopLogger());
  int formatted = 0;
  noopLogger()->Debugf("%s", Loud{&formatted});
  EXPECT_EQ(formatted, 0);
}

TEST(Log, FormatsOnlyEnabledLines) {
  Recorder r;
  r.minimum = Logger::Level::Info;
  int formatted = 0;
  r.Debugf("%s", Loud{&formatted});
  EXPECT_EQ(formatted, 0);
  r.Infof("100% sure");  // no values: the format is the text, percent signs and all
  r.Warnf("%d nodes from %s", 3, "x");
  int a = 0, b = 0;
  r.Errorf("%s %s", Addr{&a}, Addr{&b});
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], "100% sure");
  EXPECT_EQ(r.lines[1], "3 nodes from x");
  // Splits the line at its first space: two different addresses must print as different texts.
  EXPECT_NE(r.lines[2].substr(0, r.lines[2].find(' ')), r.lines[2].substr(r.lines[2].find(' ') + 1));
}
