// The swap script cut short at every step: killed (-9) just before or just after each file command
// it runs, or with that command copying or deleting part of its work and then failing, as GNU mv
// does across file systems. The commands are wrappers first on PATH that count their calls and act
// on the planned one. After every run the target must hold a whole bundle, and after the recovery
// the swap is either done (new bundle in place, the replaced one kept as the previous version or,
// for a rollback, its source gone) or undone (old bundle in place, the previous version and a
// rollback's source as they were), with nothing left beside the target; a second recovery changes
// nothing. The same sweep runs with an exchange that the file system refuses, where the script
// falls back to two renames; on an overlay whose lower layer holds the app, where neither the
// exchange nor a rename of the target is possible (EXDEV) and the target is copied aside; and
// with the previous-app folder on a file system with room for one bundle only (ENOSPC when the
// replaced bundle is copied in beside the older one; counted in inodes, or in blocks where the
// app's ext4 counts a bundle larger than the folder's tmpfs does), without room for the replaced
// bundle at all or for any bundle (the replaced one stays beside the target, marked, and no
// recovery copies it again), with the app on a tmpfs and the folder on the temporary folder's
// file system, and from the state such a swap left (the next update, by the exchange and by two
// renames, and a rollback to the bundle beside the target). Each uncut run also shows the syncs
// at the commit points in the order of the commands. Every bundle holds a link to nothing, which
// is copied and kept as a link.
#include "apps/mac/update/swap.hpp"

#include "apps/mac/update/staging.hpp"

#include "apps/mac/update/tests/child_wait.hpp"
#include "apps/mac/update/tests/scratch_mount.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace postvine::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bundle of a few files in two folders; "whole" when every one is there.
const char* const kBundleFiles[] = {"Info.plist", "Postvine", "Resources/a", "Resources/deep/b", "marker"};

void makeBundle(const fs::path& dir, const std::string& mark) {
  fs::create_directories(dir / "Resources" / "deep");
  for (const char* f : kBundleFiles) std::ofstream(dir / f) << (std::string(f) == "marker" ? mark : f) << "\n";
  fs::create_symlink("deep/missing", dir / "Resources" / "dangling");
}

// The bundle's mark when it is whole, "partial" when a file is missing, "" when there is none.
std::string wholeMark(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return "";
  for (const char* f : kBundleFiles) {
    if (!fs::is_regular_file(dir / f, ec)) return "partial";
  }
  if (fs::read_symlink(dir / "Resources" / "dangling", ec) != "deep/missing") return "partial";
  std::ifstream in(dir / "marker");
  std::string s;
  std::getline(in, s);
  return s;
}

// The pid of a process that has ended and been reaped.
pid_t endedProcess() {
  pid_t pid = 0;
  const char* argv[] = {"/bin/true", nullptr};
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The wrapped file commands. A plan line "<kill at> <before|after> <fail at> <exchange>" names
// the call to act on (0: none); exchange "unsupported" makes the exchange (the perl call that
// makes a syscall) answer as a file system without RENAME_EXCHANGE would (status 2). A failing cp or mv leaves a partial copy at its destination,
// a failing rm deletes part of its last operand. Each call appends a line to "log": the tool and
// its arguments (for perl those after its program text).
constexpr const char* kWrapper = R"SH(#!/bin/sh
d=${0%/*} tool=${0##*/}
read -r kill_at when fail_at exchange < "$d/plan"
n=0
[ -f "$d/count" ] && read -r n < "$d/count"
n=$((n + 1))
echo "$n" > "$d/count"
src= dst=
for a; do src=$dst; dst=$a; done
logline() {
  [ "$tool" = perl ] && shift 2
  printf '%s' "$tool"
  printf ' %s' "$@"
  printf '\n'
}
logline "$@" >> "$d/log"
if [ "$n" = "$kill_at" ] && [ "$when" = before ]; then kill -9 "$PPID"; exit 1; fi
if [ "$n" = "$fail_at" ]; then
  case $tool in
    cp|mv) if [ -d "$src" ]; then /bin/mkdir -p "$dst" && /bin/cp "$src/Info.plist" "$dst/"; fi ;;
    rm) [ -d "$dst" ] && /bin/rm -f "$dst/Resources/a" ;;
  esac
  exit 1
fi
if [ "$tool" = perl ] && [ "$exchange" = unsupported ] && case $2 in *syscall*) true ;; *) false ;; esac; then rc=2
else
  "/bin/$tool" "$@"
  rc=$?
