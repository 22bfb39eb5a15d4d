/*
 * Turns the compiled-in SQL files into a table of upgrade steps. The first call of steps() builds
 * it, passing the text of each file to parseStep and putting the result in the slot of its
 * starting version. The steps keep views into the file texts, not copies, so those texts must
 * outlive the table.
 */
#include "tandri/store/sqlstore/upgrades/steps.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/format.hpp"
#include "tandri/store/sqlstore/upgrades/embedded.hpp"

namespace tandri::store::upgrades {
namespace {

// Reads a decimal number at the front of s and drops it.
bool number(std::string_view& s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec != std::errc() || p == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return true;
}

bool eat(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

pv::Result<Step> parseStep(std::string_view file) {
  std::string_view line = file.substr(0, file.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto bad = [&] { return pv::fail(pv::format("invalid upgrade header %q", std::string(line))); };
  std::string_view s = line;
  Step step;
  if (!eat(s, "-- v") || !number(s, &step.to)) return bad();
  if (eat(s, " -> v")) {
    step.from = step.to;
    if (!number(s, &step.to)) return bad();
  } else {
    // A single version means a step from the one before it: "v3" gives 2 to 3.
    step.from = step.to - 1;
  }
  step.compat = step.to;
  if (eat(s, " (compatible with v")) {
    if (!number(s, &step.compat) || !eat(s, "+)")) return bad();
  }
  // from_chars accepts a minus sign and a lone "v0" gives from -1, so negatives are refused here,
  // before steps() uses from as an index.
  if (!eat(s, ": ") || step.from < 0 || step.to <= step.from) return bad();
  step.message = std::string(s);
  step.sql = file;
  return step;
}

const std::array<std::optional<Step>, kLatestVersion>& steps() {
  static const auto table = [] {
    std::array<std::optional<Step>, kLatestVersion> t;
    for (const auto& f : embeddedFiles()) {
      auto step = parseStep(f.text);
      // The order matters: t[step->from] is read only once from is known to be in range. A filled
      // slot means two files start at the same version.
      if (!step || step->from >= kLatestVersion || step->to > kLatestVersion || t[step->from]) {
        std::fprintf(stderr, "broken upgrade file %.*s\n", static_cast<int>(f.name.size()), f.name.data());
        std::abort();
      }
      t[step->from] = std::move(*step);
    }
    return t;
  }();
  return table;
}

}  // namespace tandri::store::upgrades
