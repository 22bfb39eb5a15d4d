// The backup items that a move back could not delete. A rollback that puts every secret back in
// the old item answers success and removes the move-in folder with its notes, so an account whose
// backup item refused to go would leave a copy of its secret in the backup service with nothing
// that records it. Its name goes into this list instead, kept beside the move-in folder
// ("movein-leftovers.json" in the application's support folder), and every start of the
// application deletes the items it names (SetupMoveIn::removeLeftovers), dropping each name once
// its item is gone.
//
// File form: one compact JSON object {"accounts": [names…]}, names unique, in the order noted;
// extra keys are ignored. It holds names only, never a value. The text is at most
// kMaxLeftoverBytes and names at most kMaxLeftovers accounts; a file beyond either, or in any
// other form, is unreadable and left in place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace postvine::movein {

inline constexpr size_t kMaxLeftoverBytes = 64 * 1024;
inline constexpr size_t kMaxLeftovers = 512;
inline constexpr const char* kLeftoversName = "movein-leftovers.json";

std::string encodeLeftovers(const std::vector<std::string>& accounts);
pv::Result<std::vector<std::string>> decodeLeftovers(std::string_view text);

// The names in `folder`'s list; empty when there is no list.
pv::Result<std::vector<std::string>> loadLeftovers(const std::filesystem::path& folder);
// Replaces the list (atomically); an empty list removes the file.
pv::Status saveLeftovers(const std::filesystem::path& folder, const std::vector<std::string>& accounts);
// Adds `account` to the list unless it is there already.
pv::Status noteLeftover(const std::filesystem::path& folder, const std::string& account);

}  // namespace postvine::movein