fi
if [ "$n" = "$kill_at" ] && [ "$when" = after ]; then kill -9 "$PPID"; fi
exit $rc
)SH";

enum class Cut { killBefore, killAfter, fail };

enum class Fs {
  plain,                 // one file system for everything
  overlay,               // the app's folder is an overlay, the app in its lower layer
  roomForOnePrevious,    // the previous-app folder on a tmpfs with inodes for one bundle
  noRoomForReplaced,     // the same tmpfs, and a replaced bundle larger than it can hold
  blocksForOnePrevious,  // the folder on a tmpfs with blocks for one bundle, the app on ext4
  noRoomForAny,          // the folder on a tmpfs with blocks for no bundle, and empty
  appOnTmpfs,            // the app's folder a tmpfs, the previous-app folder not
};

struct Mode {
  const char* name;
  bool keep;          // an update (keep the replaced bundle) or a rollback
  bool exchangeWorks;  // else the two-rename form
  Fs fs = Fs::plain;
  // The last update found no room for its replaced bundle "kept": it lies beside the target,
  // marked, and the folder still holds "older". A rollback has taken "kept" as its source.
  bool afterNoRoom = false;
};

// Inodes of the small tmpfs: its root, "previous" and one bundle (3 folders, 5 files, a link), and
// room for the two a failing copy leaves while it runs; a second bundle does not fit, nor a
// replaced bundle with kExtraFiles more.
constexpr int kRoomForOneBundle = 13;
constexpr int kExtraFiles = 5;
// Blocks: a bundle's five files take five pages of a tmpfs (its folders and link none), so 32 KiB
// hold one bundle and not two, 16 KiB none. On ext4 each folder takes a block too, so du there
// counts the replaced bundle, with kExtraFolders empty ones, as more than the older one gives back.
constexpr const char* kOneBundleOfBlocks = "size=32k";
constexpr const char* kNoBundleOfBlocks = "size=16k";
constexpr int kExtraFolders = 6;

bool noRoomFor(const Mode& m) {
  return m.fs == Fs::noRoomForReplaced || m.fs == Fs::noRoomForAny;
}
// Whether the replaced bundle reaches the previous-app folder by a copy (else by a rename).
bool copiedAcross(const Mode& m) {
  return m.fs != Fs::plain && !noRoomFor(m);
}

