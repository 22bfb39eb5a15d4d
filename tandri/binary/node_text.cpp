/*
 * Turns a Node into its XML-like text. Node::toString asks contentLines for the content as
 * separate lines and attributeString for the sorted attributes, then joins them inside one tag.
 * contentLines calls toString on child nodes, so the two recurse into each other down the tree.
 * Both test IndentXML, and those tests have to agree, or line breaks and indentation would drift
 * apart.
 */
#include "tandri/binary/node_text.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/utf8.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace tandri {
namespace {

using TagSet = std::map<std::string_view, std::set<std::string_view>>;

const TagSet& redactedAttrs() {
  static const TagSet t = {{"media_conn", {"auth", "ip_token"}}};
  return t;
}
const TagSet& redactedChildren() {
  static const TagSet t = {{"relay", {"token", "auth_token", "key", "hbh_key"}}};
  return t;
}

// For attributes, parent is the tag of the node that carries them; for children, the tag of the
// node that holds them. The same name under another parent is not listed.
bool listed(const TagSet& t, std::string_view parent, std::string_view name) {
  auto it = t.find(parent);
  return it != t.end() && it->second.count(name) > 0;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank; valid UTF-8; not empty.
bool printable(pv::ByteView b) {
  if (b.empty()) return false;
  std::string_view s = pv::text(b);
  // The blank is in category Zs, outside this mask, so it gets its own test below. Tab and newline
  // are control characters and fail both, so printable text is one line.
  constexpr uint32_t allowed = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  for (size_t i = 0; i < s.size();) {
    auto d = pv::utf8::decode(s, i);
    if (!d.valid) return false;
    if (d.cp != ' ' && !(U_GET_GC_MASK(static_cast<UChar32>(d.cp)) & allowed)) return false;
    i += d.len;
  }
  return true;
}

std::string valueText(const AttrValue& v) {
  struct {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const JID& j) const { return j.toString(); }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(uint64_t x) const { return std::to_string(x); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
  } visitor;
  return std::visit(visitor, v);
}

std::string attributeString(const Node& n) {
  if (!n.Attrs || n.Attrs->empty()) return {};
  std::vector<std::string> items;
  items.reserve(n.Attrs->size());
  for (const auto& [k, v] : *n.Attrs)
    items.push_back(k + "=\"" + (listed(redactedAttrs(), n.Tag, k) ? std::string("[redacted]") : valueText(v)) + "\"");
  // Whole items are sorted, not keys, so the "=" after a key takes part in the order.
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& it : items) out += " " + it;
  return out;
}

void appendLines(std::vector<std::string>& lines, std::string_view text) {
  size_t start = 0;
  // The text after the last newline is a line too: "a\n" gives "a" and "", and an empty text gives
  // one empty line, so a node with an empty string as content is not self-closing.
  while (true) {
    size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

void textLines(std::vector<std::string>& lines, const std::string& text) {
  if (IndentXML) {
    appendLines(lines, text);
    return;
  }
  std::string one;
  for (char c : text) one += c == '\n' ? std::string("\\n") : std::string(1, c);
  lines.push_back(std::move(one));
}

std::vector<std::string> contentLines(const Node& n) {
  std::vector<std::string> lines;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, NodeList>) {
          for (const Node& child : c) {
            if (listed(redactedChildren(), n.Tag, child.Tag)) {
              // The replacement keeps the tag and attributes, and gets the text even if the child
              // had no content.
              Node hidden{child.Tag, child.Attrs, std::string("[redacted]")};
              appendLines(lines, hidden.toString());
            } else {
              // A child's text may span several lines; splitting it again lets them be indented at
              // this level too.
              appendLines(lines, child.toString());
            }
          }
        } else if constexpr (std::is_same_v<T, Blob>) {
          if (printable(c.view())) {
            lines.emplace_back(pv::text(c.view()));
          } else if (static_cast<int64_t>(c.size()) > MaxBytesToPrintAsHex) {
            lines.push_back(pv::format("<!-- %d bytes -->", c.size()));
          } else if (IndentXML) {
            std::string hex = pv::hexEncode(c.view());
            // 80 digits are 40 bytes. Empty contents add no line here, which gives "<b/>", while
            // the branch below adds an empty one, which gives "<b></b>".
            for (size_t i = 0; i < hex.size(); i += 80) lines.push_back(hex.substr(i, 80));
          } else {
            lines.push_back(pv::hexEncode(c.view()));
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          textLines(lines, c);
        } else if constexpr (std::is_same_v<T, JID>) {
          textLines(lines, c.toString());
        } else if constexpr (std::is_same_v<T, bool>) {
          lines.push_back(c ? "true" : "false");
        } else {
          lines.push_back(std::to_string(c));
        }
      },
      n.Content);
  if (IndentXML && lines.size() >= 2)
    for (auto& l : lines) l.insert(0, "  ");
  return lines;
}

}  // namespace

std::string Node::toString() const {
  std::vector<std::string> lines = contentLines(*this);
  std::string attrs = attributeString(*this);
  if (lines.empty()) return "<" + Tag + attrs + "/>";
  // Must match the indent condition in contentLines: a single line stays between the tags without
  // a break.
  const std::string sep = IndentXML && lines.size() >= 2 ? "\n" : "";
  std::string out = "<" + Tag + attrs + ">" + sep;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out + sep + "</" + Tag + ">";
}

}  // namespace tandri
