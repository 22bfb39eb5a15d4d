/*
 * Reads addresses out of a JSON value and builds keychain account names from them. Both routes
 * share one lower-casing, so an address from emailAddresses, put behind the prefix, gives the same
 * name as emailPasswordAccount.
 */
#include "apps/mac/movein/email_accounts.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace postvine::movein {
namespace {

constexpr size_t kMaxDepth = 256;

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

}  // namespace

std::string emailPasswordAccount(std::string_view address) { return kEmailPasswordPrefix + lower(address); }

std::vector<std::string> emailAddresses(pv::ByteView value) {
  using nlohmann::json;
  bool tooDeep = false;
  // Once the limit is passed the flag stays set and the callback rejects everything that follows.
  json::parser_callback_t guard = [&](int depth, json::parse_event_t, json&) {
    tooDeep |= static_cast<size_t>(depth) > kMaxDepth;
    return !tooDeep;
  };
  std::string_view text = pv::text(value);
  json j = json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (tooDeep || j.is_discarded() || !j.is_array()) return out;
  // One element that is not an object empties the whole result, whereas an object without a text
  // "address" is merely skipped.
  if (!std::all_of(j.begin(), j.end(), [](const json& e) { return e.is_object(); })) return out;
  for (const auto& e : j) {
    auto it = e.find("address");
    if (it == e.end() || !it->is_string()) continue;
    auto address = lower(it->get<std::string>());
    if (!address.empty()) out.push_back(std::move(address));
  }
  return out;
}

}  // namespace postvine::movein
