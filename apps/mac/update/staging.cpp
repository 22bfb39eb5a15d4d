/*
 * Turns an archive address into an unpacked application folder that passed the checks, or into
 * nothing. fetchVerified downloads to a temporary file and hands it to verifyAndUnpack, which
 * checks the signature over the whole file, then the archive's directory, and only then runs the
 * unzip tool in a new folder. checkStagedBundle examines what came out. The order matters: the
 * directory is parsed after the signature was accepted, and nothing is unpacked before both checks
 * pass.
 */
#include "apps/mac/update/staging.hpp"

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/update/unpack_checks.hpp"
#include "common/format.hpp"
#include "common/encoding.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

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
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xAB becomes 0x4B there, and 0xFF becomes 0xBF.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex = pv::hexEncode(pv::ByteView(b, sizeof b), true);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

// The downloaded archive, mapped read-only: the signature is checked over the mapping, so an
// archive of up to maxArchiveBytes costs address space, not memory. Refused over that size before
// a byte is read.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_ && size_) ::munmap(data_, size_);
  }
  static pv::Result<std::unique_ptr<MappedFile>> open(const fs::path& p, std::uint64_t limit) {
    auto m = std::unique_ptr<MappedFile>(new MappedFile);
    // O_NOFOLLOW fails the open when the last part of the path is a symbolic link. Type and size
    // are then read from the descriptor, so they belong to the file that gets mapped.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return pv::fail(pv::format("cannot read %s: %s", p.string(), std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return pv::fail(pv::format("%s is not a regular file", p.string()));
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
      ::close(fd);
      return pv::fail(pv::Error::withPayload(pv::format("%s holds %d bytes, more than %d", p.string(), st.st_size, limit),
                                             UpdateError::download));
    }
    m->size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file stays unmapped and bytes() gives an empty view.
    // A mapping outlives its descriptor, which can therefore be closed below.
    if (m->size_ > 0) {
      void* at = ::mmap(nullptr, m->size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (at == MAP_FAILED) {
        ::close(fd);
        return pv::fail(pv::format("cannot map %s: %s", p.string(), std::strerror(errno)));
      }
      m->data_ = at;
    }
    ::close(fd);
    return m;
  }
  pv::ByteView bytes() const { return {static_cast<const uint8_t*>(data_), size_}; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The limit is raised to at least 1 because runTool takes 0 as no limit, which is what an archive
// of empty files would otherwise pass.
pv::Result<fs::path> stageInto(const fs::path& work, const fs::path& zip, std::uint64_t largest, const Feed& feed,
                               const StagingEnv& env, const UpdateSettings& limits) {
  // -o: the work folder is new, so nothing is overwritten; -q keeps the tool silent. No file it
  // writes may grow past the largest size the directory declared.
  if (runTool(env.unzip, {"-q", "-o", zip.string(), "-d", work.string()}, std::max<std::uint64_t>(largest, 1)) != 0) {
    return pv::fail(updateError(UpdateError::unpack));
  }
  return checkStagedBundle(work, feed, env, limits);
}

}  // namespace

pv::Result<fs::path> checkStagedBundle(const fs::path& work, const Feed& feed, const StagingEnv& env,
                                       const UpdateSettings& limits) {
  if (auto tree = checkUnpackedTree(work, limits); !tree) {
    Log::update().error(tree.error().message());
    return pv::fail(updateError(UpdateError::badApp));
  }
  std::error_code ec;
  fs::path app;
  // Searches the top level only and stops at the first .app. A listing error also ends the loop
  // and is reported as such below, not as a missing app.
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".app") {
      app = it->path();
      break;
    }
  }
  if (ec) return pv::fail(pv::format("cannot list %s: %s", work.string(), ec.message()));
  // is_directory follows links, so a link to a folder would pass it; hence the separate is_symlink
  // test.
  if (app.empty() || !fs::is_directory(app) || fs::is_symlink(app)) return pv::fail(updateError(UpdateError::badApp));
  BundleInfo info = readBundleInfo(app / "Info.plist");
  if (info.identifier != env.bundleID) return pv::fail(updateError(UpdateError::badApp));
  if (info.shortVersion != feed.version) return pv::fail(updateError(UpdateError::badApp));
  if (!env.codeCheck || !env.codeCheck(app)) return pv::fail(updateError(UpdateError::badApp));
  return app;
}

