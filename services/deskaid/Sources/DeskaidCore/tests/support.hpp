// Test helpers shared by the helper's two test programs: temporary folders, child processes with
// captured streams, JPEG and PPM decoding, and the PSNR of two RGB images.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jpeglib.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this; run() copies it as the base of a child's
// environment.
extern char** environ;

namespace deskaid::test {

namespace fs = std::filesystem;

// Owns one fresh folder for the lifetime of the object. Copying is deleted because two owners
// would both remove the same folder.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable string, and path_ is taken
    // only after the call.
    std::string tmpl = (fs::temp_directory_path() / "deskaid-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor, which would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Replaces an existing file. The temporary stream is closed at the end of its statement, so a
// readFile() that follows sees all bytes.
inline void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string, just like an empty one.
inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// If the child could not be started, status stays -1 and both outputs are empty.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  std::vector<size_t> outReads;  // sizes of the chunks read from stdout (a single write shows as one)
};

// Runs `argv` with `input` on stdin, the parent's environment overlaid by `env` (a value of
// nullopt removes the variable), and both outputs captured.
inline RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
                     const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first "=" only: "A=b=c" becomes "A" and "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  // These point into envStrings and argvCopy, so both vectors must be complete before their
  // addresses are taken and must outlive the spawn. argv needs at least the program name, as
  // args[0] is what gets started.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  // A child that exits before reading all its input must not take this process with it.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child, except the copies dup2 makes as 0, 1 and
  // 2. A child that inherited in[1] would never see the end of its own stdin.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends; while it held out[1] or err[1], the reads below would never
  // report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return r;
  }
  // A blocking write of a large input could wait for a child that is itself stuck on a full stdout
  // pipe, which nobody would then be reading.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  bool outOpen = true, errOpen = true;
  char buf[1 << 16];
  while (outOpen || errOpen) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int nfds = in[1] >= 0 ? 3 : 2;
    // poll skips negative descriptors and leaves their revents at 0.
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    if (poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLOUT: once the child has closed its stdin, the write fails and
    // the pipe is closed here.
    if (nfds == 3 && fds[2].revents) {
      ssize_t w = write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += size_t(w);
      if (w < 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
    if (fds[0].revents) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0) {
        r.out.append(buf, size_t(n));
        r.outReads.push_back(size_t(n));
      } else {
        outOpen = false;
      }
    }
    if (fds[1].revents) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n > 0) r.err.append(buf, size_t(n));
      else errOpen = false;
    }
  }
  // A child may close both outputs with input still unsent; it must see end of file before the
  // wait below.
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  // A child killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

// Rows follow each other without padding, so pixel (x, y) starts at 3 * (y * width + x).
struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // R, G, B
};

inline std::optional<Rgb> decodeJpeg(const std::string& bytes) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&c);
    return std::nullopt;
  }
  // Must be set between reading the header and starting; the buffer below counts on three bytes
  // per pixel.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  Rgb img{int(c.output_width), int(c.output_height), std::vector<uint8_t>(size_t(c.output_width) * c.output_height * 3)};
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = img.pixels.data() + size_t(c.output_scanline) * img.width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return img;
}

// Binary PPM (P6, maxval 255), as pdftoppm writes it.
inline std::optional<Rgb> decodePpm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  if (magic != "P6" || max != 255 || w <= 0 || h <= 0) return std::nullopt;
  // Skips exactly one separator byte; skipping white space in general could swallow first samples
  // with values such as 10 or 32.
  in.get();
  Rgb img{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  in.read(reinterpret_cast<char*>(img.pixels.data()), std::streamsize(img.pixels.size()));
  if (!in) return std::nullopt;
  return img;
}

// Peak signal-to-noise ratio in dB over all channels; infinity for identical images.
inline double psnr(const Rgb& a, const Rgb& b) {
  // Sizes that differ score 0 dB, so a minimum-quality check fails and the loop never indexes past
  // b.
  if (a.width != b.width || a.height != b.height) return 0;
  double se = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    double d = double(a.pixels[i]) - double(b.pixels[i]);
    se += d * d;
  }
  if (se == 0) return INFINITY;
  // Peak squared over the mean squared error: samples all off by 8 give 65025 / 64, about 30.1 dB.
  return 10 * std::log10(255.0 * 255.0 / (se / double(a.pixels.size())));
}

}  // namespace deskaid::test
