#include "services/wa/run.hpp"

#include "common/json_writer.hpp"
#include "services/wa/config.hpp"
#include "services/wa/db.hpp"
#include "services/wa/httpserver.hpp"
#include "services/wa/lock.hpp"
#include "services/wa/log.hpp"
#include "services/wa/queue.hpp"
#include "services/wa/server.hpp"
#include "services/wa/version.hpp"
#include "services/wa/waclient.hpp"
#include "tandri/proto/schemas.hpp"
#include "tandri/util/task.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

namespace pv::wa {

namespace {

// SIGTERM and SIGINT end the stop context. The handler only writes a byte to a pipe; a task
// reads it and cancels.
int gSignalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

class StopSignals {
 public:
  explicit StopSignals(tandri::Context::CancelFunc stop) {
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, &oldTerm_);
    sigaction(SIGINT, &sa, &oldInt_);
    int rd = gSignalPipe[0];
    tandri::go([rd, stop] {
      char b;
      ssize_t n;
      while ((n = ::read(rd, &b, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1) stop();
    });
  }
  // Stops listening for the signals; the reading task is left blocked until the process ends.
  ~StopSignals() {
    sigaction(SIGTERM, &oldTerm_, nullptr);
    sigaction(SIGINT, &oldInt_, nullptr);
  }

 private:
  struct sigaction oldTerm_ {}, oldInt_{};
};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int run(int in, int out, int err, Settings settings) {
  // The service program defers the schema registration (main.cpp): it runs beside the reading of
  // the configuration, the lock and the database's opening, none of which uses a record, and is
  // waited for before anything that could (the queue, the client and their threads).
  auto schemas = tandri::proto::SchemaRegistration::inBackground();
  Logger log(err, *settings.clock);

  // The reader outlives this call: the watcher task may still be blocked in it at the end.
  auto* reader = new LineReader(in);
  auto cfg = readConfig(*reader);
  if (!cfg) {
    log.write("error", "bad_config");
    return exitBadConfig;
  }

  auto lock = lockDir(cfg->DataDir);
  if (!lock) {
    if (pv::is(lock.error(), errLocked)) {
      log.write("error", "already_running");
      return exitLocked;
    }
    log.write("error", "lock_failed", {{"error", safeErr(lock.error())}});
    return exitFailed;
  }

  auto db = openDB(cfg->DataDir + "/wa.db", pv::text(pv::ByteView(cfg->DBKey.data(), cfg->DBKey.size())));
  cfg->DBKey.clear();
  if (!db) {
    if (pv::is(db.error(), errWrongKey)) {
      log.write("error", "db_key_mismatch");
      return exitWrongKey;
    }
    log.write("error", "db_open_failed", {{"error", safeErr(db.error())}});
    return exitFailed;
  }

  schemas.wait();

  auto [stopCtx, stop] = tandri::Context::background().withCancel();
  auto signals = std::make_unique<StopSignals>(stop);
  tandri::go([reader, stop = stop] {
    reader->drain();
    stop();
  });

  Queue q(**db);
  auto waSide = newWAClient(stopCtx, *db, q, log, *settings.clock, settings.client, cfg->DataDir,
                            MediaDownloadSettings{settings.mediaRetryWait});
  if (!waSide) {
    log.write("error", "whatsapp_init_failed", {{"error", safeErr(waSide.error())}});
    return exitFailed;
  }
  waClient& wa = **waSide;
  wa.setPictureHTTP(settings.picture);

  // Declared before the listener, so that it outlives it: the listener's destructor still waits
  // for the tasks of open event streams, which run inside the Server.
  std::optional<Server> api;
  auto listener = HttpServer::listen(static_cast<int>(cfg->Port), settings);
  if (!listener) {
    log.write("error", "listen_failed", {{"error", safeErr(listener.error())}});
    wa.close();
    return exitFailed;
  }
  HttpServer& http = **listener;
  api.emplace(pv::ByteView(cfg->Token.data(), cfg->Token.size()), http.port(), wa, q, log, settings);
  cfg->Token.clear();
  http.serve(api->Handler());

  pv::json::Writer line;
  line.beginObject().key("listening").number(http.port()).key("version").string(Version).endObject();
  writeAll(out, line.str() + "\n");
  log.Info("wa_started", {{"version", Version}});

  stopCtx.wait();

  http.shutdown();
  wa.close();
  // The last line of a stop: what the client does while it closes comes before it.
  log.Info("wa_stopped");
  signals.reset();
  // The open event streams end with the process; the database and the lock close after this.
  return 0;
}

}  // namespace pv::wa