// Judges the bundle by the attributes of its Postvine file: regular, owned by this user,
// executable by the owner, not writable by group or others. Mode 0755 passes and 0775 does not;
// lstat makes a symbolic link fail the regular-file test.
bool signedLikeThisApp(const fs::path& bundle) {
  struct stat st{};
  if (::lstat((bundle / "Postvine").c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         (st.st_mode & S_IXUSR) != 0;
}

// Returns the tool's exit code, or -1 when it could not be started or a signal ended it; 127 can
// also mean that the child failed to set the limit or to exec. Writing past fileSizeLimit raises
// SIGXFSZ, which by default kills the tool and so gives -1.
int runTool(const std::string& program, const std::vector<std::string>& args, std::uint64_t fileSizeLimit) {
  // Built before the fork, since allocating memory in the child would not be async-signal-safe.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (::access(program.c_str(), X_OK) != 0) return -1;
  const rlimit fsize{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
  // Between fork and exec only async-signal-safe calls: this process has other threads.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    if (fileSizeLimit != 0 && ::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  // An interrupted wait is repeated, or the child would be left unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pv::Result<fs::path> verifyAndUnpack(const fs::path& file, const Feed& feed, const std::optional<PublicKey>& key,
                                     const StagingEnv& env, const UpdateSettings& limits) {
  if (!isValidVersion(feed.version)) return pv::fail(updateError(UpdateError::badApp));
  auto mapped = MappedFile::open(file, limits.maxArchiveBytes);
  if (!mapped) return pv::fail(mapped.error());
  if (!key || !archiveSignatureValid((*mapped)->bytes(), feed.signature, *key)) {
    return pv::fail(updateError(UpdateError::badSignature));
  }
  auto entries = readZipDirectory((*mapped)->bytes(), limits.maxArchiveEntries);
  pv::Status allowed = entries ? checkArchiveEntries(*entries, limits) : pv::Status(pv::fail(entries.error()));
  if (!allowed) {
    Log::update().error(allowed.error().message());
    return pv::fail(updateError(UpdateError::unpack));
  }
  // unzip opens the archive by its path, so the mapping need not be held while it runs.
  mapped->reset();
  const fs::path work = env.stagingDir / newUUID();
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return pv::fail(pv::format("cannot create %s: %s", work.string(), ec.message()));
  auto staged = stageInto(work, file, largestEntry(*entries), feed, env, limits);
  // A failed attempt leaves no work folder behind; after a success the folder stays, as the
  // returned path lies inside it.
  if (!staged) fs::remove_all(work, ec);
  return staged;
}

bool archiveURLUsable(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.substr(0, scheme.size()) == scheme && url.size() > scheme.size() &&
         url.find_first_of(" \t\r\n") == std::string_view::npos;
}

std::optional<fs::path> fetchVerified(const HttpClient& http, const std::string& archiveURL, const Feed& feed,
                                      const std::optional<PublicKey>& key, const StagingEnv& env,
                                      const UpdateSettings& limits) {
  std::error_code tmpErr;
  const fs::path dir = env.downloadDir.empty() ? fs::temp_directory_path(tmpErr) : env.downloadDir;
  std::string tmpl = (dir / "postvine-update-XXXXXX").string();
  // mkstemp writes the final name into tmpl, so the path is taken from it only afterwards. The
  // file already exists, empty, when the download truncates and fills it.
  int fd = ::mkstemp(tmpl.data());
  pv::Result<fs::path> staged = pv::fail("cannot create a temporary file");
  if (fd >= 0) {
    ::close(fd);
    const fs::path tmp = tmpl;
    auto got = http.download(archiveURL, tmp);
    staged = got ? verifyAndUnpack(tmp, feed, key, env, limits) : pv::Result<fs::path>(pv::fail(got.error()));
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  // A cancelled download is logged as information, not as an error. The caller gets nullopt either
  // way and cannot tell the two apart.
  if (!staged && pv::is(staged.error(), HttpClient::cancelledError())) {
    Log::update().info(pv::format("download of update %s stopped", feed.version));
    return std::nullopt;
  }
  if (!staged) {
    Log::update().error(pv::format("update %s rejected or failed to download", feed.version));
    return std::nullopt;
  }
  return *staged;
}

}  // namespace postvine::update
