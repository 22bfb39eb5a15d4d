/*
 * Writes, enables, queries and removes a systemd user unit by running systemctl, and keeps the
 * last known registration state for quick reads. One worker thread, started by the constructor and
 * joined by the destructor, runs `is-enabled` on request and stores the answer under a mutex
 * shared with the callers. `status` reads that stored answer, while registering and unregistering
 * discard it and bump a generation number, so a read that straddles the change can't bring the old
 * state back. The start, stop, restart and activity calls bypass the worker and its stored state.
 */
#include "apps/mac/platform/systemd_agent_service.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "apps/mac/core/log.hpp"
#include "apps/mac/core/setup_process.hpp"

namespace postvine::gtk {
namespace {

// systemd's command-line quoting: inside double quotes a backslash and a double quote are
// escaped; "%" starts a specifier and "$" a variable, so both are doubled.
std::string quoted(const std::string& path) {
  std::string q = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') q += '\\';
    // Doubling adds the character itself as its own prefix, so the path /opt/a%b"c comes out as
    // "/opt/a%%b\"c" with its outer quotes.
    if (c == '%' || c == '$') q += c;
    q += c;
  }
  return q + "\"";
}

// Argument vectors are built outside the coroutines: g++ 12 rejects braced lists of literals
// inside a coroutine body.
std::vector<std::string> userArgs(std::initializer_list<std::string> args) {
  std::vector<std::string> v{"--user"};
  v.insert(v.end(), args);
  return v;
}

std::vector<std::string> controlArgs(AgentVerb verb, const std::string& unit) {
  switch (verb) {
    case AgentVerb::print: return userArgs({"is-active", "--quiet", unit});
    case AgentVerb::kickstart: return userArgs({"restart", unit});
    case AgentVerb::bootout: return userArgs({"stop", unit});
    case AgentVerb::bootstrap: return userArgs({"start", unit});
  }
  return userArgs({"is-active", "--quiet", unit});
}

std::string firstWord(std::string_view text) {
  // With no whitespace `end` is npos and the whole text is taken; text that starts with whitespace
  // gives an empty word.
  size_t end = text.find_first_of(" \t\r\n");
  return std::string(text.substr(0, end));
}

// The framework's status for `systemctl is-enabled` output, our unit file being present.
int statusOfAnswer(std::string_view answer) {
  // Judged by the printed word, not the exit code, because `is-enabled` also exits non-zero for a
  // plain "disabled", which must read as 0 rather than as a failure.
  std::string word = firstWord(answer);
  if (word == "enabled" || word == "enabled-runtime" || word == "linked" || word == "linked-runtime") return 1;
  if (word == "masked" || word == "masked-runtime") return 2;
  if (word.empty()) return 3;  // systemctl could not answer
  return 0;
}

}  // namespace

// The thread that reads the unit's state, and the last state it read. `generation` changes when
// the state is known to have changed; a read begun before that is dropped.
struct SystemdAgentService::StateReader {
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> state;
  TimePoint readAt{};
  // All the fields up to `stop` are guarded by `m`. `busyGeneration` is the generation the running
  // read began in, which lets `status` tell whether that read is still worth waiting for.
  uint64_t generation = 0, busyGeneration = 0;
  bool wanted = false, busy = false, stop = false;
  std::thread thread;

  void loop(std::string systemctl, std::vector<std::string> args) {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return wanted || stop; });
      if (stop) return;
      // Cleared before the read starts, so a request made while systemctl runs survives and causes
      // another pass.
      wanted = false;
      busy = true;
      uint64_t gen = busyGeneration = generation;
      // Released while systemctl runs, so callers can still take the stored state or change the
      // generation meanwhile.
      lock.unlock();
      int answer = statusOfAnswer(SetupProcess::runBlocking(systemctl, args).out.text());
      lock.lock();
      busy = false;
      // A read begun at generation 4 is dropped if `forget` has since moved it to 5; `state` then
      // stays empty until a later read.
      if (gen == generation) {
        state = answer;
        readAt = clockNow();
      }
      cv.notify_all();
    }
  }
  // Asks for a read; the caller holds `m`.
  void want() {
    wanted = true;
    // The worker and the waiting callers share this one condition variable, so waking a single
    // waiter could pick the wrong one.
    cv.notify_all();
  }
  // Forgets the state (it changed); the caller holds `m`.
  void forget() {
    ++generation;
    state.reset();
  }
  const Clock* clock = nullptr;
  TimePoint clockNow() const { return clock->now(); }
};

SystemdAgentService::SystemdAgentService(Settings s) : s_(std::move(s)), reader_(std::make_unique<StateReader>()) {
  if (s_.unitDir.empty()) s_.unitDir = defaultUnitDir();
  // Set before the thread starts, since the loop uses the clock as soon as a read ends.
  reader_->clock = s_.clock ? s_.clock : &Clock::steady();
  reader_->thread = std::thread(&StateReader::loop, reader_.get(), s_.systemctl, userArgs({"is-enabled", s_.unitName}));
  std::error_code ec;
  if (std::filesystem::exists(unitPath(), ec)) {
    std::lock_guard<std::mutex> lock(reader_->m);
    reader_->want();  // read ahead, so the first status finds the answer
  }
}

