/*
 * Produces JSON text without whitespace, appended to one string. Writer is the streaming side: its
 * methods for keys, values and opening brackets first call sep, which decides on a comma from a
 * stack with one flag per open container. Value is a tree whose write method drives such a Writer
 * recursively. Writer does not check the call order: the caller must pair each begin with its end
 * and follow each key with one value.
 */
#include "common/json_writer.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace pv::json {

// Unchanged bytes are copied in runs, not singly. start marks the beginning of the pending run;
// every replacement flushes the run, writes its own text and moves start past the input it
// replaced.
void appendString(std::string& out, std::string_view s, const WriteOptions& o) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) {
    out.append(s.substr(start, i - start));
  };
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      const char* esc = nullptr;
      char buf[7];
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '/': if (o.escapeSlash) esc = "\\/"; break;
        case '<': case '>': case '&':
          if (o.escapeHtml) {
            buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = hex[c >> 4], buf[5] = hex[c & 15], buf[6] = 0;
            esc = buf;
          }
          break;
        default:
          if (c < 0x20) {
            buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = hex[c >> 4], buf[5] = hex[c & 15], buf[6] = 0;
            esc = buf;
          }
      }
      if (esc) {
        flush(i);
        out += esc;
        start = i + 1;
      }
      ++i;
      continue;
    }
    auto d = utf8::decode(s, i);
    if (!d.valid) {
      flush(i);
      // The UTF-8 bytes of U+FFFD stand in for invalid input, so the output remains valid UTF-8.
      out += "\xEF\xBF\xBD";
      i += d.len;
      start = i;
      continue;
    }
    // JSON allows both separators unescaped, but older JavaScript treats them as line ends inside
    // string literals, hence the option.
    if (o.escapeLineSeparators && (d.cp == 0x2028 || d.cp == 0x2029)) {
      flush(i);
      out += d.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.len;
      start = i;
      continue;
    }
    i += d.len;
  }
  flush(s.size());
  out += '"';
}

void appendDouble(std::string& out, double d) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  // Zero is excluded by name, since it is below 1e-6 and would otherwise be written with an
  // exponent.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, r.ptr - buf);
  if (exp) {
    // to_chars writes "1e-07"; JSON's shortest form drops the exponent's leading zero.
    const auto e = t.find('e');
    // Copies up to and including the exponent's sign, which to_chars always writes: "1e-07" is
    // split into "1e-" and "07", and ends as "1e-7".
    out.append(t.substr(0, e + 2));
    std::string_view digits = t.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(t);
  }
}

// A value right after its key takes no comma. Otherwise the innermost container's flag tells
// whether something precedes; at top level there is no flag and no comma.
void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

// sep runs before the push, so it marks the parent as non-empty; the new flag then belongs to this
// object alone.
Writer& Writer::beginObject() { sep(); out_ += '{'; first_.push_back(true); return *this; }
Writer& Writer::endObject() { out_ += '}'; first_.pop_back(); return *this; }
Writer& Writer::beginArray() { sep(); out_ += '['; first_.push_back(true); return *this; }
Writer& Writer::endArray() { out_ += ']'; first_.pop_back(); return *this; }
Writer& Writer::key(std::string_view k) {
  sep();
  appendString(out_, k, opt_);
  out_ += ':';
  // Set last, because the key's own sep call would consume it.
  afterKey_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) { sep(); appendString(out_, s, opt_); return *this; }
Writer& Writer::number(int64_t v) {
  sep();
  // Enough for the longest 64-bit value, which takes 20 characters including a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::number(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::number(double v) { sep(); appendDouble(out_, v); return *this; }
Writer& Writer::boolean(bool b) { sep(); out_ += b ? "true" : "false"; return *this; }
Writer& Writer::null() { sep(); out_ += "null"; return *this; }
// The text is inserted unchecked, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view json) { sep(); out_.append(json); return *this; }

// A value of another kind is replaced by an empty object and its content is lost. Keys are not
// compared: setting the same key twice writes two members.
Value& Value::set(std::string key, Value v) {
  if (!std::holds_alternative<Object>(v_)) v_ = Object{};
  std::get<Object>(v_).emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::push(Value v) {
  if (!std::holds_alternative<Array>(v_)) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
  return *this;
}

// Here o only decides the member order, while escaping follows the options held by w; pass the
// same options to both, as the free write function does.
void Value::write(Writer& w, const WriteOptions& o) const {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) w.null();
        else if constexpr (std::is_same_v<T, bool>) w.boolean(x);
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double>) w.number(x);
        else if constexpr (std::is_same_v<T, std::string>) w.string(x);
        else if constexpr (std::is_same_v<T, Raw>) w.raw(x.json);
        else if constexpr (std::is_same_v<T, Array>) {
          w.beginArray();
          for (const auto& e : x) e.write(w, o);
          w.endArray();
        } else {
          w.beginObject();
          if (o.sortKeys) {
            std::vector<const std::pair<std::string, Value>*> order;
            order.reserve(x.size());
            for (const auto& m : x) order.push_back(&m);
            // Sorting pointers leaves the const tree untouched. Keys compare bytewise, so "B"
            // comes before "a", and the stable sort keeps equal keys in insertion order.
            std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
            for (auto* m : order) {
              w.key(m->first);
              m->second.write(w, o);
            }
          } else {
            for (const auto& m : x) {
              w.key(m.first);
              m.second.write(w, o);
            }
          }
          w.endObject();
        }
      },
      v_);
}

std::string write(const Value& v, const WriteOptions& o) {
  Writer w(o);
  v.write(w, o);
  return w.take();
}

}  // namespace pv::json
