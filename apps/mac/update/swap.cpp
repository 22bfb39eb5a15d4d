#include "apps/mac/update/swap.hpp"

#include "apps/mac/update/staging.hpp"
#include "common/format.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace postvine::update {

namespace {

#ifdef SYS_renameat2
constexpr long kRenameat2 = SYS_renameat2;
#else
constexpr long kRenameat2 = -1;  // the call fails with ENOSYS: the two-rename form is used
#endif

// Functions shared by the swap and the recovery. $1… are the function's own arguments.
//
// Every rename of a whole bundle is `rename_only`: GNU mv copies a folder it cannot rename (EXDEV,
// which overlayfs answers for a folder of a lower layer) entry by entry and deletes the source
// after, so a cut would leave a part under each name. `discard` may keep mv: whatever part of its
// tree ends up under "<name>.pv-gone" is deleted anyway. Syncs (fsync of each file and folder, not
// syncfs, which would wait for every other program's writes too) at each commit point: a copy's
// files are on disk before the name that says it is whole, and a rename before what it makes
// redundant is deleted; a failing sync fails its step. A symbolic link is not synced itself (sync
// would open what it points to, which may be nothing: a bundle may hold a dangling link); its
// entry is durable with its folder's sync. The same rule as syncTree in bundle_move.cpp.
std::string functions() {
  return R"SH(discard() {
  if [ -e "$1" ] || [ -L "$1" ]; then
    rm -rf "$1.pv-gone" && mv -T "$1" "$1.pv-gone" && rm -rf "$1.pv-gone"
  fi
}
rename_only() {
  perl -e 'exit 0 if rename($ARGV[0], $ARGV[1]); exit($!{EXDEV} ? 2 : 1)' "$1" "$2" 2>/dev/null
  rc=$?
  if [ $rc = 127 ]; then mv -T "$1" "$2"; return; fi
  return $rc
}
exchange() {
  perl -e 'exit 0 if syscall()SH" + std::to_string(kRenameat2) + R"SH(, -100, $ARGV[0], -100, $ARGV[1], 2) == 0;
    exit(($!{EINVAL} || $!{ENOSYS} || $!{EOPNOTSUPP} || $!{EXDEV}) ? 2 : 1)' "$1" "$2" 2>/dev/null
  rc=$?
  [ $rc = 127 ] && rc=2
  return $rc
}
sync_tree() {
  find "$1" ! -type l -exec sync -- {} +
}
# copy_whole from to: status 4 when the copy ran out of room (cp's own words for ENOSPC and
# EDQUOT, in the C locale; its messages still reach the log), 1 for any other failure.
copy_whole() {
  rm -rf "$2.pv-part" || return 1
  err=$(LC_ALL=C cp -pRP "$1" "$2.pv-part" 2>&1 >/dev/null)
  rc=$?
  [ -z "$err" ] || printf '%s\n' "$err" >&2
  if [ $rc != 0 ]; then
    rm -rf "$2.pv-part"
    case $err in *"No space left on device"* | *"Disk quota exceeded"*) return 4 ;; esac
    return 1
  fi
  sync_tree "$2.pv-part" && rename_only "$2.pv-part" "$2" && sync -- "${2%/*}"
}
set_aside() {
  rename_only "$1" "$2"
  rc=$?
  [ $rc = 2 ] || return $rc
  copy_whole "$1" "$2" && rm -rf "$1"
}
# keep_previous aside prevdir: the replaced bundle becomes prevdir/Postvine.app. On one file system
# by a rename, which needs no room; across file systems by a copy beside the older previous
# bundle, and when that runs out of room, once more after deleting the older one. The failed copy
# is the measure of room (a size counted where the bundle lies says little of what it takes where
# it goes, in blocks or in inodes). When the second copy runs out of room too, the bundle stays
# aside, marked: it is the previous version from there and is not copied again. Status 1 is a
# failure that the next start tries again, 3 one after the copy was in place (the next start
# finishes from there). prevdir/Postvine.app.swap only ever holds a whole bundle: a copy of the
# aside one while that exists, else the aside one renamed there, which take_previous puts in place.
no_room() {
  : > "$1.pv-noroom" && sync -- "${1%/*}" &&
  echo "postvine swap: no room for $1 in $2; it stays where it is" >&2
}
take_previous() {
  discard "$1/Postvine.app" && rename_only "$1/Postvine.app.swap" "$1/Postvine.app" && sync -- "$1"
}
copy_previous() {
  copy_whole "$1" "$2/Postvine.app.swap"
  rc=$?
  if [ $rc != 0 ]; then
    rm -rf "$2/Postvine.app.swap" "$2/Postvine.app.swap.pv-part"
    return $rc
  fi
  take_previous "$2" && discard "$1" || return 3
}
keep_previous() {
  [ -e "$1.pv-noroom" ] && return 0
  mkdir -p "$2" && rm -rf "$2/Postvine.app.swap.pv-part" || return 1
  if [ -d "$2/Postvine.app.swap" ]; then
    take_previous "$2" && discard "$1"  # the copy an earlier try made whole
    return
  fi
  rename_only "$1" "$2/Postvine.app.swap"
  rc=$?
  if [ $rc = 0 ]; then
    sync -- "$2" && sync -- "${1%/*}" && take_previous "$2"
    return
  fi
  [ $rc = 2 ] || return 1
  copy_previous "$1" "$2"
  rc=$?
  [ $rc = 4 ] || return $rc
  if [ -e "$2/Postvine.app" ] || [ -L "$2/Postvine.app" ]; then
    discard "$2/Postvine.app" || return 1
    copy_previous "$1" "$2"
    rc=$?
    [ $rc = 4 ] || return $rc
  fi
  no_room "$1" "$2"
}
recover() {
  t=$1 p=$2 src=$3
  in="$t.pv-incoming"
  if [ ! -e "$t" ]; then
    for aside in "$t.pv-keep" "$t.pv-discard" "$t.pv-replaced"; do
      if [ -d "$aside" ] && [ ! -e "$aside.pv-noroom" ]; then
        rename_only "$aside" "$t" || return 1
        break
      fi
    done
  fi
  rm -rf "$in.pv-part" "$t".pv-*.pv-part "$t".pv-*.pv-gone "$p"/Postvine.app*.pv-gone || return 1
  if [ -n "$src" ]; then rm -rf "$src.pv-gone" || return 1; fi
  if [ -f "$t/.pv-swap" ]; then
    sync -- "${t%/*}" || return 1
    how=keep
    read -r how < "$t/.pv-swap"
    [ "$how" = discard ] || how=keep
    # The replaced bundle takes the aside name; a bundle kept there for want of room gives way
    # to it only now that the new one is in place.
    if [ -e "$in" ]; then
      rm -f "$t.pv-$how.pv-noroom" && rm -rf "$t.pv-$how" && rename_only "$in" "$t.pv-$how" || return 1
    elif [ -e "$t.pv-replaced" ]; then
      rm -f "$t.pv-$how.pv-noroom" && discard "$t.pv-$how" && rename_only "$t.pv-replaced" "$t.pv-$how" || return 1
    fi
    # After a rollback no previous version is left (one the folder kept while the rolled-back
    # version was aside for want of room is older still).
    if [ "$how" = discard ]; then
      if [ -n "$src" ]; then discard "$src" || return 1; fi
      discard "$p/Postvine.app" || return 1
    fi
    rm -f "$t/.pv-swap" || return 1
  elif [ -e "$in" ]; then
    for aside in "$t.pv-keep" "$t.pv-discard" "$t.pv-replaced"; do
      if [ -d "$aside" ] && [ ! -e "$aside.pv-noroom" ]; then
        rm -rf "$t" && rename_only "$aside" "$t" || return 1
        break
      fi
    done
    discard "$in" || return 1
  fi
  if [ -e "$t.pv-discard" ]; then discard "$t.pv-discard" || return 1; fi
  if [ -e "$t.pv-keep" ]; then keep_previous "$t.pv-keep" "$p" || return 1; fi
  [ -e "$t.pv-keep" ] || rm -f "$t.pv-keep.pv-noroom" || return 1
  if [ ! -e "$t.pv-keep" ] && [ -d "$p/Postvine.app.swap" ]; then take_previous "$p" || return 1; fi
  return 0
}
)SH";
}

}  // namespace

