/*
 * Turns a State into JSON text and back, and does the file work beneath it. Saving runs from
 * encodeNotes through writeFileAtomically, which makes the folder, fills a temporary file and
 * renames it into place; loading runs from readSmallFile through decodeNotes, which hands back a
 * full State or an error, nothing in between. Both date parsers share dateTimePart and differ in
 * what they accept after the seconds. Nothing is kept between calls, and a file that does not
 * exist is reported apart from one that cannot be read, since callers act differently on the two.
 */
#include "apps/mac/movein/move_in_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/format.hpp"

namespace postvine::movein {
namespace {

using nlohmann::json;

// Indexed by the numeric value of KeyPhase, so the order must match the enum. The words are also
// the file format: changing one makes notes already on disk unreadable.
constexpr const char* kKeyPhases[] = {"pending", "absent", "backedUp", "oldDeleted", "done"};

pv::Error unreadable(const std::string& why) { return pv::Error::make("notes: " + why); }

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Takes plain digits alone, so a sign or a space fails, and checks the length itself so callers
// may point past the end. After a false return `out` may hold a partial number and must not be
// used.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS" at the start of `s`; the seconds since 1970 of that UTC time.
std::optional<int64_t> dateTimePart(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (s.size() < 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // February is given 29 days here; the leap test below then refuses the 29th in other years, so
  // 2000-02-29 passes and 1900-02-29 does not.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 60) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  // A second of 60 is let through for leap seconds and simply runs on: 23:59:60 gives the same
  // number as 00:00:00 of the next day.
  return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
}

// The pointer refers into `o` and is valid only while that object lives unchanged; null means the
// key is absent.
const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

bool writeAll(int fd, std::string_view text) {
  // One write may take only part of the text, so the loop goes on with the rest until nothing is
  // left.
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The error number is a parameter because clean-up calls such as close or unlink can change errno
// before the message is built.
pv::Error fileError(const char* what, const std::filesystem::path& p, int err) {
  return pv::Error::make(pv::format("%s %s: %s", what, p.string(), std::strerror(err)));
}

// Creates `folder` and its missing parents, each new one with mode 0700.
pv::Status makeFolders(const std::filesystem::path& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pv::fail(fileError("not a folder:", folder, ENOTDIR));
  }
  // Parents come first, by recursion. The root is its own parent_path, so without the second test
  // a path that reaches it would recurse forever.
  if (folder.has_parent_path() && folder.parent_path() != folder)
    if (auto up = makeFolders(folder.parent_path()); !up) return up;
  // EEXIST is accepted because someone else may create the folder between the stat above and this
  // call.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return pv::fail(fileError("cannot create", folder, errno));
  chmod(folder.c_str(), 0700);  // the umask may have taken bits away; never adds any beyond 0700
  return {};
}

}  // namespace

const char* rawValue(KeyPhase k) { return kKeyPhases[static_cast<int>(k)]; }

// The bound must equal the number of entries in kKeyPhases. The match is exact, including case.
std::optional<KeyPhase> keyPhaseFrom(std::string_view raw) {
  for (int i = 0; i < 5; ++i)
    if (raw == kKeyPhases[i]) return static_cast<KeyPhase>(i);
  return std::nullopt;
}

// Looks up without inserting, so asking about an unknown account leaves no record behind in the
// notes.
KeyPhase State::keyPhase(const std::string& account) const {
  auto it = accounts.find(account);
  return it == accounts.end() ? KeyPhase::pending : it->second;
}

std::string isoSeconds(Date d) {
  // floor, not a plain cast, keeps times before 1970 in the right second: -0.5 becomes -1, written
  // 1969-12-31T23:59:59Z, where a cast would give 1970-01-01T00:00:00Z.
  time_t t = static_cast<time_t>(std::floor(d.secondsSince1970));
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];  // four-digit years: strftime's %Y would write the year 44 as "44"
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<Date> parseIsoSeconds(std::string_view text) {
  // The exact length rules out a fraction or an offset, and the 'T' is tested again because
  // dateTimePart also takes a lower-case one.
  if (text.size() != 20 || text[19] != 'Z' || text[10] != 'T') return std::nullopt;
  auto secs = dateTimePart(text);
  if (!secs) return std::nullopt;
  return Date{static_cast<double>(*secs)};
}

std::optional<Date> parseInternetDate(std::string_view text) {
  auto secs = dateTimePart(text);
  if (!secs) return std::nullopt;
  size_t at = 19;
  double fraction = 0;
  if (at < text.size() && text[at] == '.') {
    size_t start = ++at;
    double scale = 0.1;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Each digit adds a tenth of the weight of the one before: ".25" gives 2 * 0.1 + 5 * 0.01. A
      // point with no digit after it is refused below.
      fraction += (text[at++] - '0') * scale;
      scale /= 10;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  int64_t offset = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 12:00:00+02:00 has offset 7200 and becomes 10:00:00Z.
    offset = (text[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  return Date{static_cast<double>(*secs - offset) + fraction};
}

std::string encodeNotes(const State& s) {
  // Starts as an explicit object: a default json value is null, which decodeNotes would refuse
  // when there are no accounts yet.
  json accounts = json::object();
  for (const auto& [name, phase] : s.accounts) accounts[name] = rawValue(phase);
  // startedAt loses its fraction here, so a State read back can differ from the one saved in that
  // field.
  json o{{"phase", static_cast<int>(s.phase)},
         {"oldDeskaid", s.oldDeskaid},
         {"oldService", s.oldService},
         {"accounts", std::move(accounts)},
         {"order", s.order},
         {"startedAt", isoSeconds(s.startedAt)}};
  return o.dump();
}

pv::Result<State> decodeNotes(std::string_view text) {
  if (text.size() > kMaxNotesBytes) return pv::fail(unreadable("too large"));
  size_t depth = 0;
  bool tooDeep = false;
  // Counts open objects and arrays while parsing, the outermost being 1. Once the limit is passed,
  // tooDeep stays set and the result is refused whatever follows.
  json::parser_callback_t guard = [&](int, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
      if (++depth > kMaxJsonDepth) tooDeep = true;
    } else if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end) {
      --depth;
    }
    return !tooDeep;
  };
  // With exceptions off, malformed text yields a discarded value, tested on the next line, instead
  // of a throw.
  json o = json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  if (tooDeep || o.is_discarded() || !o.is_object()) return pv::fail(unreadable("not a JSON object"));

  const json* phase = member(o, "phase");
  const json* deskaid = member(o, "oldDeskaid");
  const json* service = member(o, "oldService");
  const json* accounts = member(o, "accounts");
  const json* order = member(o, "order");
  const json* started = member(o, "startedAt");
  if (!phase || !deskaid || !service || !accounts || !order || !started) return pv::fail(unreadable("a key is missing"));
  // 2.0 is refused because it is not an integer in JSON terms. An unsigned number too large for
  // int64_t turns negative in the conversion and is refused too, so the cast to Phase below stays
  // within 0..5.
  if (!phase->is_number_integer() || phase->get<int64_t>() < 0 || phase->get<int64_t>() > 5)
    return pv::fail(unreadable("bad phase"));
  if (!deskaid->is_string() || !service->is_string() || !accounts->is_object() || !order->is_array() ||
      !started->is_string())
    return pv::fail(unreadable("a value has the wrong type"));

  State s;
  s.phase = static_cast<Phase>(phase->get<int>());
  s.oldDeskaid = deskaid->get<std::string>();
  s.oldService = service->get<std::string>();
  for (const auto& [name, value] : accounts->items()) {
    std::optional<KeyPhase> k = value.is_string() ? keyPhaseFrom(value.get<std::string>()) : std::nullopt;
    if (!k) return pv::fail(unreadable("bad key phase of " + name));
    s.accounts[name] = *k;
  }
  // Names are not checked against `accounts` and repeats are kept; rollback copes with both.
  for (const auto& name : *order) {
    if (!name.is_string()) return pv::fail(unreadable("order holds a non-text"));
    s.order.push_back(name.get<std::string>());
  }
  auto date = parseIsoSeconds(started->get<std::string>());
  if (!date) return pv::fail(unreadable("bad startedAt"));
  s.startedAt = *date;
  return s;
}

pv::Status writeFileAtomically(const std::filesystem::path& folder, const std::string& name, std::string_view text) {
  if (auto made = makeFolders(folder); !made) return made;
  const auto file = folder / name;
  auto tmp = folder / ("." + name + ".XXXXXX");
  std::string tmpName = tmp.string();
  // The temporary file lies in the target's own folder because rename is atomic only within one
  // file system. mkostemp writes the chosen name into tmpName, which the later calls use.
  int fd = mkostemp(tmpName.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return pv::fail(fileError("cannot create", tmpName, errno));
  // The data is synced before the rename, so after a power loss the final name cannot point at
  // contents that never reached the disk.
  bool ok = writeAll(fd, text) && fsync(fd) == 0;
  int err = errno;
  close(fd);
  if (!ok || rename(tmpName.c_str(), file.c_str()) != 0) {
    // When writing succeeded, it was rename that failed, and its errno must be taken before unlink
    // can change it.
    if (ok) err = errno;
    unlink(tmpName.c_str());
    return pv::fail(fileError("cannot write", file, err));
  }
  syncFolder(folder);
  return {};
}

void syncFolder(const std::filesystem::path& folder) {
  // A rename or an unlink survives a power loss only once the folder is synced.
  if (int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

pv::Result<std::optional<std::string>> readSmallFile(const std::filesystem::path& file, size_t limit) {
  // Never followed through a link, and never waiting: a FIFO in its place would block the open
  // until a writer came. Only a regular file is read.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Only a file that does not exist counts as none. Other failures, a link included, are errors,
    // so they are not mistaken for a fresh start.
    if (errno == ENOENT) return std::optional<std::string>{};
    return pv::fail(fileError("cannot open", file, errno));
  }
  struct stat st;
  // Checks the opened descriptor, not the path, so the file tested is the very one that is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return pv::fail(unreadable(file.string() + " is not a regular file"));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return pv::fail(fileError("cannot read", file, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Bounds the memory used for a huge file. The text returned may be longer than `limit`, so the
    // caller must test its size.
    if (text.size() > limit) break;  // the decoder refuses it as too large
  }
  close(fd);
  return std::optional<std::string>(std::move(text));
}

pv::Status saveNotes(const std::filesystem::path& folder, const State& s) {
  return writeFileAtomically(folder, "state.json", encodeNotes(s));
}

pv::Result<std::optional<State>> loadNotes(const std::filesystem::path& file) {
  auto text = readSmallFile(file, kMaxNotesBytes);
  if (!text) return pv::fail(text.error());
  // An empty optional means no move-in was recorded. removeLeftoversOnActor relies on the
  // difference: with unreadable notes it deletes no backup.
  if (!*text) return std::optional<State>{};
  auto s = decodeNotes(**text);
  if (!s) return pv::fail(s.error());
  return std::optional<State>(std::move(*s));
}

}  // namespace postvine::movein
