// Each iteration runs one whole process, as callers run the helper: start-up, reading, decoding,
// rendering or scaling, JPEG encoding and the answer.
//
//   PdfPreview/Helper     "Postvine Helper" pdf-preview < 20-page.pdf            (width 600)
//   PdfPreview/Pdftoppm   pdftoppm -jpeg -singlefile -scale-to 600 20-page.pdf out
//                         (the long side to 600: 424 x 600 pixels, half of the helper's work)
//   PdfPreview/PdftoppmSameSize  the same at the helper's size: -scale-to-x 600 -scale-to-y -1
//   VideoPoster/Helper    "Postvine Helper" video-poster 10s-720p.mp4             (fits 640 x 640)
//   VideoPoster/Ffmpeg    ffmpeg -i 10s-720p.mp4 -frames:v 1 -vf scale=640:360 out.jpg
//   Pair/Version/True     "Postvine Helper" --version next to /bin/true: the cost of starting
//                         the helper at all (loading, relocation, static set-up), paid by every
//                         keychain call of a move-in
//
// The Pair/ benchmarks run the helper and its peer in each iteration, taking turns at going
// first, so both see the same machine load, and report the mean time of each and their ratio
// (helper / peer) as counters, with the ratio of their CPU times (user + system) beside it.
//
// The fixtures are made once at start-up in a temporary folder (a hand-written PDF of text and
// shapes; an H.264 clip from ffmpeg's test source).
#include "services/deskaid/Sources/DeskaidCore/tests/pdf_writer.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs argv with stdin from `input` (or /dev/null) and stdout to /dev/null; the exit status.
// `cpuMs`, when given, receives the child's user and system time: unlike the elapsed time, it
// hardly moves with the load of a shared machine.
int runProcess(std::vector<std::string> argv, const std::string& input = "/dev/null", double* cpuMs = nullptr) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int ws = 0;
  rusage ru{};
  wait4(pid, &ws, 0, &ru);
  if (cpuMs) {
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    *cpuMs += ms(ru.ru_utime) + ms(ru.ru_stime);
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// A PDF of `pages` A4 pages, each with forty lines of Helvetica text and a few filled shapes.
std::string makePdf(int pages) {
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    std::ostringstream c;
    c << "0.9 0.3 0.2 rg 50 760 200 40 re f 0.2 0.4 0.8 rg 300 60 240 120 re f BT /F1 11 Tf 0 0 0 rg ";
    for (int l = 0; l < 40; ++l) {
      c << "1 0 0 1 50 " << 740 - 16 * l << " Tm (Page " << p + 1 << ", line " << l + 1
        << ": the quick brown fox jumps over the lazy dog 0123456789) Tj ";
    }
    c << "ET";
    size_t pageObj = objs.size() + 1;
    kids += std::to_string(pageObj) + " 0 R ";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " + std::to_string(pageObj + 1) + " 0 R >>");
    objs.push_back(deskaid::test::pdfStream(c.str()));
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return deskaid::test::writePdf(objs);
}

struct Fixtures {
  Fixtures() {
    std::string tmpl = (fs::temp_directory_path() / "deskaid-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    pdf = (dir / "20-pages.pdf").string();
    std::ofstream(pdf, std::ios::binary) << makePdf(20);
    clip = (dir / "10s.mp4").string();
    if (runProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-t", "10",
                    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", clip}) != 0) {
      std::fprintf(stderr, "ffmpeg could not make the clip\n");
      std::abort();
    }
  }
  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::string pdf, clip;
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

void expectOk(benchmark::State& state, int status) {
  if (status != 0) state.SkipWithError(("exit status " + std::to_string(status)).c_str());
}

void BM_PdfPreview_Helper(benchmark::State& state) {
  auto& f = fixtures();
  for (auto _ : state) expectOk(state, runProcess({DESKAID_HELPER, "pdf-preview"}, f.pdf));
}

void BM_PdfPreview_Pdftoppm(benchmark::State& state) {
  auto& f = fixtures();
  std::string out = (f.dir / "pdftoppm").string();
  for (auto _ : state) {
    expectOk(state, runProcess({"pdftoppm", "-jpeg", "-singlefile", "-scale-to", "600", f.pdf, out}));
  }
}

void BM_PdfPreview_PdftoppmSameSize(benchmark::State& state) {
  auto& f = fixtures();
  std::string out = (f.dir / "pdftoppm").string();
  for (auto _ : state) {
    expectOk(state, runProcess({"pdftoppm", "-jpeg", "-singlefile", "-scale-to-x", "600", "-scale-to-y", "-1", f.pdf, out}));
  }
}

void BM_VideoPoster_Helper(benchmark::State& state) {
  auto& f = fixtures();
  for (auto _ : state) expectOk(state, runProcess({DESKAID_HELPER, "video-poster", f.clip}));
}

void BM_VideoPoster_Ffmpeg(benchmark::State& state) {
  auto& f = fixtures();
  std::string out = (f.dir / "ffmpeg.jpg").string();
  for (auto _ : state) {
    expectOk(state, runProcess({"ffmpeg", "-v", "error", "-y", "-i", f.clip, "-frames:v", "1", "-vf", "scale=640:360",
                                out}));
  }
}

struct Command {
  std::vector<std::string> argv;
  std::string input = "/dev/null";
};

void pair(benchmark::State& state, const Command& helper, const Command& peer) {
  using Clock = std::chrono::steady_clock;
  double helperMs = 0, peerMs = 0, helperCpuMs = 0, peerCpuMs = 0;
  auto timed = [&](const Command& c, double& ms, double& cpuMs) {
    auto t0 = Clock::now();
    expectOk(state, runProcess(c.argv, c.input, &cpuMs));
    ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  bool helperFirst = true;  // taking turns, so neither always runs in the other's wake
  for (auto _ : state) {
    if (helperFirst) timed(helper, helperMs, helperCpuMs);
    timed(peer, peerMs, peerCpuMs);
    if (!helperFirst) timed(helper, helperMs, helperCpuMs);
    helperFirst = !helperFirst;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["helper_ms"] = helperMs / n;
  state.counters["peer_ms"] = peerMs / n;
  state.counters["ratio"] = helperMs / peerMs;
  state.counters["cpu_ratio"] = helperCpuMs / peerCpuMs;
}

void BM_Pair_PdfPreview_Pdftoppm(benchmark::State& state) {
  auto& f = fixtures();
  pair(state, {{DESKAID_HELPER, "pdf-preview"}, f.pdf},
       {{"pdftoppm", "-jpeg", "-singlefile", "-scale-to", "600", f.pdf, (f.dir / "pdftoppm").string()}});
}

void BM_Pair_PdfPreview_PdftoppmSameSize(benchmark::State& state) {
  auto& f = fixtures();
  pair(state, {{DESKAID_HELPER, "pdf-preview"}, f.pdf},
       {{"pdftoppm", "-jpeg", "-singlefile", "-scale-to-x", "600", "-scale-to-y", "-1", f.pdf,
         (f.dir / "pdftoppm").string()}});
}

void BM_Pair_VideoPoster_Ffmpeg(benchmark::State& state) {
  auto& f = fixtures();
  pair(state, {{DESKAID_HELPER, "video-poster", f.clip}},
       {{"ffmpeg", "-v", "error", "-y", "-i", f.clip, "-frames:v", "1", "-vf", "scale=640:360",
         (f.dir / "ffmpeg.jpg").string()}});
}

void BM_Pair_Version_True(benchmark::State& state) { pair(state, {{DESKAID_HELPER, "--version"}}, {{"/bin/true"}}); }

BENCHMARK(BM_PdfPreview_Helper)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PdfPreview_Pdftoppm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PdfPreview_PdftoppmSameSize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_VideoPoster_Helper)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_VideoPoster_Ffmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Pair_PdfPreview_Pdftoppm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Pair_PdfPreview_PdftoppmSameSize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Pair_VideoPoster_Ffmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Pair_Version_True)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