class SwapCutShort : public ::testing::TestWithParam<std::tuple<Mode, Cut>> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '_' : c;
    root = fs::temp_directory_path() / ("pv-swapcut-" + std::to_string(::getpid()) + "-" + name);
    if (std::get<0>(GetParam()).fs != Fs::plain) {
      if (auto why = testing::privateMounts(); !why.empty()) GTEST_SKIP() << why;
    }
    fs::remove_all(root);
    tools = root / "tools";
    fs::create_directories(tools);
    for (const char* t : {"mv", "cp", "rm", "mkdir", "perl", "sync"}) {
      std::ofstream(tools / t) << kWrapper;
      ::chmod((tools / t).c_str(), 0755);
    }
    for (const char* t : {"launchctl", "open"}) {
      std::ofstream(tools / t) << "#!/bin/sh\nexit 0\n";
      ::chmod((tools / t).c_str(), 0755);
    }
  }
  void TearDown() override {
    unmountAll();
    fs::remove_all(root);
  }
  void unmountAll() {
    testing::unmount(root / "Applications");
    testing::unmount(root / "support");
  }
  std::string mountSupport(const Mode& m) {
    switch (m.fs) {
      case Fs::roomForOnePrevious:
      case Fs::noRoomForReplaced:
        return testing::mountTmpfs(root / "support", kRoomForOneBundle);
      case Fs::blocksForOnePrevious:
        return testing::mountFs("tmpfs", root / "support", kOneBundleOfBlocks);
      case Fs::noRoomForAny:
        return testing::mountFs("tmpfs", root / "support", kNoBundleOfBlocks);
      default:
        return "";
    }
  }

  fs::path target() const { return root / "Applications" / "Postvine.app"; }
  fs::path kept() const { return target().string() + ".pv-keep"; }
  fs::path keptMark() const { return target().string() + ".pv-keep.pv-noroom"; }
  fs::path prevdir() const { return root / "support" / "previous"; }
  fs::path source(bool keep) const {
    return keep ? root / "staging" / "WORK" / "Postvine.app" : root / "staging" / "rollback" / "Postvine.app";
  }

  // One run with the cut at call `at`; the number of wrapped calls the run made.
  int runOnce(const Mode& m, Cut cut, int at) {
    unmountAll();
    for (const char* d : {"Applications", "support", "staging", "layers"}) fs::remove_all(root / d);
    fs::remove(tools / "count");
    fs::remove(tools / "log");
    if (m.fs == Fs::overlay) {
      const fs::path layers = root / "layers";
      makeBundle(layers / "lower" / "Postvine.app", "old");
      const std::string why = testing::mountOverlay(target().parent_path(), layers / "lower", layers / "upper", layers / "work");
      EXPECT_EQ(why, "");
      if (!why.empty()) return 0;
    } else {
      if (m.fs == Fs::appOnTmpfs) {
        const std::string why = testing::mountFs("tmpfs", root / "Applications", "size=4m");
        EXPECT_EQ(why, "");
        if (!why.empty()) return 0;
      }
      makeBundle(target(), "old");
    }
    if (m.fs == Fs::noRoomForReplaced) {
      for (int i = 0; i < kExtraFiles; ++i) std::ofstream(target() / ("extra-" + std::to_string(i))) << i;
    }
    if (m.fs == Fs::blocksForOnePrevious) {
      for (int i = 0; i < kExtraFolders; ++i) fs::create_directories(target() / ("extra-" + std::to_string(i)));
    }
    if (const std::string why = mountSupport(m); !why.empty()) {
      ADD_FAILURE() << why;
      return 0;
    }
    makeBundle(source(m.keep), "new");
    if ((m.keep || m.afterNoRoom) && m.fs != Fs::noRoomForAny) makeBundle(prevdir() / "Postvine.app", "older");
    if (m.afterNoRoom) {
      if (m.keep) makeBundle(kept(), "kept");
      std::ofstream{keptMark()};  // a rollback moved the bundle, not its mark
    }
    std::ofstream(tools / "plan") << (cut == Cut::fail ? 0 : at) << (cut == Cut::killAfter ? " after " : " before ")
                                  << (cut == Cut::fail ? at : 0) << (m.exchangeWorks ? " works" : " unsupported") << "\n";
    SwapRequest r;
    r.pid = endedProcess();
    r.newBundle = source(m.keep);
    r.target = target();
    r.previousDir = prevdir();
    r.keepReplaced = m.keep;
    r.relaunchArgs = std::vector<std::string>{"--quiet"};
    r.label = "agent";
    auto script = startSwap(r, "/bin/sh", tools.string());
    EXPECT_TRUE(script) << script.error().message();
    if (!script) return 0;
    EXPECT_NE(testing::waitForChild(*script, 20s), -1) << "the script did not end";
    int calls = 0;
    std::ifstream(tools / "count") >> calls;
    return calls;
  }

  // What lies on disk after a run and its recovery: the target whole, done or undone, and the
  // previous version the one that goes with it, where the Updater looks for it (beside the target
  // when marked, else in the folder), with nothing else beside the target or in the folder.
  void checkSettled(const Mode& m, const std::string& where) {
    SCOPED_TRACE(where);
    const std::string in = wholeMark(target());
    ASSERT_TRUE(in == "old" || in == "new") << "target: " << in;
    const bool done = in == "new";
    EXPECT_FALSE(fs::exists(target() / ".pv-swap"));
    std::set<std::string> beside, inPrev;
    for (const auto& e : fs::directory_iterator(target().parent_path())) beside.insert(e.path().filename().string());
    std::error_code ec;
    for (fs::directory_iterator it(prevdir(), ec), end; !ec && it != end; it.increment(ec)) {
      inPrev.insert(it->path().filename().string());
    }
    const std::set<std::string> app{"Postvine.app"}, none{};
    if (!m.keep) {
      // A rollback done leaves no previous version; undone, its source and the folder as they were.
      EXPECT_EQ(wholeMark(source(false)), done ? "" : "new");
      EXPECT_EQ(beside, app);
      EXPECT_EQ(inPrev, done || !m.afterNoRoom ? none : app);
      if (!done && m.afterNoRoom) {
        EXPECT_EQ(wholeMark(prevdir() / "Postvine.app"), "older");
      }
      return;
    }
    const bool aside = done ? noRoomFor(m) : m.afterNoRoom;
    const std::string previous = done ? "old" : m.afterNoRoom ? "kept" : m.fs == Fs::noRoomForAny ? "" : "older";
    if (aside) {
      EXPECT_EQ(wholeMark(kept()), previous);
      EXPECT_EQ(beside,
                (std::set<std::string>{"Postvine.app", "Postvine.app.pv-keep", "Postvine.app.pv-keep.pv-noroom"}));
      // The older bundle went to make room for a copy that still failed; undone, it stays.
      EXPECT_EQ(inPrev, done ? none : app);
      if (!done) {
        EXPECT_EQ(wholeMark(prevdir() / "Postvine.app"), "older");
      }
    } else {
      EXPECT_EQ(wholeMark(prevdir() / "Postvine.app"), previous);
      EXPECT_EQ(beside, app);
      EXPECT_EQ(inPrev, previous.empty() ? none : app);
    }
  }

  // The recovery as each start of the application runs it, through the wrapped commands (none
  // cut): the lines it logged.
  std::vector<std::string> recoverLogged(const Mode& m) {
    std::ofstream(tools / "plan") << "0 before 0 works\n";
    fs::remove(tools / "count");
    fs::remove(tools / "log");
    const std::string path = tools.string() + ":" + ::getenv("PATH");
    EXPECT_EQ(runTool("/usr/bin/env", {"PATH=" + path, "/bin/sh", "-c", recoveryScript(), "sh", target().string(),
                                       prevdir().string(), m.keep ? "" : source(false).string()}),
              0);
    std::vector<std::string> log;
    std::ifstream in(tools / "log");
    for (std::string line; std::getline(in, line);) log.push_back(line);
    return log;
  }

  // In the uncut run's commands: a copy's tree is synced right before the rename that names it
  // whole; the exchange is synced (the target's folder) before the settling deletes a bundle; a
  // replaced bundle kept as the previous version is synced in its folder before it is deleted
  // beside the target.
  void checkSyncedAtCommits(const Mode& m) {
    std::vector<std::string> log;
    std::ifstream in(tools / "log");
    for (std::string line; std::getline(in, line);) log.push_back(line);
    auto index = [&](const std::string& line, size_t from = 0) {
      for (size_t i = from; i < log.size(); ++i) {
        if (log[i] == line) return i;
      }
      return log.size();
    };
    int namedWhole = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      std::istringstream words(log[i]);
      std::string tool, from, to;
      words >> tool >> from >> to;
      if (tool != "perl" || from.size() < 8 || from.compare(from.size() - 8, 8, ".pv-part") != 0) continue;
      ++namedWhole;
      const std::string synced = "sync -- " + from;  // find lists the tree's root first
      EXPECT_TRUE(i > 0 && (log[i - 1] == synced || log[i - 1].rfind(synced + " ", 0) == 0)) << "renamed unsynced: " << log[i];
    }
    EXPECT_GE(namedWhole, m.keep && copiedAcross(m) ? 2 : 1);
    const std::string t = target().string();
    const size_t exchanged = index("perl " + t + " " + t + ".pv-incoming");
    ASSERT_LT(exchanged, log.size());
    size_t firstDelete = exchanged;  // the first bundle renamed to be deleted
    while (firstDelete < log.size() &&
           (log[firstDelete].rfind("mv ", 0) != 0 || log[firstDelete].find(".pv-gone") == std::string::npos))
      ++firstDelete;
    EXPECT_LT(firstDelete, log.size());
    EXPECT_LT(index("sync -- " + target().parent_path().string(), exchanged), firstDelete);
    if (m.keep && !noRoomFor(m)) {
      // The replaced bundle, renamed or copied into the folder, is synced there before the one
      // beside the target is deleted, and before the older one where the folder holds both.
      const std::string kept = t + ".pv-keep", older = (prevdir() / "Postvine.app").string();
      const size_t synced = index("sync -- " + prevdir().string());
      EXPECT_LT(synced, index("mv -T " + kept + " " + kept + ".pv-gone"));
      if (m.fs != Fs::roomForOnePrevious && m.fs != Fs::blocksForOnePrevious) {
        EXPECT_LT(synced, index("mv -T " + older + " " + older + ".pv-gone"));
        EXPECT_LT(index("mv -T " + older + " " + older + ".pv-gone"), log.size());
      }
    }
  }

  fs::path root, tools;
};

