#include "services/deskaid/Sources/DeskaidCore/contacts_vcard.hpp"

#include "services/deskaid/Sources/DeskaidCore/vcard.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <utility>

namespace deskaid {

namespace fs = std::filesystem;

namespace {

bool isCardFile(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".vcf" || ext == ".vcard";
}

ContactsError errorOf(int err) {
  if (err == EACCES || err == EPERM) return {kContactsErrorDomain, kContactsAccessDenied};
  return {"posix", err};
}

// Card files below `folder` in byte order of their path components, each file once. Symbolic
// links are followed, but a folder or file already reached by another path (a link back up
// the tree, a book linked in twice) is not entered again: the first path in that order names
// it. Entries that vanish or dangle are skipped; a folder that cannot be listed is an error.
std::optional<ContactsError> cardFiles(const fs::path& folder, std::vector<fs::path>& out) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(errorOf(errno));
  if (!S_ISDIR(st.st_mode)) return errorOf(ENOTDIR);
  std::set<std::pair<dev_t, ino_t>> seen{{st.st_dev, st.st_ino}};
  // Depth first without recursion: one frame per open folder, its names sorted.
  struct Frame {
    fs::path dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const fs::path& dir) -> std::optional<ContactsError> {
    Frame f{dir, {}, 0};
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      f.names.push_back(it->path().filename().string());
    }
    if (ec) return errorOf(ec.value());
    std::sort(f.names.begin(), f.names.end());
    stack.push_back(std::move(f));
    return std::nullopt;
  };
  if (auto err = enter(folder)) return err;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    fs::path p = top.dir / top.names[top.next++];
    if (stat(p.c_str(), &st) != 0) continue;
    bool dir = S_ISDIR(st.st_mode);
    if (!dir && !(S_ISREG(st.st_mode) && isCardFile(p))) continue;
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    if (!dir) out.push_back(std::move(p));
    else if (auto err = enter(p)) return err;
  }
  return std::nullopt;
}

// A card's place in the book: which file, and where in it.
struct CardPlace {
  size_t file = 0;
  uint64_t offset = 0;
  bool operator==(const CardPlace&) const = default;
};

// Folds `more` (another card with the same UID) into `into`, as a unified contact holds its
// linked cards: each single value from the first card that has one, the phone numbers and
// addresses of all cards in card order with repeats left out, the first photo, and an
// organization when any card is one.
void unify(RawContact& into, RawContact& more) {
  auto single = [](std::optional<std::string>& a, std::optional<std::string>& b) {
    if ((!a || trimmed(*a).empty()) && b && !trimmed(*b).empty()) a = std::move(b);
  };
  single(into.fullName, more.fullName);
  single(into.given, more.given);
  single(into.family, more.family);
  single(into.nickname, more.nickname);
  single(into.org, more.org);
  into.isOrganization = into.isOrganization || more.isOrganization;
  auto list = [](std::vector<std::string>& a, std::vector<std::string>& b) {
    for (auto& v : b) {
      std::string t = trimmed(v);
      if (std::none_of(a.begin(), a.end(), [&](const std::string& x) { return trimmed(x) == t; })) {
        a.push_back(std::move(v));
      }
    }
  };
  list(into.phones, more.phones);
  list(into.emails, more.emails);
  if ((!into.thumbnail || into.thumbnail->empty()) && more.thumbnail) into.thumbnail = std::move(more.thumbnail);
}

// The bytes a contact holds, to keep a merged one within what one card may hold.
size_t heldBytes(const RawContact& c) {
  size_t n = c.thumbnail ? c.thumbnail->size() : 0;
  for (const auto* v : {&c.fullName, &c.given, &c.family, &c.nickname, &c.org}) n += *v ? (*v)->size() : 0;
  for (const auto* l : {&c.phones, &c.emails}) {
    for (const auto& s : *l) n += s.size();
  }
  return n;
}

}  // namespace

fs::path VCardContacts::defaultFolder() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return fs::path(x) / "contacts";
  const char* home = std::getenv("HOME");
  std::string h = home && home[0] ? home : "";
  if (h.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  return fs::path(h) / ".local/share/contacts";
}

