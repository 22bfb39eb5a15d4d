// A SQLite VFS for fault injection, stacked over the default VFS (and under an encrypting one).
//
// It counts read, write, sync and open calls and can make the Nth call of one kind fail, once
// or from then on. In crash mode it also keeps, per file, the content as of the last sync (sync
// itself is only recorded: durability is what this VFS decides); `crash()` then rewrites every
// file as a power loss could leave it: each 512-byte sector written since its last sync is
// either kept or reverted (Tear, chosen by a seeded generator) or always reverted (Drop), and a
// file's length is its synced one (Drop) or, torn, its synced or current one or any sector
// boundary between them. After the fault fires in crash mode every
// further call fails, as if the machine had stopped there.
//
// One instance per process; tests drive it from one thread.
//
// Kill mode, for a program that a test ends at one exact write (a test build of the service):
// after killAtWrite(n), the nth write or truncate of any file through this VFS, counted from that
// call, ends the process with SIGKILL before it reaches the file. What reached the files before
// stays there, as after a crash of the process (not of the machine).
#pragma once

#include <cstdint>
#include <string>

namespace pv::faultvfs {

enum class Op { Read, Write, Sync, Open };
enum class Crash { Drop, Tear };

// Registers the VFS `name` over the default VFS (once) and resets its state. `makeDefault` makes
// it the default itself, so that a VFS registered later over the default stacks on it.
void install(const std::string& name, bool makeDefault = false);

// Fails the nth (1-based) call of `op` from now on; `persistent` keeps failing every later call
// of that kind. `crashAfter` turns the fault into a stop: the failing call and all later calls
// of any kind fail and nothing more reaches the disk.
void arm(Op op, int64_t nth, bool persistent, bool crashAfter);
// Clears the fault and the counters; keeps recording synced content while `tracking`.
void disarm();
// Starts recording synced content of the files opened from now on.
void track(bool on);
bool fired();
int64_t calls(Op op);
// Applies a power loss to every tracked file (see above) and forgets the records.
void crash(Crash mode, uint64_t seed);

// Async-signal-safe: a signal handler may call it. 0 turns the kill off.
void killAtWrite(int64_t nth);

}  // namespace pv::faultvfs