TEST_P(SwapCutShort, TargetStaysWholeAndRecoverySettles) {
  const auto& [mode, cut] = GetParam();
  int calls = 0;
  for (int at = 1;; ++at) {
    const std::string where = std::string(mode.name) + ", cut at call " + std::to_string(at);
    SCOPED_TRACE(where);
    calls = runOnce(mode, cut, at);
    if (calls < at) break;  // the run finished before reaching the planned call
    // Only the two-rename form and the copy aside on an overlay have a moment without a whole
    // target, which the recovery ends.
    if (mode.exchangeWorks && mode.fs != Fs::overlay) {
      const std::string now = wholeMark(target());
      EXPECT_TRUE(now == "old" || now == "new") << "target right after the cut: " << now;
    }
    auto settled = recoverSwap(target(), prevdir(), mode.keep ? fs::path() : source(false));
    ASSERT_TRUE(settled) << settled.error().message();
    ASSERT_NO_FATAL_FAILURE(checkSettled(mode, where));
    // Once settled, no start copies a bundle again (nor changes anything).
    const auto again = recoverLogged(mode);
    EXPECT_TRUE(std::none_of(again.begin(), again.end(), [](const std::string& l) { return l.rfind("cp ", 0) == 0; }));
    ASSERT_NO_FATAL_FAILURE(checkSettled(mode, where + ", recovered twice"));
    ASSERT_LT(at, 200) << "the sweep does not end";
  }
  // The uncut run: done, with nothing to recover.
  EXPECT_GT(calls, 5);
  ASSERT_NO_FATAL_FAILURE(checkSettled(mode, "uncut"));
  EXPECT_EQ(wholeMark(target()), "new");
  checkSyncedAtCommits(mode);
  // A copy that found no room is not made again at the next start.
  const auto again = recoverLogged(mode);
  EXPECT_TRUE(std::none_of(again.begin(), again.end(), [](const std::string& l) { return l.rfind("cp ", 0) == 0; }));
  ASSERT_NO_FATAL_FAILURE(checkSettled(mode, "recovered at a start"));
}

