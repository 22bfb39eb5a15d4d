// The keychain command's rules over the in-memory port: add-then-update, the delete loop, the
// status numbers in error lines, and that nothing but the secret reaches standard output.
#include "services/deskaid/Sources/DeskaidCore/keychain.hpp"
#include "services/deskaid/Sources/DeskaidCore/keychain_memory.hpp"

#include <gtest/gtest.h>

namespace deskaid {
namespace {

using V = std::vector<std::string>;

// Runs keychainCommand with a verb, a service and an account against a MemoryKeychain, with the
// secret supplied as standard input. The store outlives each run, so one test can set, read,
// replace and delete the same item in turn. Other tests switch on failures in the store and check
// the exit status, the error line and that nothing was written to standard output.
V cmd(const char* verb) { return {verb, "--service", "svc", "--account", "acct"}; }

struct Run {
  int32_t status;
  RecordingIo io;
};

Run run(MemoryKeychain& kc, const V& args, std::string input = {}) {
  Run r{0, RecordingIo(std::move(input))};
  r.status = keychainCommand(args, kc, r.io);
  return r;
}

TEST(KeychainTest, SetGetReplaceAndDelete) {
  MemoryKeychain kc;
  // The length is given because the string would otherwise end at the NUL.
  const std::string secret("s\0\xff\n", 4);  // NUL, invalid UTF-8 and a trailing LF stay
  auto set = run(kc, cmd("set"), secret);
  EXPECT_EQ(set.status, 0);
  EXPECT_TRUE(set.io.writes.empty());

  auto get = run(kc, cmd("get"));
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.io.writes, V{secret});  // one write, nothing added
  EXPECT_TRUE(get.io.errors.empty());

  EXPECT_EQ(run(kc, cmd("set"), "new").status, 0);
  // The second set met an existing item and updated it, so there is still one.
  EXPECT_EQ(kc.items.size(), 1u);
  EXPECT_EQ(run(kc, cmd("get")).io.stdoutText(), "new");

  EXPECT_EQ(run(kc, cmd("delete")).status, 0);
  EXPECT_TRUE(kc.items.empty());
  // Deleting what is not there succeeds, unlike get, which exits with 3.
  auto again = run(kc, cmd("delete"));
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(again.io.errors.empty());

  auto absent = run(kc, cmd("get"));
  EXPECT_EQ(absent.status, 3);
  EXPECT_EQ(absent.io.errors, V{"not-found"});
  EXPECT_TRUE(absent.io.writes.empty());
}

TEST(KeychainTest, FailuresNameTheOperationAndStatus) {
  struct Case {
    const char* verb;
    void (*arrange)(MemoryKeychain&);
    std::string error;
  };
  // Where the store reports no failing status of its own, as with a copy that brings no data or a
  // delete that finds no end, the line carries -67671.
  const Case cases[] = {
      {"get", [](MemoryKeychain& k) { k.copyFails = -25308; }, "keychain-error op=get OSStatus=-25308"},
      {"get", [](MemoryKeychain& k) { k.copyWithoutData = true; }, "keychain-error op=get OSStatus=-67671"},
      {"set", [](MemoryKeychain& k) { k.addFails = -25291; }, "keychain-error op=set OSStatus=-25291"},
      // The update's status replaces the add's duplicate.
      {"set", [](MemoryKeychain& k) { k.updateFails = -34; }, "keychain-error op=set OSStatus=-34"},
      {"delete", [](MemoryKeychain& k) { k.removeFails = -25293; }, "keychain-error op=delete OSStatus=-25293"},
      {"delete", [](MemoryKeychain& k) { k.removeNeverRunsOut = true; }, "keychain-error op=delete OSStatus=-67671"},
  };
  for (const auto& c : cases) {
    MemoryKeychain kc;
    // The item must exist beforehand, or set would succeed at the add and never reach the update.
    kc.items[{"svc", "acct"}] = pv::toBytes("old");
    c.arrange(kc);
    auto r = run(kc, cmd(c.verb), "secret");
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.io.errors, V{c.error});
    EXPECT_TRUE(r.io.writes.empty()) << c.error;
    // A failed set never removes or rewrites the existing item.
    if (std::string(c.verb) == "set") {
      EXPECT_EQ(kc.items.at({"svc", "acct"}), pv::toBytes("old"));
    }
  }
  MemoryKeychain loop;
  loop.removeNeverRunsOut = true;
  run(loop, cmd("delete"));
  // The delete loop gives up after 16 removals, so a store that always reports success cannot hold
  // it forever.
  EXPECT_EQ(loop.removeCalls, 16);
}

TEST(KeychainTest, UsageErrorsComeBeforeTheKeychain) {
  MemoryKeychain kc;
  kc.copyFails = kc.addFails = kc.removeFails = -1;  // any keychain call would show
  auto none = run(kc, V{});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.io.usageCount, 1);
  EXPECT_TRUE(none.io.errors.empty());

  struct Case { V args; std::string error; };
  // Verbs are case-sensitive, so "Get" is unknown.
  const Case cases[] = {
      {{"get", "--service", "S"}, "missing --account"},
      {{"list"}, "missing --service"},  // options first, then the verb
      {{"list", "--service", "S", "--account", "A"}, "unknown keychain command list"},
      {{"Get", "--service", "S", "--account", "A"}, "unknown keychain command Get"},
  };
  for (const auto& c : cases) {
    auto r = run(kc, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.io.errors, V{c.error});
  }
  auto empty = run(kc, cmd("set"), "");
  // Exit status 1 and not 2 shows that the empty secret was refused before the failing add was
  // tried.
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.io.errors, V{"empty secret on stdin"});
  // A store that would accept the add proves that nothing was stored.
  auto fresh = MemoryKeychain{};
  EXPECT_EQ(run(fresh, cmd("set"), "").status, 1);
  EXPECT_TRUE(fresh.items.empty());
}

TEST(KeychainTest, UnreadableInputStoresNothing) {
  MemoryKeychain kc;
  RecordingIo io("secret");
  // The text is there but reading reports failure, so set must not store what it may have received
  // only in part.
  io.inputFails = true;
  EXPECT_EQ(keychainCommand(cmd("set"), kc, io), 2);
  EXPECT_EQ(io.errors, V{"keychain-error op=set OSStatus=-67671"});
  EXPECT_TRUE(kc.items.empty());
}

}  // namespace
}  // namespace deskaid