// In the script: `recover` settles what an earlier swap left before this one starts, and settles
// this one after the exchange. A step that fails stops the steps after it; the target keeps a
// whole bundle, and the agent restart and the relaunch still happen.
const std::string& swapScript() {
  static const std::string script = functions() + R"SH(pid=$1 new=$2 target=$3 prevdir=$4 keep=$5 relaunch=$6 hidden=$7 label=$8
shift 8
while kill -0 "$pid" 2>/dev/null; do
  st=
  { read -r st < "/proc/$pid/stat"; } 2>/dev/null
  st=${st##*") "}
  case $st in Z*|X*) break ;; esac
  sleep 0.2
done
in="$target.pv-incoming"
if [ "$keep" = 1 ]; then mode=keep; else mode=discard; fi
placed=0
# A bundle kept aside for want of room stays until the exchange: the replaced one is set aside
# under another name meanwhile.
putaside="$target.pv-$mode"
if recover "$target" "$prevdir" "" &&
   rm -rf "$in.pv-part" && cp -pRP "$new" "$in.pv-part" &&
   printf '%s\n' "$mode" > "$in.pv-part/.pv-swap" && sync_tree "$in.pv-part" && rename_only "$in.pv-part" "$in"; then
  exchange "$target" "$in"
  if [ $? = 2 ]; then
    [ -e "$putaside" ] && putaside="$target.pv-replaced"
    set_aside "$target" "$putaside" && rename_only "$in" "$target"
  fi
  [ -f "$target/.pv-swap" ] && placed=1
fi
recover "$target" "$prevdir" "$new"
[ $placed = 1 ] && discard "$new"
service="gui/$(id -u)/$label"
if launchctl print "$service" >/dev/null 2>&1; then
  launchctl kickstart -k "$service" >/dev/null 2>&1
fi
if [ "$relaunch" = 1 ]; then
  if [ "$hidden" = 1 ]; then
    open -g -a "$target" --args "$@" --hidden
  else
    open -g -a "$target" --args "$@"
  fi
fi
)SH";
  return script;
}

