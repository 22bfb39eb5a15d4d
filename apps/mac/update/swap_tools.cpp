#include "apps/mac/update/swap_tools.hpp"

#include "common/format.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace postvine::update {
namespace fs = std::filesystem;

namespace {

// One word for sh: inside single quotes nothing is special but the quote itself.
std::string shellWord(const std::string& w) {
  std::string q = "'";
  // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string execLine(const std::vector<std::string>& cmd, const char* otherwise) {
  // The fallback goes in unquoted, as shell code. For print it is exit 1, so the swap script skips
  // kickstart.
  if (cmd.empty()) return otherwise;
  std::string line = "exec";
  for (const auto& w : cmd) line += " " + shellWord(w);
  return line;
}

std::string launchctlScript(const SwapToolCommands& c) {
  return "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  print) " + execLine(c.print, "exit 1") + " ;;\n"
         "  kickstart) " + execLine(c.kickstart, "exit 0") + " ;;\n"
         "esac\n"
         "exit 64\n";
}

// The bundle path must be absolute, because cd / runs before it is used.
constexpr const char* kOpenScript = R"SH(#!/bin/sh
[ "$1" = -g ] && shift
if [ "$1" != -a ] || [ $# -lt 2 ]; then exit 64; fi
app=$2
shift 2
[ "$1" = --args ] && shift
cd /
if command -v setsid >/dev/null 2>&1; then
  exec setsid -f "$app/Postvine" "$@" </dev/null
fi
"$app/Postvine" "$@" </dev/null &
)SH";

pv::Status writeExecutable(const fs::path& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush()) return pv::fail(pv::format("cannot write %s", path.string()));
  }
  if (::chmod(path.c_str(), 0700) != 0) return pv::fail(pv::format("cannot make %s executable", path.string()));
  return {};
}

}  // namespace

pv::Result<fs::path> writeSwapTools(const fs::path& parent, const SwapToolCommands& c) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  // A failed create_directories surfaces here, as mkdtemp then fails too.
  std::string tmpl = (parent / "swap-tools-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return pv::fail(pv::format("cannot create %s: %s", tmpl, std::strerror(errno)));
  const fs::path dir = tmpl;
  pv::Status st = writeExecutable(dir / "launchctl", launchctlScript(c));
  if (st) st = writeExecutable(dir / "open", kOpenScript);
  if (!st) {
    fs::remove_all(dir, ec);
    return pv::fail(st.error());
  }
  return dir;
}

}  // namespace postvine::update
