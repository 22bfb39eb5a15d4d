/*
 * Keeps a list of account names as a small JSON file in a given folder. loadLeftovers reads and
 * checks it, saveLeftovers replaces or removes it, and noteLeftover joins the two to add one name.
 * An empty list is stored as no file at all, and a missing file loads as an empty list.
 */
#include "apps/mac/movein/leftovers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "apps/mac/movein/move_in_state.hpp"
#include "common/format.hpp"

namespace postvine::movein {
namespace {

using nlohmann::json;

pv::Error unreadable(const std::string& why) {
  return pv::Error::make("move-in leftovers: " + why);
}

}  // namespace

std::string encodeLeftovers(const std::vector<std::string>& accounts) {
  return json{{"accounts", accounts}}.dump();
}

pv::Result<std::vector<std::string>> decodeLeftovers(std::string_view text) {
  if (text.size() > kMaxLeftoverBytes) return pv::fail(unreadable("too large"));
  // Two levels: the object and its list; anything deeper is refused before it is built.
  bool tooDeep = false;
  json::parser_callback_t guard = [&](int d, json::parse_event_t, json&) {
    // The parser counts the top level as 0, so in {"accounts":["a"]} the name sits at depth 2. A
    // value inside a further list would be at 3 and sets the flag.
    tooDeep |= d > 2;
    return !tooDeep;
  };
  json o = json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  if (tooDeep || o.is_discarded() || !o.is_object()) return pv::fail(unreadable("not a JSON object"));
  auto list = o.find("accounts");
  if (list == o.end() || !list->is_array()) return pv::fail(unreadable("no list of accounts"));
  // The limit counts entries as written, before duplicates are dropped, which also bounds the
  // repeated searches below.
  if (list->size() > kMaxLeftovers) return pv::fail(unreadable("too many accounts"));
  std::vector<std::string> out;
  for (const auto& name : *list) {
    if (!name.is_string() || name.get_ref<const std::string&>().empty())
      return pv::fail(unreadable("an account that is not a name"));
    // The first occurrence keeps its place: "a", "b", "a" loads as "a", "b".
    if (std::find(out.begin(), out.end(), name.get<std::string>()) == out.end()) out.push_back(name.get<std::string>());
  }
  return out;
}

pv::Result<std::vector<std::string>> loadLeftovers(const std::filesystem::path& folder) {
  auto text = readSmallFile(folder / kLeftoversName, kMaxLeftoverBytes);
  if (!text) return pv::fail(text.error());
  if (!*text) return std::vector<std::string>{};
  return decodeLeftovers(**text);
}

pv::Status saveLeftovers(const std::filesystem::path& folder, const std::vector<std::string>& accounts) {
  if (accounts.empty()) {
    const auto file = folder / kLeftoversName;
    // ENOENT counts as success, so clearing a list that was never saved, or clearing it twice,
    // does no harm.
    if (unlink(file.c_str()) != 0 && errno != ENOENT)
      return pv::fail(pv::Error::make(pv::format("cannot remove %s: %s", file.string(), std::strerror(errno))));
    syncFolder(folder);
    return {};
  }
  // The same count limit as in decodeLeftovers, so no list is written that would be refused for
  // its length when read back.
  if (accounts.size() > kMaxLeftovers) return pv::fail(unreadable("too many accounts"));
  return writeFileAtomically(folder, kLeftoversName, encodeLeftovers(accounts));
}

pv::Status noteLeftover(const std::filesystem::path& folder, const std::string& account) {
  auto accounts = loadLeftovers(folder);
  // A file that can't be read or decoded ends the call here, before anything is saved over it. A
  // name already listed causes no write.
  if (!accounts) return pv::fail(accounts.error());
  if (std::find(accounts->begin(), accounts->end(), account) != accounts->end()) return {};
  accounts->push_back(account);
  return saveLeftovers(folder, *accounts);
}

}  // namespace postvine::movein