int VCardContacts::authorizationStatus() {
  std::error_code ec;
  if (!fs::exists(folder_, ec)) return ContactsAuthorization::authorized;
  if (access(folder_.c_str(), R_OK | X_OK) != 0) return ContactsAuthorization::denied;
  return ContactsAuthorization::authorized;
}

void VCardContacts::requestAccess(std::function<void(bool granted)> done) {
  // Nothing to ask: access is whatever the file system allows.
  done(authorizationStatus() == ContactsAuthorization::authorized);
}

std::optional<pv::Bytes> VCardContacts::currentHistoryToken() {
  std::vector<fs::path> files;
  if (cardFiles(folder_, files)) return std::nullopt;
  // FNV-1a (64 bit) over the listing: a change detector, not a secret, and it keeps a crypto
  // library out of every process start.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    h = (h ^ 0xff) * 0x100000001b3ull;  // field separator
  };
  for (const auto& f : files) {
    std::error_code ec;
    mix(fs::relative(f, folder_, ec).string());
    mix(std::to_string(fs::file_size(f, ec)));
    mix(std::to_string(fs::last_write_time(f, ec).time_since_epoch().count()));
  }
  pv::Bytes token(8);
  for (int i = 0; i < 8; ++i) token[i] = static_cast<uint8_t>(h >> (56 - 8 * i));
  return token;
}

// Two passes, so that a contact whose UID appears on several cards (sync tools keep one card per
// file, exporters repeat a book) comes out once, at its first card, while no more than one
// contact is held: the first pass notes where each UID's cards are, the second merges the later
// cards into the first, reading each of them again from its offset. A card that changed in
// between (its UID is no longer where it was) is left out of the merge; the contact is still
// listed once, at the first of its cards that the second pass meets.
std::optional<ContactsError> VCardContacts::enumerate(bool photos, const std::function<void(const RawContact&)>& each) {
  std::vector<fs::path> files;
  if (auto err = cardFiles(folder_, files)) return err;
  std::vector<std::string> ids(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    std::error_code ec;
    ids[i] = fs::relative(files[i], folder_, ec).string();
  }
  auto read = [&](size_t file, bool withPhotos, uint64_t offset, const auto& cards) -> std::optional<ContactsError> {
    std::ifstream in(files[file], std::ios::binary);
    if (!in) return errorOf(errno ? errno : EIO);
    if (offset && !in.seekg(static_cast<std::streamoff>(offset))) return errorOf(EIO);
    if (!readVCards(in, ids[file], withPhotos, cards, offset)) return errorOf(EIO);
    return std::nullopt;
  };

  std::map<std::string, std::vector<CardPlace>> byUid;
  for (size_t f = 0; f < files.size(); ++f) {
    auto err = read(f, false, 0, [&](RawContact& c, const VCardPlace& at) {
      if (at.hasUid) byUid[c.id].push_back({f, at.offset});
      return true;
    });
    if (err) return err;
  }
  std::erase_if(byUid, [](const auto& entry) { return entry.second.size() < 2; });

  for (size_t f = 0; f < files.size(); ++f) {
    std::optional<ContactsError> failed;
    auto err = read(f, photos, 0, [&](RawContact& c, const VCardPlace& at) {
      auto linked = at.hasUid ? byUid.find(c.id) : byUid.end();
      if (linked == byUid.end()) {
        each(c);
        return true;
      }
      // The first card of the UID met here takes in the others; its list emptied marks it done.
      auto places = std::exchange(linked->second, {});
      if (places.empty()) return true;
      const CardPlace here{f, at.offset};
      for (size_t i = 0; i < places.size() && !failed && heldBytes(c) <= kMaxVCardBytes; ++i) {
        if (places[i] == here) continue;
        failed = read(places[i].file, photos, places[i].offset, [&](RawContact& more, const VCardPlace& there) {
          if (there.hasUid && more.id == c.id) unify(c, more);
          return false;
        });
      }
      if (failed) return false;
      each(c);
      return true;
    });
    if (err) return err;
    if (failed) return failed;
  }
  return std::nullopt;
}

}  // namespace deskaid
