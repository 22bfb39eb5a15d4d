/*
 * Parses the power tool's text into maps of settings and works out from them, the disk-encryption
 * output and the automatic-login user whether the machine is set up to keep running. `status` asks
 * its sources one after another and looks at the AC section first. `apply`, once the change has
 * gone through, and `show`, once the guide is up, both finish by running `status`, so the caller
 * gets values read after the action. Nothing is kept between calls.
 */
#include "apps/mac/core/keep_awake.hpp"

#include <vector>

#include "apps/mac/core/setup_error.hpp"

namespace postvine {
namespace {

// Length of the line end starting at `i` in UTF-8 text, 0 when there is none.
size_t lineEndAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  // NEL is C2 85 in UTF-8, LS and PS are E2 80 A8 and E2 80 A9. The size tests come first so that
  // a sequence cut off at the end of the text is not read past it.
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 3;
  return 0;
}

bool horizontalSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && horizontalSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && horizontalSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of blanks count as one separator, so no empty word is returned. The words are views into
// `s` and are valid only as long as its text.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && horizontalSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !horizontalSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

void parseLine(std::string_view raw, std::string& section, PowerSettings& out) {
  auto line = trim(raw);
  if (line.empty()) return;
  // The test looks at `raw` because `line` has already lost its leading blanks. An indented "
  // Note:" is therefore no header and, being one word, stores nothing.
  if (line.back() == ':' && raw.front() != ' ') {
    section = std::string(line.substr(0, line.size() - 1));
    return;
  }
  auto w = words(line);
  // Words after the second are dropped: " sleep 1 (sleep prevented by x)" stores "1" under
  // "sleep". A section enters the map only here, so a header without settings leaves no entry.
  if (w.size() >= 2) out[section][std::string(w[0])] = std::string(w[1]);
}

// The pointer refers into `s`, which must outlive it. The "" section serves output that has no
// headers.
const std::map<std::string, std::string>* acSection(const PowerSettings& s) {
  if (auto it = s.find("AC Power"); it != s.end()) return &it->second;
  if (auto it = s.find(""); it != s.end()) return &it->second;
  return nullptr;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>* section, const char* key) {
  if (!section) return std::nullopt;
  auto it = section->find(key);
  return it == section->end() ? std::nullopt : std::optional(it->second);
}

}  // namespace

PowerSettings SetupKeepAwake::parsePmset(std::string_view text) {
  PowerSettings out;
  std::string section;
  size_t start = 0;
  // `i` runs up to the size itself, where a line end of length 1 is assumed, so that a last line
  // without a terminator is parsed too. CR LF counts as two line ends; the empty piece between
  // them is skipped by `i > start`.
  for (size_t i = 0; i <= text.size();) {
    size_t end = i < text.size() ? lineEndAt(text, i) : 1;
    if (end == 0) {
      ++i;
      continue;
    }
    if (i > start) parseLine(text.substr(start, i - start), section, out);
    i += end;
    start = i;
  }
  return out;
}

bool SetupKeepAwake::autoLoginIsThisUser(KeepAwakeSystem& system) {
  auto user = system.autoLoginUser();
  return user && *user == system.shortUserName();
}

bool SetupKeepAwake::fileVaultOn(std::string_view output) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!output.empty() && isSpace(output.front())) output.remove_prefix(1);
  while (!output.empty() && isSpace(output.back())) output.remove_suffix(1);
  return output == "true";
}

Task<Dict> SetupKeepAwake::status(KeepAwakeSystem& system) {
  auto custom = parsePmset(co_await system.powerSettings(true));
  const auto* ac = acSection(custom);
  // A missing section or key gives an empty optional, which never equals "0", so an unknown value
  // reads as false.
  bool neverSleep = lookup(ac, "sleep") == "0";
  bool restart = true;
  if (auto value = lookup(ac, "autorestart")) {
    restart = *value == "1";
  } else {
    // Sections come in name order, and the first one holding the key decides. If none does,
    // `restart` keeps its true.
    for (const auto& [name, settings] : parsePmset(co_await system.powerSettings(false)))
      if (auto it = settings.find("autorestart"); it != settings.end()) {
        restart = it->second == "1";
        break;
      }
  }
  bool blocked = fileVaultOn(co_await system.fileVaultOutput());
  co_return Dict{{"neverSleep", neverSleep},
                 {"restartAfterPower", restart},
                 {"autoLogin", autoLoginIsThisUser(system)},
                 {"autoLoginBlocked", blocked}};
}

Task<ActionResult> SetupKeepAwake::apply(KeepAwakeSystem& system) {
  auto outcome = co_await system.applyPowerSettings();
  if (outcome.kind != ApplyOutcome::Kind::done) {
    if (outcome.errorNumber == -128) co_return pv::fail(setupError("cancelled", "Nothing was changed."));
    co_return pv::fail(setupError("apply_failed", "macOS didn't accept the change."));
  }
  co_return Any(co_await status(system));
}

Task<ActionResult> SetupKeepAwake::show(KeepAwakeSystem& system) {
  std::string user = system.fullUserName();
  if (user.empty()) user = system.shortUserName();
  // The guide's check reads the login user anew at each call and holds `system` by reference, so
  // `system` must outlive the guide.
  system.showAutoLoginGuide({"Users & Groups", user, [&system] { return autoLoginIsThisUser(system); }});
  co_return Any(co_await status(system));
}

}  // namespace postvine
