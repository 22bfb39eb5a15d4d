// Conversion between Any and JSON text; the JSON-safe rules of the page bridge.
#include "apps/mac/core/value.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

namespace postvine {
namespace {

// Builds the value straight from the parser's events, without an intermediate document, and
// refuses nesting beyond kMaxJsonDepth before it can exhaust the stack of any recursive walk
// over the value (conversion, writing, destruction). A repeated key keeps its last value.
class AnyBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Null{}); }
  bool boolean(bool b) override { return put(b); }
  bool number_integer(number_integer_t v) override { return put(static_cast<int64_t>(v)); }
  bool number_unsigned(number_unsigned_t u) override {
    // Integers without a minus sign arrive here, small ones included. 7 is kept as int64_t, while
    // 18446744073709551615 is past the range and becomes a double.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return put(static_cast<int64_t>(u));
    return put(static_cast<double>(u));
  }
  bool number_float(number_float_t v, const string_t&) override { return put(static_cast<double>(v)); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }  // not produced by the text parser
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    // The key waits in its own object's entry until the value is complete. An object nested in
    // that value has an entry of its own, so it cannot overwrite the outer key.
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // Returning false makes sax_parse report failure; the parser's own message is dropped.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool tooDeep() const { return tooDeep_; }
  // Moves the root out, so it is good for one call after a successful parse.
  Any take() { return std::move(root_); }

 private:
  // A container still being read. Only one of dict and list is filled, as `object` says.
  struct Open {
    bool object;
    Dict dict;
    List list;
    std::string key;
  };
  bool open(bool object) {
    // Checked before the push: with 256 containers open the next one is refused, while plain
    // values at that depth are still accepted.
    if (open_.size() >= kMaxJsonDepth) {
      tooDeep_ = true;
      return false;
    }
    open_.push_back({object, {}, {}, {}});
    return true;
  }
  bool close() {
    // The finished container leaves the stack before put runs, so it lands in its parent and not
    // in itself. For {"a":[1]} the list is popped and stored under "a", then the object is popped
    // and, with the stack empty, becomes the root.
    Open o = std::move(open_.back());
    open_.pop_back();
    return o.object ? put(std::move(o.dict)) : put(std::move(o.list));
  }
  bool put(Any v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (Open& top = open_.back(); top.object) {
      // The key can be moved away because the parser reports a new one before the next value.
      top.dict.insert_or_assign(std::move(top.key), std::move(v));
    } else {
      top.list.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Open> open_;
  Any root_;
  bool tooDeep_ = false;
};

// Calls itself for each nested element, so the stack it needs grows with the depth of the value.
void write(pv::json::Writer& w, const Any& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Null>) {
          w.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.number(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.number(x);  // the writer turns non-finite values into null
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(x);
        } else if constexpr (std::is_same_v<T, Date>) {
          w.number(x.secondsSince1970 * 1000.0);
        } else if constexpr (std::is_same_v<T, List>) {
          w.beginArray();
          for (const auto& e : x) write(w, e);
          w.endArray();
        } else if constexpr (std::is_same_v<T, Dict>) {
          w.beginObject();
          // The map is walked in key order, so equal values give the same text.
          for (const auto& [k, e] : x) {
            w.key(k);
            write(w, e);
          }
          w.endObject();
        } else {
          // Only Opaque is left for this branch; a new kind added to Storage would end up here too
          // and need a description member.
          w.string(x.description);
        }
      },
      v.storage());
}

}  // namespace

pv::Result<Any> parseJson(std::string_view text) {
  AnyBuilder b;
  // The parser expects the text to end after one value, so anything but white space behind it is
  // an error.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &b)) {
    return pv::fail(b.tooDeep() ? "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                                : std::string("invalid JSON"));
  }
  return b.take();
}

// Builds a new value and leaves the given one unchanged. None, non-finite doubles, dates and
// opaque values are replaced at every level, so none of these kinds remains in the result.
Any jsonSafe(const Any& v) {
  return std::visit(
      [&](const auto& x) -> Any {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Null{};
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return Null{};
          return x;
        } else if constexpr (std::is_same_v<T, Date>) {
          return x.secondsSince1970 * 1000.0;
        } else if constexpr (std::is_same_v<T, List>) {
          List out;
          out.reserve(x.size());
          for (const auto& e : x) out.push_back(jsonSafe(e));
          return out;
        } else if constexpr (std::is_same_v<T, Dict>) {
          Dict out;
          for (const auto& [k, e] : x) out.emplace(k, jsonSafe(e));
          return out;
        } else if constexpr (std::is_same_v<T, Opaque>) {
          return x.description;
        } else {
          // Null, booleans, integers and texts are JSON-safe already and pass unchanged.
          return x;
        }
      },
      v.storage());
}

std::string toJson(const Any& v) {
  pv::json::Writer w;
  write(w, v);
  return w.take();
}

std::string jsonSafeText(const Any& v) { return toJson(jsonSafe(v)); }

std::optional<std::string> argString(const Dict& args, std::string_view key) {
  // The map's ordering compares std::string only, so the view has to be copied into one for the
  // lookup.
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::nullopt;
  if (auto s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

std::optional<int64_t> argInt(const Dict& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::nullopt;
  const Any& v = it->second;
  // Integers are returned directly, without a detour through double that would round large ones.
  if (auto i = v.get<int64_t>()) return *i;
  if (auto b = v.get<bool>()) return *b ? 1 : 0;
  if (auto d = v.get<double>()) {
    // A number past the integer range is still a number: it reads as the nearest end of the range
    // (a count of 1e300 is a very large count), as the page's number object converts it.
    if (std::isnan(*d)) return std::nullopt;
    constexpr double kEnd = 9223372036854775808.0;  // 2^63, exactly representable
    // The largest int64_t is 2^63 - 1, so 2^63 itself is already too big, hence >=. Both ends are
    // handled before the cast, which is undefined for a double outside the range.
    if (*d >= kEnd) return std::numeric_limits<int64_t>::max();
    if (*d <= -kEnd) return std::numeric_limits<int64_t>::min();
    // -2.9 gives -2, not -3.
    return static_cast<int64_t>(std::trunc(*d));
  }
  return std::nullopt;
}

// Tries the kinds in turn and gives nothing for texts, null and containers, so a caller can tell a
// missing or wrong argument from false.
std::optional<bool> argBool(const Dict& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::nullopt;
  const Any& v = it->second;
  if (auto b = v.get<bool>()) return *b;
  if (auto i = v.get<int64_t>()) return *i != 0;
  if (auto d = v.get<double>()) return *d != 0;
  return std::nullopt;
}

}  // namespace postvine
