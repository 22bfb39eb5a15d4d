// Moving a whole bundle between the previous-app folder and the staging folder.
//
// Contract: whatever point the move is stopped at (the application killed, a step failing after it
// took effect), one whole copy of the bundle is at `from` or at `to`, and nothing partial sits
// under either name. When the two folders are on one file system this is a rename. Across file
// systems the copy is made as `<to>.pv-part`, synced and renamed to `to` once whole (a copy that
// fails is deleted, so it does not hold the room the next try needs); then `from` is renamed
// to `<from>.pv-gone` and deleted, so a kill during the delete leaves a name that the swap's
// recovery clears, not a partial bundle at `from`. Leftovers: `<to>.pv-part` is cleared by the next
// move to `to`; `<from>.pv-gone` by the swap's recovery at start-up.
#pragma once

#include "common/error.hpp"

#include <filesystem>
#include <functional>

namespace postvine::update {

enum class MoveStep { clearPart, copy, place, retire, remove };

// Runs after each step has taken effect, with the path that step wrote or deleted; a failure it
// returns stops the move there and is the move's answer (tests use it to cut the move short at
// every step, or halfway through one).
using MoveStepCheck = std::function<pv::Status(MoveStep, const std::filesystem::path& acted)>;

pv::Status moveBundle(const std::filesystem::path& from, const std::filesystem::path& to);

// The across-file-systems form on its own.
pv::Status copyBundleAcross(const std::filesystem::path& from, const std::filesystem::path& to,
                            const MoveStepCheck& after = {});

}  // namespace postvine::update
