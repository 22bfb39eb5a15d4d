// The service's start next to /bin/true, in the same run, taking turns:
//   Start/Service  spawn `Postvine WhatsApp`, write its configuration line and read its listening
//                  line, timed from the spawn to that line, as its parent restarts it: on a data
//                  folder that an untimed first start made (the lock taken, the database opened
//                  and its tables checked). Stopping it (closing its input) is not timed.
//   Start/True     spawn /bin/true and wait for it.
// The counters report both means, their ratio and the service's resident memory once listening.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Resident set of `pid` in KiB (VmRSS), 0 when unreadable.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// One start of the service on `dir` up to its listening line; false when it did not get there or
// did not stop cleanly.
bool startService(const std::string& dir, double& ms, long& rssKiB) {
  int in[2], out[2];
  if (pipe(in) != 0) return false;
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string binary = PV_WA_BINARY;
  char* argv[] = {binary.data(), nullptr};
  auto t0 = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  bool ok = rc == 0;
  if (ok) {
    std::string config = "{\"token\":\"" + std::string(32, 't') + "\",\"dbKey\":\"" + std::string(64, 'c') +
                         "\",\"dataDir\":\"" + dir + "\",\"port\":0}\n";
    ok = write(in[1], config.data(), config.size()) == static_cast<ssize_t>(config.size());
    std::string line;
    char c;
    while (ok && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ok = ok && line.rfind("{\"listening\":", 0) == 0;
    rssKiB = residentKiB(pid);
  }
  close(in[1]);  // the end of its input stops it
  if (rc == 0) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    ok = ok && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
  }
  close(out[0]);
  return ok;
}

bool runTrue(double& ms) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  int ws = 0;
  waitpid(pid, &ws, 0);
  ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

void BM_Pair_Start_Service_True(benchmark::State& state) {
  std::string dir = (fs::temp_directory_path() / "pvwa-start-XXXXXX").string();
  if (!mkdtemp(dir.data())) return state.SkipWithError("no data folder");
  double serviceMs = 0, trueMs = 0;
  long rss = 0;
  if (!startService(dir, serviceMs, rss)) return state.SkipWithError("the first start failed");
  serviceMs = 0;
  bool serviceFirst = true;  // taking turns, so neither always runs in the other's wake
  for (auto _ : state) {
    bool ok = true;
    if (serviceFirst) ok = startService(dir, serviceMs, rss);
    ok = runTrue(trueMs) && ok;
    if (!serviceFirst) ok = startService(dir, serviceMs, rss) && ok;
    serviceFirst = !serviceFirst;
    if (!ok) {
      state.SkipWithError("the service did not start and stop cleanly");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  double n = static_cast<double>(state.iterations());
  state.counters["service_ms"] = serviceMs / n;
  state.counters["true_ms"] = trueMs / n;
  state.counters["ratio"] = serviceMs / trueMs;
  state.counters["listening_rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_Pair_Start_Service_True)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
