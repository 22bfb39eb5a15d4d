// The subcommand table: exact words, the reserved ones, the version line, and that argument
// errors never reach a platform port.
#include "services/deskaid/Sources/deskaid/dispatch.hpp"

#include "services/deskaid/Sources/DeskaidCore/contacts_memory.hpp"
#include "services/deskaid/Sources/DeskaidCore/keychain_memory.hpp"

#include <gtest/gtest.h>

namespace deskaid {
namespace {

using V = std::vector<std::string>;

// Runs dispatch over in-memory ports and records what reached them. The platform's lambdas capture
// this, so a Harness must stay where it was built: a copy would still count into the original.
struct Harness {
  MemoryKeychain keychain;
  MemoryContacts contacts;
  int keychainUses = 0, contactsUses = 0;
  std::vector<V> previewRuns, posterRuns;
  Platform platform{[this]() -> Keychain& { ++keychainUses; return keychain; },
                    [this]() -> Contacts& { ++contactsUses; return contacts; },
                    [this](const V& args, Io&) {
                      previewRuns.push_back(args);
                      return 0;
                    },
                    [this](const V& args, Io&) {
                      posterRuns.push_back(args);
                      return 0;
                    }};
  RecordingIo io;
  int32_t run(const V& args) { return dispatch(args, platform, io); }
};

// Matching is exact: "Keychain" and "PDF-preview" fail on case alone, and an empty word is treated
// like an unknown one. These cases print the usage text without an error line.
TEST(DispatchTest, UnknownOrMissingSubcommandShowsUsage) {
  for (const V& args : {V{}, V{"Keychain"}, V{"help"}, V{"-h"}, V{""}, V{"PDF-preview"}}) {
    Harness h;
    EXPECT_EQ(h.run(args), 1) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(h.io.usageCount, 1);
    EXPECT_TRUE(h.io.errors.empty());
    EXPECT_TRUE(h.io.writes.empty());
  }
}

TEST(DispatchTest, VersionAndReservedWords) {
  // Words after the version command are ignored, even ones that look like options.
  for (const V& args : {V{"--version"}, V{"version"}, V{"version", "extra", "--width"}}) {
    Harness h;
    EXPECT_EQ(h.run(args), 0);
    EXPECT_EQ(h.io.writes, V{"postvine deskaid 0.4.0\n"});
  }
  for (const char* word : {"uiauto", "perms"}) {
    Harness h;
    // Reserved words have a status of their own, 64, which tells them apart from unknown ones (1).
    EXPECT_EQ(h.run(V{word, "x"}), 64);
    EXPECT_EQ(h.io.errors, V{std::string(word) + " not implemented yet"});
    EXPECT_TRUE(h.io.writes.empty());
  }
}

TEST(DispatchTest, SubcommandsGetTheRemainingArguments) {
  Harness h;
  // Items are keyed by service, then account, while the command line below names the account
  // first.
  h.keychain.items[{"S", "A"}] = pv::toBytes("v");
  EXPECT_EQ(h.run(V{"keychain", "get", "--account", "A", "--service", "S"}), 0);
  EXPECT_EQ(h.io.stdoutText(), "v");

  Harness v;
  EXPECT_EQ(v.run(V{"video-poster", "--width", "100", "a.mp4"}), 0);
  // The subcommand word itself is gone; the other arguments arrive in order and unparsed.
  EXPECT_EQ(v.posterRuns, (std::vector<V>{{"--width", "100", "a.mp4"}}));

  Harness p;
  // No path is needed here, unlike video-poster: the PDF comes from standard input.
  EXPECT_EQ(p.run(V{"pdf-preview", "--width", "200"}), 0);
  EXPECT_EQ(p.previewRuns, (std::vector<V>{{"--width", "200"}}));

  Harness c;
  // Status 2 is the one that the contacts command prints as "denied".
  c.contacts.status = 2;
  EXPECT_EQ(c.run(V{"contacts", "status"}), 0);
  EXPECT_EQ(c.io.stdoutText(), "denied\n");
}

TEST(DispatchTest, ArgumentErrorsTouchNoPort) {
  struct Case { V args; std::string error; };
  // Each case fails in a parser that dispatch calls itself. The width 63 is one below the lowest
  // accepted value, 64.
  const Case cases[] = {
      {{"contacts", "lists"}, "unknown contacts command lists"},
      {{"contacts", "status", "now"}, "unexpected now"},
      {{"pdf-preview", "--width", "63"}, "--width needs a number from 64 to 1600"},
      {{"video-poster"}, "video-poster needs a path"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case, so the zero counts below speak for that case alone.
    Harness h;
    EXPECT_EQ(h.run(c.args), 1);
    EXPECT_EQ(h.io.errors, V{c.error});
    EXPECT_EQ(h.contactsUses, 0);
    EXPECT_TRUE(h.posterRuns.empty());
    EXPECT_TRUE(h.previewRuns.empty());
    EXPECT_EQ(h.io.inputReads, 0u);  // the PDF is not read before its arguments are good
  }
  Harness k;
  // Keychain arguments are checked by keychainCommand rather than by dispatch, and the missing
  // option is named in the same kind of error line.
  k.run(V{"keychain", "get", "--service", "S"});
  EXPECT_EQ(k.io.errors, V{"missing --account"});
  EXPECT_EQ(k.keychain.items.size(), 0u);
}

}  // namespace
}  // namespace deskaid