const Mode kModes[] = {
    {"update", true, true},
    {"rollback", false, true},
    {"update without exchange", true, false},
    {"rollback without exchange", false, false},
    {"update on an overlay", true, true, Fs::overlay},
    {"rollback on an overlay", false, true, Fs::overlay},
    {"update with room for one previous bundle", true, true, Fs::roomForOnePrevious},
    {"update without room for the replaced bundle", true, true, Fs::noRoomForReplaced},
    {"update with blocks for one previous bundle", true, true, Fs::blocksForOnePrevious},
    {"update into a folder too small for any bundle", true, true, Fs::noRoomForAny},
    {"update of an app on tmpfs", true, true, Fs::appOnTmpfs},
    {"update after no room", true, true, Fs::noRoomForReplaced, true},
    {"update after no room without exchange", true, false, Fs::noRoomForReplaced, true},
    {"rollback after no room", false, true, Fs::plain, true},
};

INSTANTIATE_TEST_SUITE_P(Sweep, SwapCutShort,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::Values(Cut::killBefore, Cut::killAfter, Cut::fail)),
                         [](const auto& info) {
                           std::string n = std::get<0>(info.param).name;
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           const Cut cut = std::get<1>(info.param);
                           return n + (cut == Cut::killBefore ? "_killedBefore" : cut == Cut::killAfter ? "_killedAfter" : "_failing");
                         });

// A process that has ended but was not reaped still answers kill -0; the swap must not wait for
// its parent to reap it.
TEST(SwapWait, ZombieApplicationCountsAsEnded) {
  const fs::path root = fs::temp_directory_path() / ("pv-swapzombie-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "tools");
  for (const char* t : {"launchctl", "open"}) {
    std::ofstream(root / "tools" / t) << "#!/bin/sh\nexit 0\n";
    ::chmod((root / "tools" / t).c_str(), 0755);
  }
  makeBundle(root / "A" / "Postvine.app", "old");
  makeBundle(root / "S" / "Postvine.app", "new");
  pid_t zombie = 0;
  const char* argv[] = {"/bin/true", nullptr};
  ASSERT_EQ(posix_spawn(&zombie, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  ASSERT_EQ(::kill(zombie, 0), 0);
  SwapRequest r;
  r.pid = zombie;
  r.newBundle = root / "S" / "Postvine.app";
  r.target = root / "A" / "Postvine.app";
  r.previousDir = root / "previous";
  r.label = "agent";
  auto script = startSwap(r, "/bin/sh", (root / "tools").string());
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(testing::waitForChild(*script, 10s), 0);
  EXPECT_EQ(wholeMark(r.target), "new");
  EXPECT_EQ(wholeMark(r.previousDir / "Postvine.app"), "old");
  ::waitpid(zombie, nullptr, 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace postvine::update
