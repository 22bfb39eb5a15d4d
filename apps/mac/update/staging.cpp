#include "apps/mac/update/staging.hpp"

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/log.hpp"
#include "common/format.hpp"
#include "common/encoding.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

extern char** environ;

namespace postvine::update {
namespace fs = std::filesystem;

const char* updateErrorName(UpdateError e) {
  switch (e) {
    case UpdateError::download: return "download";
    case UpdateError::badSignature: return "badSignature";
    case UpdateError::unpack: return "unpack";
    case UpdateError::badApp: return "badApp";
  }
  return "?";
}

namespace {

pv::Error updateError(UpdateError e) { return pv::Error::withPayload(updateErrorName(e), e); }

// Upper-case 8-4-4-4-12 hexadecimal of a random (version 4) UUID.
std::string newUUID() {
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex = pv::hexEncode(pv::ByteView(b, sizeof b), true);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

pv::Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return pv::fail(pv::format("cannot read %s", p.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return pv::fail(pv::format("cannot read %s", p.string()));
  return bytes;
}

pv::Result<fs::path> stageInto(const fs::path& work, const std::string& bytes, const Feed& feed, const StagingEnv& env) {
  const fs::path zip = work / "update.zip";
  {
    std::ofstream out(zip, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return pv::fail(pv::format("cannot write %s", zip.string()));
  }
  // -o: the work folder is new, so nothing is overwritten; -q keeps the tool silent.
  if (runTool(env.unzip, {"-q", "-o", zip.string(), "-d", work.string()}) != 0) return pv::fail(updateError(UpdateError::unpack));
  std::error_code ec;
  fs::remove(zip, ec);
  fs::path app;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".app") {
      app = it->path();
      break;
    }
  }
  if (ec) return pv::fail(pv::format("cannot list %s: %s", work.string(), ec.message()));
  if (app.empty() || !fs::is_directory(app) || fs::is_symlink(app)) return pv::fail(updateError(UpdateError::badApp));
  BundleInfo info = readBundleInfo(app / "Info.plist");
  if (info.identifier != env.bundleID) return pv::fail(updateError(UpdateError::badApp));
  if (info.shortVersion != feed.version) return pv::fail(updateError(UpdateError::badApp));
  if (!env.codeCheck || !env.codeCheck(app)) return pv::fail(updateError(UpdateError::badApp));
  return app;
}

}  // namespace

bool signedLikeThisApp(const fs::path& bundle) {
  struct stat st{};
  if (::lstat((bundle / "Postvine").c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         (st.st_mode & S_IXUSR) != 0;
}

int runTool(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pv::Result<fs::path> verifyAndUnpack(const fs::path& file, const Feed& feed, const std::optional<PublicKey>& key,
                                     const StagingEnv& env) {
  if (!isValidVersion(feed.version)) return pv::fail(updateError(UpdateError::badApp));
  auto bytes = readFile(file);
  if (!bytes) return pv::fail(bytes.error());
  if (!key || !archiveSignatureValid(pv::view(*bytes), feed.signature, *key)) {
    return pv::fail(updateError(UpdateError::badSignature));
  }
  const fs::path work = env.stagingDir / newUUID();
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return pv::fail(pv::format("cannot create %s: %s", work.string(), ec.message()));
  auto staged = stageInto(work, *bytes, feed, env);
  if (!staged) fs::remove_all(work, ec);
  return staged;
}

bool archiveURLUsable(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.substr(0, scheme.size()) == scheme && url.size() > scheme.size() &&
         url.find_first_of(" \t\r\n") == std::string_view::npos;
}

std::optional<fs::path> fetchVerified(const HttpClient& http, const std::string& archiveURL, const Feed& feed,
                                      const std::optional<PublicKey>& key, const StagingEnv& env) {
  std::error_code tmpErr;
  const fs::path dir = env.downloadDir.empty() ? fs::temp_directory_path(tmpErr) : env.downloadDir;
  std::string tmpl = (dir / "postvine-update-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  pv::Result<fs::path> staged = pv::fail("cannot create a temporary file");
  if (fd >= 0) {
    ::close(fd);
    const fs::path tmp = tmpl;
    auto got = http.download(archiveURL, tmp);
    staged = got ? verifyAndUnpack(tmp, feed, key, env) : pv::Result<fs::path>(pv::fail(got.error()));
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  if (!staged) {
    Log::update().error(pv::format("update %s rejected or failed to download", feed.version));
    return std::nullopt;
  }
  return *staged;
}

}  // namespace postvine::update
