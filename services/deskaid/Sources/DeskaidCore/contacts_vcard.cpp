#include "services/deskaid/Sources/DeskaidCore/contacts_vcard.hpp"

#include "services/deskaid/Sources/DeskaidCore/vcard.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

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

// Card files below `folder`, sorted; an error when the tree cannot be walked.
std::optional<ContactsError> cardFiles(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::nullopt;
  fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && isCardFile(it->path())) out.push_back(it->path());
  }
  if (ec) return errorOf(ec.value());
  std::sort(out.begin(), out.end());
  return std::nullopt;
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

std::optional<ContactsError> VCardContacts::enumerate(bool photos, const std::function<void(const RawContact&)>& each) {
  std::vector<fs::path> files;
  if (auto err = cardFiles(folder_, files)) return err;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return errorOf(errno ? errno : EIO);
    std::error_code ec;
    if (!readVCards(in, fs::relative(f, folder_, ec).string(), photos, each)) return errorOf(EIO);
  }
  return std::nullopt;
}

}  // namespace deskaid
