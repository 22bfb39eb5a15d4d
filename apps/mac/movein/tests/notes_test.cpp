// The notes file: strict reading, the date form, atomic saving into an owner-only folder; and the
// list of leftover backup items beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "apps/mac/movein/leftovers.hpp"
#include "apps/mac/movein/move_in_state.hpp"

namespace postvine::movein {
namespace {

namespace fs = std::filesystem;

// The tests encode, decode, save and load notes and compare the results with sample(), the state
// that nearly every one of them starts from. The codec tests work on text alone: one takes
// sample()'s encoded text and spoils a single detail per case, so a refusal can only come from
// that detail. The leftovers and date tests feed literal texts to their own parsers. The file
// tests run on real files in a temporary folder that lives for one test, because modes, links and
// FIFOs matter there.
State sample() {
  State s;
  s.phase = Phase::keysMoved;
  s.oldDeskaid = "/Users/a/dev/services/deskaid/.build/release/deskaid";
  s.oldService = "app.tolvex.postvine.bridge.dev";
  s.accounts = {{"account-key", KeyPhase::done}, {"account", KeyPhase::absent}, {"roam-token", KeyPhase::oldDeleted}};
  s.order = {"account-key", "account", "roam-token"};
  s.startedAt = Date{1714557600};  // 2024-05-01T10:00:00Z
  return s;
}

TEST(NotesCodecTest, RoundTripsAndWritesTheDateInWholeSecondsUtc) {
  State s = sample();
  // 1714557600.75 is written as 10:00:00Z and so reads back as 1714557600, which is why the
  // decoded state is compared with a fresh sample() and not with s.
  s.startedAt.secondsSince1970 += 0.75;  // the fraction is not kept
  std::string text = encodeNotes(s);
  EXPECT_NE(text.find("\"startedAt\":\"2024-05-01T10:00:00Z\""), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = decodeNotes(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());
  // Early years keep their four digits.
  auto early = parseIsoSeconds("0044-05-01T10:00:00Z");
  ASSERT_TRUE(early);
  EXPECT_EQ(isoSeconds(*early), "0044-05-01T10:00:00Z");
}

TEST(NotesCodecTest, ReadsAnyKeyOrderAndIgnoresExtraKeys) {
  // The keys are given with startedAt first and phase last, and "order" and "accounts" may both be
  // empty. Phase 0 is the lowest number and reads as Phase::found.
  auto s = decodeNotes(R"({"startedAt":"2024-05-01T10:00:00Z","order":[],"extra":{"x":[1]},"accounts":{},
                           "oldService":"app.tolvex.postvine.bridge","oldDeskaid":"/h","phase":0})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->phase, Phase::found);
  EXPECT_EQ(s->oldDeskaid, "/h");
}

TEST(NotesCodecTest, RefusesWhatItDoesNotKnow) {
  const std::string good = encodeNotes(sample());
  // Replaces the first occurrence of a piece of the good text. The expectation names the piece
  // when the encoder no longer spells it that way; replace() would then throw, since npos lies
  // past the end.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // The edits depend on the encoder's exact spelling: no space after a colon, and keysMoved
  // written as 2. 2023-02-29 is well formed but 2023 is no leap year. The 300 nested arrays sit
  // under the unknown key "x", which would be ignored if shallow, so it is the depth that is
  // refused.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"phase 6", with("\"phase\":2", "\"phase\":6")},
      {"phase -1", with("\"phase\":2", "\"phase\":-1")},
      {"phase as text", with("\"phase\":2", "\"phase\":\"2\"")},
      {"phase with a fraction", with("\"phase\":2", "\"phase\":2.5")},
      {"unknown key phase", with("\"done\"", "\"moved\"")},
      {"no order", with("\"order\":[\"account-key\",\"account\",\"roam-token\"],", "")},
      {"order of numbers", with("\"order\":[\"account-key\",\"account\",\"roam-token\"]", "\"order\":[1]")},
      {"date with a fraction", with("10:00:00Z", "10:00:00.5Z")},
      {"date with an offset", with("10:00:00Z", "10:00:00+00:00")},
      {"date that does not exist", with("2024-05-01", "2023-02-29")},
      {"service as number", with("\"app.tolvex.postvine.bridge.dev\"", "7")},
      {"array at the top", "[" + good + "]"},
      {"cut short", good.substr(0, good.size() - 1)},
      {"deep nesting", with("\"oldDeskaid\"", "\"x\":" + std::string(300, '[') + std::string(300, ']') + ",\"oldDeskaid\"")},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(decodeNotes(text)) << name;
}

TEST(LeftoversCodecTest, NamesOnlyWithinBounds) {
  // A repeated name is kept once, at no cost to the rest of the list, and the unknown key "later"
  // is ignored as in the notes.
  auto read = decodeLeftovers(R"({"accounts":["account-key","roam-token","account-key"],"later":{"x":1}})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (std::vector<std::string>{"account-key", "roam-token"}));
  EXPECT_EQ(decodeLeftovers(encodeLeftovers(*read)).value(), *read);
  std::string many = R"({"accounts":[)";
  // The loop includes kMaxLeftovers itself, so it writes one name more than allowed. The names
  // differ (a0, a1, a2 and so on) because repeated ones are dropped and might bring the list back
  // within the bound.
  for (size_t i = 0; i <= kMaxLeftovers; ++i) many += (i ? ",\"a" : "\"a") + std::to_string(i) + "\"";
  // "too large" holds a single name, so the limit on names cannot be what refuses it: the name
  // alone fills kMaxLeftoverBytes and the JSON around it goes over.
  const std::pair<const char*, std::string> bad[] = {
      {"no list", R"({"names":["a"]})"},
      {"a list of numbers", R"({"accounts":[1]})"},
      {"an empty name", R"({"accounts":[""]})"},
      {"a list in the list", R"({"accounts":[["a"]]})"},
      {"deep nesting", R"({"accounts":["a"],"x":)" + std::string(300, '[') + std::string(300, ']') + "}"},
      {"too many names", many + "]}"},
      {"too large", R"({"accounts":[")" + std::string(kMaxLeftoverBytes, 'a') + R"("]})"},
      {"cut short", R"({"accounts":["a")"},
  };
  for (const auto& [name, text] : bad) EXPECT_FALSE(decodeLeftovers(text)) << name;
}

// This parser takes more than the notes do: a fraction and an offset are read here, while
// decodeNotes refuses both. 12:00 at +02:00 is 10:00 UTC, the same second as the first date.
TEST(NotesDateTest, InternetDateTimesWithAndWithoutFraction) {
  auto whole = parseInternetDate("2024-05-01T10:00:00Z");
  auto frac = parseInternetDate("2024-05-01T10:00:00.250Z");
  auto offset = parseInternetDate("2024-05-01T12:00:00+02:00");
  ASSERT_TRUE(whole && frac && offset);
  EXPECT_DOUBLE_EQ(whole->secondsSince1970, 1714557600);
  EXPECT_DOUBLE_EQ(frac->secondsSince1970, 1714557600.25);
  EXPECT_DOUBLE_EQ(offset->secondsSince1970, 1714557600);
  // In turn: no time, a space in place of the T, no zone, month 13, a point without digits, and no
  // date at all.
  for (const char* bad : {"2024-05-01", "2024-05-01 10:00:00Z", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z",
                          "2024-05-01T10:00:00.Z", "yesterday"})
    EXPECT_FALSE(parseInternetDate(bad)) << bad;
}

class NotesFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/pvnotes-XXXXXX";
    root = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(NotesFileTest, SaveMakesOwnerOnlyFoldersAndReplacesTheFileWhole) {
  const fs::path folder = root / "Library/Application Support/Postvine/movein";
  ASSERT_TRUE(saveNotes(folder, sample()));
  // Climbs from movein over Postvine and Application Support to Library, the four folders that
  // saveNotes had to make, and stops before root, which mkdtemp made. The mask 07777 also catches
  // a stray sticky or set-id bit.
  for (fs::path p = folder; p != root; p = p.parent_path()) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  State next = sample();
  next.phase = Phase::removed;
  ASSERT_TRUE(saveNotes(folder, next));
  auto loaded = loadNotes(folder / "state.json");
  // The outer result says whether reading worked, the inner optional whether there was a file;
  // both are needed before the state can be used.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, next);
  // Nothing but the notes is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(NotesFileTest, AnExistingFolderKeepsItsMode) {
  fs::create_directories(root / "movein");
  // chmod sets the mode exactly, whatever the umask. 0750 differs from the 0700 of a new folder,
  // so a save that reset it would show.
  chmod((root / "movein").c_str(), 0750);
  ASSERT_TRUE(saveNotes(root / "movein", sample()));
  struct stat st;
  ASSERT_EQ(stat((root / "movein").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(NotesFileTest, NoFileIsNoneAndABadFileIsAnErrorLeftInPlace) {
  auto none = loadNotes(root / "state.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::ofstream(root / "state.json") << "{\"phase\":6}";
  EXPECT_FALSE(loadNotes(root / "state.json"));
  EXPECT_TRUE(fs::exists(root / "state.json"));
}

// Only a regular file is read, and opening one never waits: a FIFO, a link (also to good notes)
// or a folder in the notes' place is an error at once, left in place.
TEST_F(NotesFileTest, AnythingButARegularFileIsRefusedAtOnce) {
  const fs::path good = root / "good.json";
  // saveNotes picks the file name itself, so the good notes are made in another folder and moved
  // out. The link case then points at notes that would load, and only the link can be the reason
  // for refusing.
  ASSERT_TRUE(saveNotes(root / "elsewhere", sample()));
  fs::rename(root / "elsewhere/state.json", good);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a link to good notes", [&](const fs::path& p) { fs::create_symlink(good, p); }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(root / "none", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root / "state.json";
    // remove_all does not follow links, so clearing the link of an earlier case leaves good.json
    // alone.
    fs::remove_all(file);
    c.make(file);
    // Loading runs on its own thread so that a blocking open shows up as a failure after ten
    // seconds. The get() below waits for that thread, so a stuck reader must be released first.
    auto loading = std::async(std::launch::async, [file] { return loadNotes(file); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "reading waits for a writer";
      // A writer that comes and goes ends the read, so the test can go on.
      if (int w = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0) close(w);
    }
    auto loaded = loading.get();
    EXPECT_FALSE(loaded);
    // symlink_status looks at the entry itself; exists() would follow the dangling link and report
    // nothing there.
    EXPECT_TRUE(fs::symlink_status(file).type() != fs::file_type::not_found);
  }
}

}  // namespace
}  // namespace postvine::movein
