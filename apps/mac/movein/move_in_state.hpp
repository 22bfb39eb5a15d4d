// The move-in's notes: how far a move-in of an older stand-alone bridge install has come, kept in
// "state.json" in the move-in folder so that an interrupted move-in resumes where it stopped.
//
// File form: one compact JSON object with exactly these keys (any order on reading, extra keys
// ignored):
//   "phase"      number 0..5 (Phase)          "oldDeskaid" string   "oldService" string
//   "accounts"   object account → one of "pending" "absent" "backedUp" "oldDeleted" "done"
//   "order"      array of strings             "startedAt"  "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole seconds)
// Reading is strict: a missing key, a value of another JSON type, a phase outside 0..5, an unknown
// key phase or a date in any other form makes the notes unreadable. The text is at most
// kMaxNotesBytes and nested at most kMaxJsonDepth deep.
//
// `saveNotes` writes atomically (a temporary file in the same folder, synced, renamed over the old
// one), creating missing folders with mode 0700; a folder that exists keeps its mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/mac/core/value.hpp"
#include "common/error.hpp"

namespace postvine::movein {

// The last step finished; ordered by raw value.
enum class Phase : int { found = 0, stopped = 1, keysMoved = 2, removed = 3, started = 4, done = 5 };
inline auto operator<=>(Phase a, Phase b) { return static_cast<int>(a) <=> static_cast<int>(b); }

enum class KeyPhase { pending, absent, backedUp, oldDeleted, done };
const char* rawValue(KeyPhase k);
std::optional<KeyPhase> keyPhaseFrom(std::string_view raw);

struct State {
  Phase phase = Phase::found;
  std::string oldDeskaid;
  std::string oldService;
  std::map<std::string, KeyPhase> accounts;
  std::vector<std::string> order;
  Date startedAt;

  // An account without an entry counts as pending.
  KeyPhase keyPhase(const std::string& account) const;
  bool operator==(const State&) const = default;
};

inline constexpr size_t kMaxNotesBytes = 1 << 20;

std::string encodeNotes(const State& s);
pv::Result<State> decodeNotes(std::string_view text);

// Internet date-time in UTC with whole seconds: 2024-05-01T10:00:00Z (the fraction is dropped).
std::string isoSeconds(Date d);
// Exactly the form isoSeconds writes.
std::optional<Date> parseIsoSeconds(std::string_view text);
// RFC 3339 internet date-time, with or without a fraction, "Z" or a ±hh:mm offset.
std::optional<Date> parseInternetDate(std::string_view text);

pv::Status saveNotes(const std::filesystem::path& folder, const State& s);
// None when there is no notes file; an error when it cannot be read or decoded, or is anything but
// a regular file (a link, a FIFO, a folder: refused without waiting).
pv::Result<std::optional<State>> loadNotes(const std::filesystem::path& file);

// The file writing and reading under the notes, for the move-in's other small files. The write
// is atomic as `saveNotes`'s; the read answers none for no file, refuses anything but a regular
// file without waiting, and reads at most one byte more than `limit` (so that a decoder can
// refuse a file that is too large).
pv::Status writeFileAtomically(const std::filesystem::path& folder, const std::string& name, std::string_view text);
void syncFolder(const std::filesystem::path& folder);
pv::Result<std::optional<std::string>> readSmallFile(const std::filesystem::path& file, size_t limit);

}  // namespace postvine::movein