SystemdAgentService::~SystemdAgentService() {
  {
    std::lock_guard<std::mutex> lock(reader_->m);
    // The loop sees this only between reads: a pending request is abandoned, but a systemctl
    // already running is waited for by the join.
    reader_->stop = true;
    reader_->cv.notify_all();
  }
  reader_->thread.join();
}

void SystemdAgentService::waitForStateRead() {
  std::unique_lock<std::mutex> lock(reader_->m);
  reader_->cv.wait(lock, [&] { return !reader_->wanted && !reader_->busy; });
}

std::filesystem::path SystemdAgentService::defaultUnitDir() {
  const char* config = getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset. With HOME unset too, the result is
  // /.config/systemd/user.
  std::filesystem::path base = config && *config ? config : std::filesystem::path(getenv("HOME") ? getenv("HOME") : "/") / ".config";
  return base / "systemd/user";
}

std::string SystemdAgentService::unitText(const std::filesystem::path& program) {
  return "[Unit]\n"
         "Description=Postvine Bridge\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + quoted(program.string()) + "\n"
         "Restart=always\n"
         "RestartSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

int SystemdAgentService::run(std::initializer_list<std::string> args) {
  return SetupProcess::runBlocking(s_.systemctl, userArgs(args)).code;
}

int SystemdAgentService::status() {
  std::error_code ec;
  if (!std::filesystem::exists(unitPath(), ec)) {
    return std::filesystem::exists(s_.agentProgram, ec) ? 0 : 3;
  }
  StateReader& r = *reader_;
  std::unique_lock<std::mutex> lock(r.m);
  if (!r.state) {
    if (!r.busy || r.busyGeneration != r.generation) r.want();  // a read begun before the change won't do
    // Waiting releases the lock, so the worker can store its answer. A dropped read also wakes
    // this, but the predicate keeps it waiting for a current one.
    r.cv.wait_for(lock, s_.firstReadWait, [&] { return r.state.has_value(); });
    return r.state.value_or(3);
  }
  // The old answer is still returned at once: with the default of 1000 ms, one read 1200 ms ago is
  // handed back and its replacement serves a later call.
  if (!r.busy && !r.wanted && r.clockNow() - r.readAt >= s_.stateFreshFor) r.want();
  return *r.state;
}

pv::Status SystemdAgentService::registerAgent() {
  auto refused = [](long code) { return pv::fail(pv::Error::withPayload("unit not enabled", AgentServiceError{code})); };
  std::error_code ec;
  std::filesystem::create_directories(s_.unitDir, ec);
  // Written beside the target so the rename stays on one filesystem and replaces the unit in one
  // step; a failed write leaves the existing unit as it was.
  auto tmp = unitPath();
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << unitText(s_.agentProgram);
    if (!out.flush()) return refused(-1);
  }
  std::filesystem::rename(tmp, unitPath(), ec);
  if (ec) return refused(ec.value());
  int reload = run({"daemon-reload"});
  // Skipped after a failed reload, with 0 standing in, so the reload's code is the one reported
  // below.
  int enable = reload == 0 ? run({"enable", "--now", s_.unitName}) : 0;
  {
    std::lock_guard<std::mutex> lock(reader_->m);
    // Done before the results are checked, because even a failed enable may have changed the
    // unit's state.
    reader_->forget();
    reader_->want();  // read ahead: the caller reads the state next
  }
  if (reload != 0) return refused(reload);
  if (enable != 0) return refused(enable);
  return {};
}

Task<pv::Status> SystemdAgentService::unregisterAgent() {
  auto disable = userArgs({"disable", "--now", s_.unitName});
  auto reload = userArgs({"daemon-reload"});
  // Runs while the unit file still exists, since systemctl needs its install section to undo the
  // enabling.
  auto r = co_await SetupProcess::run(s_.systemctl, std::move(disable));
  std::error_code ec;
  std::filesystem::remove(unitPath(), ec);
  (void)co_await SetupProcess::run(s_.systemctl, std::move(reload));
  {
    std::lock_guard<std::mutex> lock(reader_->m);
    // No new read is requested: once the file is gone, `status` answers from the file checks
    // alone.
    reader_->forget();
  }
  if (r.code != 0) co_return pv::fail(pv::Error::withPayload("unit not disabled", AgentServiceError{r.code}));
  co_return pv::Status{};
}

void SystemdAgentService::openLoginItems() {
  if (s_.openLoginItems) return s_.openLoginItems(s_.unitName);
  Log::bridge().info("allow the bridge with: systemctl --user unmask " + s_.unitName);
}

std::vector<std::string> SystemdAgentService::command(AgentVerb verb) const {
  // Built from the same arguments `control` runs, so the two can't drift apart.
  auto args = controlArgs(verb, s_.unitName);
  args.insert(args.begin(), s_.systemctl);
  return args;
}

Task<int> SystemdAgentService::control(AgentVerb verb) {
  auto r = co_await SetupProcess::run(s_.systemctl, controlArgs(verb, s_.unitName));
  co_return r.code;
}

}  // namespace postvine::gtk
