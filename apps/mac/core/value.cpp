// Conversion between Any and JSON text; the JSON-safe rules of the page bridge.
#include "apps/mac/core/value.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

namespace postvine {
namespace {

Any fromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Null{};
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    case nlohmann::json::value_t::number_integer: return j.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
      return static_cast<double>(u);
    }
    case nlohmann::json::value_t::number_float: return j.get<double>();
    case nlohmann::json::value_t::string: return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(fromJson(e));
      return l;
    }
    case nlohmann::json::value_t::object: {
      Dict d;
      for (auto it = j.begin(); it != j.end(); ++it) d.emplace(it.key(), fromJson(it.value()));
      return d;
    }
    default: return Any{};
  }
}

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
          for (const auto& [k, e] : x) {
            w.key(k);
            write(w, e);
          }
          w.endObject();
        } else {
          w.string(x.description);
        }
      },
      v.storage());
}

}  // namespace

pv::Result<Any> parseJson(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return pv::fail("invalid JSON");
  return fromJson(j);
}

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
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::nullopt;
  if (auto s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

std::optional<int64_t> argInt(const Dict& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::nullopt;
  const Any& v = it->second;
  if (auto i = v.get<int64_t>()) return *i;
  if (auto b = v.get<bool>()) return *b ? 1 : 0;
  if (auto d = v.get<double>()) {
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(*d));
  }
  return std::nullopt;
}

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
