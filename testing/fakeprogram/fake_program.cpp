#include "testing/fakeprogram/fake_program.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace postvine::testing {
namespace {

// Arguments are recorded one per line, each run closed by a line holding only ASCII RS (0x1E);
// the call counter of a verb is a file holding its count. Both are written under a lock on the
// folder's "lock" file, so runs at the same time neither mix their records nor share a number.
constexpr const char* kScript = R"SH(#!/bin/sh
dir=$(dirname "$0")
verb=
for a in "$@"; do
  case "$a" in -*) ;; *) verb=$a; break ;; esac
done
# Runs at the same time (a caller's thread beside another) count and record one after the other.
exec 9>>"$dir/lock"
flock 9
n=$(cat "$dir/count.$verb" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$dir/count.$verb"
for a in "$@"; do printf '%s\n' "$a" >> "$dir/calls"; done
printf '\036\n' >> "$dir/calls"
flock -u 9
exec 9>&-
for f in "$dir/out.$verb.$n" "$dir/out.$verb.0"; do
  if [ -f "$f" ]; then cat "$f"; break; fi
done
for f in "$dir/status.$verb.$n" "$dir/status.$verb.0"; do
  if [ -f "$f" ]; then exit "$(cat "$f")"; fi
done
exit 0
)SH";

}  // namespace

FakeProgram::FakeProgram(const std::string& name) {
  char tmpl[] = "/tmp/pvfakeprog-XXXXXX";
  dir_ = mkdtemp(tmpl);
  path_ = (dir_ / name).string();
  std::ofstream(path_) << kScript;
  chmod(path_.c_str(), 0755);
}

FakeProgram::~FakeProgram() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeProgram::answer(const std::string& verb, int status, int callNumber) {
  std::ofstream(dir_ / ("status." + verb + "." + std::to_string(callNumber))) << status << "\n";
}

void FakeProgram::output(const std::string& verb, const std::string& text, int callNumber) {
  std::ofstream(dir_ / ("out." + verb + "." + std::to_string(callNumber))) << text;
}

std::vector<std::vector<std::string>> FakeProgram::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(dir_ / "calls");
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "\x1e") {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

}  // namespace postvine::testing
