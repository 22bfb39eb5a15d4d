#include "services/wa/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace pv::wa {

namespace {

const pv::json::WriteOptions kLogJson{.escapeHtml = true, .escapeLineSeparators = true, .sortKeys = true};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when the digits s[i, j) are a port after an IPv4 address ("127.0.0.1:45123"): a port is no
// secret, and an error about a socket is read by the port it names. A phone number never stands
// there, and has more than 5 digits anyway.
bool isPort(std::string_view s, size_t i, size_t j) {
  if (j - i > 5 || std::stoul(std::string(s.substr(i, j - i))) > 65535 || i == 0 || s[i - 1] != ':') return false;
  size_t k = i - 1;  // at the colon; four groups of 1 to 3 digits, separated by points, before it
  for (int group = 0; group < 4; group++) {
    if (group > 0 && (k == 0 || s[--k] != '.')) return false;
    size_t end = k;
    while (k > 0 && end - k < 3 && isDigit(s[k - 1])) k--;
    if (k == end) return false;
  }
  return k == 0 || !(isDigit(s[k - 1]) || s[k - 1] == '.');
}

// Replaces every maximal run of characters matching `pred` that is at least `min` long with "#",
// except the runs that `keep` (s, begin, end) keeps.
template <class Pred, class Keep>
std::string maskRuns(std::string_view s, size_t min, Pred pred, Keep keep) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!pred(s[i])) {
      out += s[i++];
      continue;
    }
    size_t j = i;
    while (j < s.size() && pred(s[j])) j++;
    if (j - i >= min && !keep(s, i, j)) {
      out += '#';
    } else {
      out.append(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written is dropped; the service goes on
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string rfc3339(tandri::TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

std::string redact(std::string_view s) {
  std::string out =
      maskRuns(maskRuns(s, 5, isDigit, isPort), 16, isHex, [](std::string_view, size_t, size_t) { return false; });
  if (out.size() > 300) out.resize(300);
  return out;
}

std::string safeErr(const pv::Error& err) { return err ? redact(err.message()) : std::string(); }

void Logger::write(std::string_view level, std::string_view msg, const Fields& fields) {
  // A field named like a standard key replaces that key's value.
  pv::json::Value t = rfc3339(clock_.now()), lv = std::string(level), m = std::string(msg);
  auto rec = pv::json::Value::object();
  for (const auto& [k, v] : fields) {
    if (k == "t") {
      t = v;
    } else if (k == "level") {
      lv = v;
    } else if (k == "msg") {
      m = v;
    } else {
      rec.set(k, v);
    }
  }
  rec.set("t", std::move(t));
  rec.set("level", std::move(lv));
  rec.set("msg", std::move(m));
  std::string line = pv::json::write(rec, kLogJson);
  line += '\n';
  std::lock_guard lk(mu_);
  writeAll(fd_, line);
}

void waLogger::write(Level level, std::string_view text) {
  if (!enabled(level)) return;
  l_->write(level == Level::Error ? "error" : "warn", "tandri", {{"module", module_}, {"detail", redact(text)}});
}

}  // namespace pv::wa
