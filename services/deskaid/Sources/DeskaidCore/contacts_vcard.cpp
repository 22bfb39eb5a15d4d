#include "services/deskaid/Sources/DeskaidCore/contacts_vcard.hpp"

#include "services/deskaid/Sources/DeskaidCore/vcard.hpp"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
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
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || !EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr)) {
    EVP_MD_CTX_free(ctx);
    return std::nullopt;
  }
  for (const auto& f : files) {
    std::error_code ec;
    std::string rel = fs::relative(f, folder_, ec).string();
    auto size = fs::file_size(f, ec);
    auto mtime = fs::last_write_time(f, ec).time_since_epoch().count();
    std::string entry = rel + '\0' + std::to_string(size) + '\0' + std::to_string(mtime) + '\0';
    EVP_DigestUpdate(ctx, entry.data(), entry.size());
  }
  pv::Bytes digest(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  bool ok = EVP_DigestFinal_ex(ctx, digest.data(), &n);
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  digest.resize(n);
  return digest;
}

std::optional<ContactsError> VCardContacts::enumerate(bool photos, const std::function<void(const RawContact&)>& each) {
  std::vector<fs::path> files;
  if (auto err = cardFiles(folder_, files)) return err;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return errorOf(errno ? errno : EIO);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return errorOf(EIO);
    std::error_code ec;
    std::string rel = fs::relative(f, folder_, ec).string();
    for (const RawContact& c : parseVCards(text.str(), rel, photos)) each(c);
  }
  return std::nullopt;
}

}  // namespace deskaid
