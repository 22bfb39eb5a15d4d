// The older stand-alone install as the move-in finds it on disk: its launch-agent property list
// (XML or binary) and what it says about the old helper tool and keychain service, and the moves
// of its property list and application into the move-in folder and back.
//
// What is read from the property list's top-level dictionary:
//   "EnvironmentVariables"  dictionary of texts: "PV_DESKAID" (helper path), "PV_KEYCHAIN_SERVICE"
//   "WorkingDirectory"      text: a development-build folder
//   "ProgramArguments"      list of texts: an argument containing "/apps/bridge/src/main." gives
//                           the development folder before it
// A value of another type counts as absent (an environment with one non-text value is empty).
// Candidates for the helper: PV_DESKAID, then for each development folder F in order
// F/services/deskaid/.build/apple/Products/Release/deskaid and F/services/deskaid/.build/release/deskaid.
//
// The property list is written by whoever can write the user's LaunchAgents folder, and the helper
// it names is then handed every secret, so a candidate is taken only when it is a regular,
// executable file owned by the user or root, writable by neither group nor others, and every
// folder up to the root, both those of the path as given and those of the file it resolves to,
// is the user's or root's and writable by neither group nor others, unless it is root's and
// sticky (/tmp). The file is opened once and checked through that descriptor, and it is that
// descriptor that runs (`openTrusted`), so a file put in its place after the check never runs.
// The service it names decides which items are read and deleted: only names under
// "app.tolvex.postvine." other than the move-in's backup service are accepted
// (`acceptedOldService`).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/mac/movein/opened_program.hpp"
#include "common/error.hpp"

namespace postvine::movein {

struct OldAgentFile {
  std::optional<std::string> deskaid;  // PV_DESKAID
  std::optional<std::string> service;  // PV_KEYCHAIN_SERVICE
  std::vector<std::string> candidates;  // helper paths in the order they are tried
};

inline constexpr size_t kMaxPlistBytes = 1 << 20;

// Fails when the bytes are not a property list whose top level is a dictionary.
pv::Result<OldAgentFile> parseOldAgentPlist(const std::string& bytes);

// The program opened for running when it may be run; otherwise an error saying why not.
pv::Result<std::shared_ptr<const OpenedProgram>> openTrusted(const std::string& path, uid_t user);
// Empty when the program may be run; otherwise why not.
std::string untrustedReason(const std::string& path, uid_t user);

bool acceptedOldService(const std::string& service);

// The parked-files half of the move-in; every path is absolute.
struct OldFiles {
  std::filesystem::path oldPlist, oldLauncher, moveInFolder;
  std::filesystem::path parkedPlist() const { return moveInFolder / "old-agent.plist"; }
  std::filesystem::path parkedLauncher() const { return moveInFolder / "Postvine Bridge.app"; }

  // Moves what exists of the property list and the application into the move-in folder,
  // replacing an earlier parked copy. A failed move is returned; what moved before stays moved.
  pv::Status park() const;
  // Moves a parked file back when its old place is free; false when a move back failed.
  bool restore() const;
  void removeFolder() const;
};

// True when something exists at `p` (a dangling link counts).
bool present(const std::filesystem::path& p);

}  // namespace postvine::movein
