/*
 * Parses the first JSON value of a text into a tree and reads typed fields from it. parseFirst
 * feeds the library's parser through BoundedDom, which limits depth and words the failures, then
 * wraps the finished tree in a JsonObject. Each getter looks its key up with find, whose nullptr
 * for a missing or null value means success with the output untouched; a value of another type
 * gives false. Nested objects share ownership of the whole tree, so they stay valid after their
 * parent is gone.
 */
#include "services/wa/jsonread.hpp"

#include "common/encoding.hpp"
#include "services/wa/http.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace pv::wa {

using nlohmann::json;

namespace {

const json* node(const void* p) { return static_cast<const json*>(p); }

// The library's own document builder with a bound on nesting: a value deeper than kMaxDepth ends
// the parse as a failure. No record of the service nests more than three levels.
class BoundedDom {
 public:
  // Arrays and objects count alike: 1000 open at once are accepted, the 1001st fails.
  static constexpr size_t kMaxDepth = 1000;
  explicit BoundedDom(json& root) : dom_(root) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // The depth is checked first, so the builder never sees the container that goes too deep;
  // returning false stops the parser.
  bool start_object(size_t n) { return deeper() && dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  // An end event follows only a start that was accepted, so the count cannot drop below zero.
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Ends the parse as a failure; the DOM builder's own handler would throw instead.
  bool parse_error(size_t pos, const std::string&, const nlohmann::detail::exception& e) {
    // Only the fixed wording and the position are kept, because the exception text can quote input
    // that holds secrets. A number too large for a double, such as 1e999, also arrives here and
    // reads as "not JSON".
    why_ = describe(e.what()) + " near byte " + std::to_string(pos);
    return false;
  }
  // What stopped the parse, once it failed.
  const std::string& why() const { return why_; }

 private:
  bool deeper() {
    if (++depth_ <= kMaxDepth) return true;
    why_ = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  // The library's message names the fault and then quotes the input ("last read: ..."); only the
  // fault is kept, in the words of this service.
  static std::string describe(std::string_view what) {
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    if (has("ill-formed UTF-8")) return "invalid UTF-8 in a string";
    if (has("surrogate")) return "a lone surrogate escape (\\uD800 to \\uDFFF) in a string";
    if (has("control character")) return "an unescaped control character in a string";
    if (has("unexpected end of input")) return "the text ends inside the JSON value";
    return "not JSON";
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  size_t depth_ = 0;
  std::string why_;
};

}  // namespace

std::optional<JsonObject> JsonObject::parseFirst(std::string_view text, std::string* why) {
  // Accepts a null `why`, so callers that need no reason can leave it out.
  auto fail = [why](std::string reason) -> std::optional<JsonObject> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  auto root = std::make_shared<json>();
  try {
    // Not strict: exactly one value is read and what follows it is left alone. The text is read
    // in place, without a copy (the configuration line holds secrets).
    BoundedDom dom(*root);
    if (!json::sax_parse(text.begin(), text.end(), &dom, nlohmann::json::input_format_t::json, false)) {
      // A refusal by depth or syntax has left its reason in the handler.
      return fail(dom.why().empty() ? "not JSON" : dom.why());
    }
  } catch (const std::exception&) {
    return fail("not JSON");
  }
  if (root->is_null()) *root = json::object();
  if (!root->is_object()) return fail("not a JSON object");
  const void* n = root.get();
  // The void pointer still shares ownership with `root`, so the tree is destroyed as json when the
  // last holder goes.
  return JsonObject(std::shared_ptr<const void>(root, root.get()), n);
}

// An exact key that holds null ends the search at once; a differently cased key is not tried in
// its place. Without an exact match the first one in the object's byte order wins: for "port",
// {"Port":2,"PORT":1} gives 1, since capitals sort first. The pointer lies inside the tree and
// lives as long as root_.
const void* JsonObject::find(std::string_view key) const {
  const json& o = *node(node_);
  if (auto it = o.find(std::string(key)); it != o.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (equalFold(it.key(), key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

bool JsonObject::GetString(std::string_view key, std::string& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool JsonObject::getInt(std::string_view key, int64_t& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool JsonObject::getUint32(std::string_view key, uint32_t& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  // True for signed and unsigned storage alike, but not for floats, so 1.0 is refused.
  if (!v->is_number_integer()) return false;
  // The parser stores 5 as unsigned and -5 as signed, so each form gets its own range check:
  // 4294967295 passes, 4294967296 and -1 are refused rather than wrapped.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(u);
    return true;
  }
  int64_t i = v->get<int64_t>();
  if (i < 0 || i > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
  out = static_cast<uint32_t>(i);
  return true;
}

bool JsonObject::getDouble(std::string_view key, double& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  // Integers are accepted too and converted, so 3 reads as 3.0.
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool JsonObject::GetBool(std::string_view key, bool& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// The optional lets a caller tell an explicit false from a key that is missing or null.
bool JsonObject::GetBool(std::string_view key, std::optional<bool>& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool JsonObject::getStrings(std::string_view key, std::vector<std::string>& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_array()) return false;
  // Cleared only once the value is known to be an array. A wrong element later still returns false
  // with the earlier ones already in `out`, so the output counts only on success.
  out.clear();
  for (const auto& e : *v) {
    // A null element becomes an empty string and keeps its place: ["a",null,"b"] gives three
    // entries.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

bool JsonObject::getObject(std::string_view key, std::optional<JsonObject>& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_object()) return false;
  out = JsonObject(root_, v);
  return true;
}

bool JsonObject::getBytes(std::string_view key, std::string& out) const {
  std::string b64;
  if (!GetString(key, b64)) return false;
  // Missing, null and "" all end here and leave `out` as it was; otherwise "aGk=" gives the two
  // bytes "hi".
  if (b64.empty()) return true;
  auto bytes = pv::base64Decode(b64, pv::B64::Std);
  if (!bytes) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
}

}  // namespace pv::wa
