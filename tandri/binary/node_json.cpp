/*
 * Converts nodes to JSON and back. Writing walks the node recursively into one streaming writer;
 * reading parses the whole text first, then builds nodes from the parsed tree and stops at the
 * first error. The two directions are not exact inverses: integers come back as int64_t, some
 * address texts become JIDs, and any string content is read as base64 into a Blob. Member names
 * are matched without regard to case.
 */
#include "common/encoding.hpp"
#include "tandri/binary/codec.hpp"
#include "common/format.hpp"
#include "tandri/binary/node_text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tandri {
namespace {

using nlohmann::json;

// The encoder's ordinary escaping: HTML characters and line separators as \u escapes.
constexpr pv::json::WriteOptions JsonOptions{true, true, false, false};

// The bool test must come before the last branch, which would otherwise pass booleans to number().
void writeAttr(pv::json::Writer& w, const AttrValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) w.null();
        else if constexpr (std::is_same_v<T, std::string>) w.string(x);
        else if constexpr (std::is_same_v<T, JID>) w.string(x.toString());
        else if constexpr (std::is_same_v<T, bool>) w.boolean(x);
        else w.number(x);
      },
      v);
}

// Only `a` is lowered, so `b` must already be lower case. The cast matters because tolower is
// undefined for negative char values.
bool lowerEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// The member whose name matches `name` regardless of letter case; the last one wins, as a
// sequential reader that overwrites would have it.
const json* member(const json& obj, std::string_view name) {
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (lowerEquals(it.key(), name)) found = &it.value();
  return found;
}

// Brings any JSON number into int64_t, dropping fractions toward zero (2.9 gives 2, -2.9 gives -2)
// and clamping what lies outside the range.
int64_t truncated(const json& n) {
  // is_number_integer() is also true for unsigned values, hence the second test; those need their
  // own upper clamp below.
  if (n.is_number_integer() && !n.is_number_unsigned()) return n.get<int64_t>();
  if (n.is_number_unsigned()) {
    uint64_t u = n.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  // Outside the int64 range a fraction has no meaningful integer: saturate.
  double d = std::trunc(n.get<double>());
  if (std::isnan(d)) return 0;
  // As a double this constant is 2^63, so >= catches each value too large for int64_t. The check
  // has to precede the cast, which is undefined out of range.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Only texts on these four servers turn into JIDs when read; an address on HiddenUserServer, for
// one, stays a plain string.
bool addressServer(std::string_view s) {
  return s == DefaultUserServer || s == NewsletterServer || s == GroupServer || s == BroadcastServer;
}

// Numbers end up as int64_t, never uint64_t. A null gives a none value that stays in the map,
// though the binary encoder skips it. Arrays and objects are refused.
pv::Result<AttrValue> attrFromJSON(const std::string& key, const json& v) {
  if (v.is_number()) return AttrValue(truncated(v));
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // A refused address text stays text, whatever its server.
    if (auto j = ParseJID(s); j && addressServer(j->Server)) return AttrValue(std::move(*j));
    return AttrValue(s);
  }
  if (v.is_boolean()) return AttrValue(v.get<bool>());
  if (v.is_null()) return AttrValue();
  return pv::fail(pv::format("json: attribute %q holds a %s, which a node attribute cannot hold", key, v.type_name()));
}

// The root has depth 0 and each child level adds one. A missing or null tag leaves Tag empty.
pv::Result<Node> fromJSON(const json& j, int depth) {
  // Nesting is bounded as in the binary decoder, so hostile JSON cannot exhaust the stack.
  if (depth > MaxDecodeDepth) return pv::fail(pv::format("json: nodes nested deeper than %d", MaxDecodeDepth));
  if (!j.is_object()) return pv::fail(pv::format("json: cannot read %s as a node", j.type_name()));
  Node n;
  if (const json* tag = member(j, "tag"); tag && !tag->is_null()) {
    if (!tag->is_string()) return pv::fail(pv::format("json: cannot read %s into the node's Tag", tag->type_name()));
    n.Tag = tag->get<std::string>();
  }
  if (const json* attrs = member(j, "attrs"); attrs && !attrs->is_null()) {
    if (!attrs->is_object()) return pv::fail(pv::format("json: cannot read %s into the node's Attrs", attrs->type_name()));
    // Created before the loop so that {} yields an empty map, while a missing or null member
    // leaves no map at all.
    n.Attrs.emplace();
    for (auto it = attrs->begin(); it != attrs->end(); ++it) {
      auto v = attrFromJSON(it.key(), it.value());
      if (!v) return pv::fail(v.error());
      n.Attrs->set(it.key(), std::move(*v));
    }
  }
  // A null Content counts as a missing one: no content.
  const json* content = member(j, "content");
  if (!content || content->is_null()) return n;
  // An empty array still sets a child list, which differs from having no content.
  if (content->is_array()) {
    NodeList list;
    list.reserve(content->size());
    for (const json& c : *content) {
      auto child = fromJSON(c, depth + 1);
      if (!child) return pv::fail(child.error());
      list.push_back(std::move(*child));
    }
    n.Content = std::move(list);
  } else if (content->is_string()) {
    // Strings are taken as base64 and never kept as text: "AQI=" becomes the bytes 1 and 2.
    // Invalid base64 fails the whole read.
    auto bytes = pv::base64Decode(content->get_ref<const std::string&>(), pv::B64::Std);
    if (!bytes) return pv::fail(bytes.error());
    n.Content = Blob(std::move(*bytes));
  } else {
    return pv::fail("node content must be an array of nodes or a base64 string");
  }
  return n;
}

}  // namespace

// Writes one complete object into the caller's writer, so it can also stand inside a larger
// document. An absent attribute map becomes null and an empty one {}, a difference the reader
// keeps.
void writeNodeJSON(pv::json::Writer& w, const Node& node) {
  w.beginObject().key("Tag").string(node.Tag).key("Attrs");
  if (!node.Attrs) {
    w.null();
  } else {
    w.beginObject();
    for (const auto& [k, v] : *node.Attrs) {
      w.key(k);
      writeAttr(w, v);
    }
    w.endObject();
  }
  w.key("Content");
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, NodeList>) {
          w.beginArray();
          // Each child is a full object of its own, written by recursion into the same writer.
          for (const Node& child : c) writeNodeJSON(w, child);
          w.endArray();
        } else if constexpr (std::is_same_v<T, Blob>) {
          w.string(pv::base64Encode(c.view(), pv::B64::Std));
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text content goes out as it is, unlike a Blob, which is base64; the output does not
          // show which of the two it was.
          w.string(c);
        } else if constexpr (std::is_same_v<T, JID>) {
          w.string(c.toString());
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(c);
        } else {
          w.number(c);
        }
      },
      node.Content);
  w.endObject();
}

std::string nodeToJSON(const Node& node) {
  pv::json::Writer w(JsonOptions);
  writeNodeJSON(w, node);
  return w.take();
}

pv::Result<Node> nodeFromJSON(std::string_view text) {
  // The false argument turns exceptions off: malformed text gives a discarded value, which is
  // tested before any use.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return pv::fail("json: invalid JSON text");
  return fromJSON(j, 0);
}

}  // namespace tandri