const std::string& recoveryScript() {
  static const std::string script = functions() + "recover \"$1\" \"$2\" \"$3\"\n";
  return script;
}

pv::Status recoverSwap(const std::filesystem::path& target, const std::filesystem::path& previousDir,
                       const std::filesystem::path& rollbackSource) {
  const int status = runTool("/bin/sh", {"-c", recoveryScript(), "sh", target.string(), previousDir.string(),
                                         rollbackSource.string()});
  if (status != 0) return pv::fail(pv::format("interrupted swap beside %s not settled (status %d)", target.string(), status));
  return {};
}

std::vector<std::string> swapArguments(const SwapRequest& r) {
  std::vector<std::string> a{"-c",
                             swapScript(),
                             "sh",
                             std::to_string(r.pid),
                             r.newBundle.string(),
                             r.target.string(),
                             r.previousDir.string(),
                             r.keepReplaced ? "1" : "0",
                             r.relaunchArgs ? "1" : "0",
                             r.hidden ? "1" : "0",
                             r.label};
  if (r.relaunchArgs) a.insert(a.end(), r.relaunchArgs->begin(), r.relaunchArgs->end());
  return a;
}

pv::Result<pid_t> startSwap(const SwapRequest& r, const std::string& shell, const std::string& pathPrefix) {
  std::vector<std::string> args = swapArguments(r);
  std::vector<char*> argv{const_cast<char*>(shell.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  bool sawPath = false;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!pathPrefix.empty() && kv.rfind("PATH=", 0) == 0) {
      kv = "PATH=" + pathPrefix + (kv.size() > 5 ? ":" + kv.substr(5) : "");
      sawPath = true;
    }
    envText.push_back(std::move(kv));
  }
  if (!pathPrefix.empty() && !sawPath) envText.push_back("PATH=" + pathPrefix + ":/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& kv : envText) envp.push_back(kv.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return pv::fail(pv::format("cannot start %s: %s", shell, std::strerror(rc)));
  return pid;
}

}  // namespace postvine::update
