// Shared pieces of the service's tests: a temporary directory, a fake WA that records its calls
// and answers with a chosen error, and a log captured from a pipe.
#pragma once

#include "services/wa/api.hpp"
#include "services/wa/db.hpp"
#include "services/wa/http.hpp"
#include "services/wa/log.hpp"
#include "services/wa/queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace pv::wa::test {

// A folder of its own for each test, deleted with its contents at the end of the scope. Declare it
// before whatever opens files in it, so that those are destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pvwa-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The service's tasks may still close its database (deleting its -shm and -wal files) while
    // the folder is being emptied: try again then.
    std::error_code ec;
    // The comma runs remove_all first and then tests ec: the loop ends at the first attempt
    // without an error, or after 100 failed ones. The error_code overload reports a failure
    // without throwing, which matters in a destructor.
    for (int i = 0; i < 100 && (std::filesystem::remove_all(path_, ec), ec); ++i) {
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A log written into a pipe, read back whole.
class CapturedLog {
 public:
  // Both ends are non-blocking, so reading an empty pipe returns -1 at once and lines() can stop
  // there instead of waiting for a writer.
  CapturedLog() {
    (void)!::pipe2(p_, O_NONBLOCK);
    log = std::make_unique<Logger>(p_[1]);
  }
  ~CapturedLog() {
    ::close(p_[0]);
    ::close(p_[1]);
  }
  // Lines written since the last call.
  std::vector<std::string> lines() {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p_[0], buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
    std::vector<std::string> out;
    size_t pos;
    // Only complete lines are handed out. After "a\nb" the result is "a", while "b" stays in
    // pending_ until a later call reads the rest of it.
    while ((pos = pending_.find('\n')) != std::string::npos) {
      out.push_back(pending_.substr(0, pos));
      pending_.erase(0, pos + 1);
    }
    return out;
  }
  std::unique_ptr<Logger> log;

 private:
  int p_[2];
  std::string pending_;
};

// Stands in for the real client behind the WA interface. Most operations build a fixed or echoed
// answer and pass it through op or opv, which note the call and let `fail` override the answer. A
// test sets the public fields beforehand and inspects `calls` and `lastArgs` afterwards.
class FakeWA final : public WA {
 public:
  pv::Error fail;  // returned by every operation when set
  std::vector<std::string> calls;
  // Arguments of the last call, as text, for the checks that care.
  std::string lastArgs;
  TimePoint sentAt = TimePoint(std::chrono::milliseconds(1700000000123));
  // Only State is given a value. The type needs its wa:: prefix because the method Status hides
  // the plain name inside this class; ChatInfo and Picture are qualified for the same reason.
  wa::Status st = [] {
    wa::Status s;
    s.State = "unpaired";
    return s;
  }();
  MediaBytes mediaBytes{"\x89PNG", "image/png"};

  // The call is recorded before `fail` is looked at, so a refused operation still shows up in
  // `calls`. The lock covers both records, as operations may arrive from several threads.
  pv::Status op(const char* name, std::string args = "") {
    std::lock_guard lk(mu_);
    calls.push_back(name);
    lastArgs = std::move(args);
    if (fail) return pv::fail(fail);
    return {};
  }
  // Adds a value to op: the error from op wins, otherwise `v` is returned unchanged.
  template <class T>
  pv::Result<T> opv(const char* name, T v, std::string args = "") {
    if (auto s = op(name, std::move(args)); !s) return pv::fail(s.error());
    return v;
  }

  pv::Result<wa::ChatInfo> ChatInfo(const Context&, const std::string& chat) override {
    wa::ChatInfo c;
    c.jid = chat;
    c.isGroup = true;
    c.name = "a&b";
    c.announce = false;
    return opv("ChatInfo", c);
  }
  pv::Result<std::vector<CheckResult>> Check(const Context&, const std::vector<std::string>& phones) override {
    std::vector<CheckResult> r;
    for (const auto& p : phones) r.push_back({p, true, p.substr(1) + "@s.whatsapp.net"});
    return opv("Check", r);
  }
  pv::Status DeleteForMe(const Context&, const std::string&, const Ref& t, int64_t at) override {
    return op("DeleteForMe", t.id + " " + std::to_string(at));
  }
  pv::Status Edit(const Context&, const std::string&, const std::string& id, const std::string&, int64_t) override {
    return op("Edit", id);
  }
  pv::Status Logout(const Context&) override { return op("Logout"); }
  pv::Status MarkRead(const Context&, const std::string&, const std::string&, const std::vector<std::string>& ids,
                      TimePoint at) override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return op("MarkRead", std::to_string(ids.size()) + " " + std::to_string(ms));
  }
  pv::Result<MediaBytes> Media(const Context&, const std::string&, const std::string& id, bool ask) override {
    return opv("Media", mediaBytes, id + (ask ? " ask" : ""));
  }
  pv::Status Pair(const Context& ctx) override {
    // Kept so that a test can look at the context after Pair has returned, for example to see
    // whether it was cancelled.
    pairCtx = ctx;
    return op("Pair");
  }
  pv::Result<wa::Picture> Picture(const Context&, const std::string&, const std::string& known) override {
    // `known` is only recorded; the answer is "changed" whatever ID the caller already has.
    return opv("Picture", wa::Picture{"changed", "77", "image/jpeg", "\x01\x02"}, known);
  }
  pv::Status React(const Context&, const std::string&, const Ref& t, const std::string& e) override {
    return op("React", t.id + " " + e);
  }
  pv::Status RequestHistory(const Context&, const std::string&, const Ref& o, TimePoint, int count) override {
    return op("RequestHistory", o.id + " " + std::to_string(count));
  }
  pv::Result<std::vector<Resolved>> Resolve(const Context&, const std::string&,
                                            const std::vector<std::string>& users) override {
    Resolved r;
    // Answers for the first user alone, so the list must not be empty.
    r.user = users[0];
    r.jid = users[0] + "@s.whatsapp.net";
    r.me = true;
    return opv("Resolve", std::vector<Resolved>{r});
  }
  pv::Status Revoke(const Context&, const std::string&, const std::string& id, int64_t) override {
    return op("Revoke", id);
  }
  pv::Result<TimePoint> SendMedia(const Context&, const std::string&, const std::string& id,
                                  const MediaSend& m) override {
    // Read as the upload reads it, after the readiness check (`fail`); a failing body is the
    // send's failure.
    uint64_t size = 0;
    // With `fail` set the body is left unread and opv below reports the error. If the body itself
    // fails, its error is returned before opv, so "SendMedia" does not appear in `calls`.
    if (auto st = fail ? pv::Status{} : m.body->read([&](pv::ByteView piece) -> pv::Status {
          size += piece.size();
          return {};
        });
        !st) {
      return pv::fail(st.error());
    }
    return opv("SendMedia", sentAt,
               id + " " + m.kind + " " + std::to_string(size) + " " + std::to_string(m.width) + "x" +
                   std::to_string(m.height) + " " + std::to_string(m.seconds));
  }
  pv::Result<TimePoint> SendShare(const Context&, const std::string&, const std::string& id, const Share& s) override {
    return opv("SendShare", sentAt, id + (s.contact ? " contact" : "") + (s.location ? " location" : ""));
  }
  pv::Result<TimePoint> SendText(const Context&, const std::string&, const std::string& id, const std::string& text,
                                 const std::optional<Ref>& reply, const std::vector<std::string>& mentions, bool all,
                                 const std::optional<LinkPreview>& preview) override {
    // The text is recorded by its length in bytes. ID "A", text "hi", one mention and `all` set
    // give "A 2 m1 all".
    return opv("SendText", sentAt,
               id + " " + std::to_string(text.size()) + (reply ? " reply=" + reply->id : "") + " m" +
                   std::to_string(mentions.size()) + (all ? " all" : "") + (preview ? " preview=" + preview->url : ""));
  }
  pv::Status SetChatState(const Context&, const std::string&, const ChatState& cs) override {
    return op("SetChatState", std::string(cs.archive ? "archive " : "") + (cs.last ? "last" : ""));
  }
  // Does not go through op: it is neither recorded nor affected by `fail`.
  wa::Status Status() override { return st; }

  Context pairCtx = Context::background();

 private:
  std::mutex mu_;
};

inline std::shared_ptr<tandri::sqldb::DB> openTestDB(const TempDir& dir) {
  // The key is fixed, so opening the same folder a second time uses the same one. A failure throws
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  auto db = openDB(dir.path() + "/wa.db", std::string(64, 'a'));
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

// The raw-socket clients send this as their bearer token, so it must match the one in
// serviceConfig.
inline const std::string kToken = "0123456789abcdef0123456789abcdef";
// The configuration line the service program reads on its standard input: kToken, the database
// key and the data folder, listening on a port of the system's choice.
inline std::string serviceConfig(const std::string& dbKey, const std::string& dataDir) {
  // The values are joined without JSON escaping, so neither the key nor the path may contain a
  // quote or a backslash. The closing newline ends the line the program reads.
  return "{\"token\":\"" + kToken + "\",\"dbKey\":\"" + dbKey + "\",\"dataDir\":\"" + dataDir + "\",\"port\":0}\n";
}

}  // namespace pv::wa::test
