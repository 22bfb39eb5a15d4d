/*
 * Renders percent-verb text from operands packed as Arg values, and writes quoted strings. render
 * scans the format once: it gathers flags, width and precision into a Spec, takes the next
 * operand, and lets the verb choose the helper that makes the body, which pad then fits to the
 * width. Operands that do not suit their verb become markers through bad. Arg texts must have been
 * through bind before render, since owned strings are read through str.
 */
#include "common/format.hpp"

#include "common/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace pv {

namespace fmtdetail {
namespace {

// -1 means "not given", which differs from an explicit 0: "%f" prints six decimals, "%.0f" none.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, prec = -1;
};

// Appends body, filled up to the width, which counts bytes rather than characters. The "-" flag
// wins over "0", and zeros are used only for numeric bodies.
void pad(std::string& out, std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(body.size()) >= sp.width) {
    out += body;
    return;
  }
  const size_t n = sp.width - body.size();
  if (sp.minus) {
    out += body;
    out.append(n, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between sign and digits: "%05d" with -42 has n = 2 and gives "-0042".
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(n, '0');
    out += body.substr(signLen);
  } else {
    out.append(n, ' ');
    out += body;
  }
}

std::string hexOf(std::span<const uint8_t> b, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string intText(const Arg& a, int base, bool upper, const Spec& sp) {
  char buf[70];
  bool neg = a.kind == Arg::kInt && a.i < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t correct: its magnitude 2^63 does
  // not fit the signed type.
  uint64_t mag = a.kind == Arg::kInt ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // For integers the precision is a minimum digit count. It is applied before the sign is added,
  // so "%.3d" with -7 gives "-007".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) digits.insert(0, sp.prec - digits.size(), '0');
  std::string prefix = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  if (sp.sharp && base == 16) prefix += upper ? "0X" : "0x";
  return prefix + digits;
}

// Go's %v / strconv 'g' with the shortest representation: exponent form when exp < -4 || exp >= 21.
std::string floatShortest(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision to_chars writes the fewest digits that read back as the same double. The
  // scientific form comes first because its exponent decides the final layout.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 21) {
    std::string mant = sci.substr(0, e);
    std::string es = sci.substr(e + 1);
    char sign = es[0] == '-' ? '-' : '+';
    std::string digits = es.substr(es[0] == '-' || es[0] == '+' ? 1 : 0);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    // The exponent keeps its sign and at least two digits: 1e21 gives "1e+21" and 0.00001 gives
    // "1e-05".
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "e" + sign + digits;
  }
  // The exponent is now between -4 and 20, so the fixed form stays short enough for buf; 1e20
  // takes 21 digits.
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string floatWith(double d, char verb, const Spec& sp) {
  if (verb == 'v' || (verb == 'g' && sp.prec < 0)) return floatShortest(d);
  char f[16];
  // Builds a printf format such as "%+.2f", with six as the default precision. The width is left
  // out because pad applies it afterwards.
  std::snprintf(f, sizeof f, "%%%s.%d%c", sp.plus ? "+" : "", sp.prec < 0 ? 6 : sp.prec, verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, f, d);
  return buf;
}

// A null operand pointer means that the arguments ran out. Otherwise the marker shows type and
// value: "%d" with the text abc gives "%!d(string=abc)".
void bad(std::string& out, char verb, const Arg* a) {
  out += "%!";
  out += verb;
  if (!a) {
    out += "(MISSING)";
    return;
  }
  out += "(";
  switch (a->kind) {
    case Arg::kStr: out += "string="; out.append(a->str); break;
    case Arg::kInt: out += "int=" + std::to_string(a->i); break;
    case Arg::kUint: out += "uint=" + std::to_string(a->u); break;
    case Arg::kBool: out += a->u ? "bool=true" : "bool=false"; break;
    case Arg::kDouble: out += "float64=" + floatShortest(a->d); break;
    case Arg::kError: out += "error=" + a->err->message(); break;
    case Arg::kBytes: out += "[]byte"; break;
    case Arg::kNull: out += "<nil>"; break;
  }
  out += ")";
}

std::string defaultText(const Arg& a) {
  switch (a.kind) {
    case Arg::kStr: return std::string(a.str);
    case Arg::kInt: return std::to_string(a.i);
    case Arg::kUint: return std::to_string(a.u);
    case Arg::kBool: return a.u ? "true" : "false";
    case Arg::kDouble: return floatShortest(a.d);
    // An empty Error means "no error" and prints as "<nil>" instead of an empty text.
    case Arg::kError: return *a.err ? a.err->message() : "<nil>";
    // Bytes print as decimal numbers in brackets: the bytes 1 and 2 give "[1 2]".
    case Arg::kBytes: {
      std::string s = "[";
      for (size_t i = 0; i < a.bytes.size(); ++i) {
        if (i) s += ' ';
        s += std::to_string(a.bytes[i]);
      }
      return s + "]";
    }
    case Arg::kNull: return "<nil>";
  }
  return {};
}

}  // namespace

std::string render(std::string_view fmt, std::span<Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Spec sp;
    size_t j = i + 1;
    // Flags may come in any order and repeat. A leading 0 is consumed here, so "%010d" means the
    // zero flag with width 10.
    for (; j < fmt.size(); ++j) {
      char f = fmt[j];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[j++] - '0');
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      // A dot without digits counts as precision 0.
      sp.prec = 0;
      while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) sp.prec = sp.prec * 10 + (fmt[j++] - '0');
    }
    // The format ended inside a specification. Operands not used by then are still listed by the
    // EXTRA step after the loop.
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[j];
    // Resumes the outer loop just after the verb.
    i = j;
    // "%%" is handled before an operand is fetched, so it uses none up.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      bad(out, verb, nullptr);
      continue;
    }
    const Arg& a = args[argi++];
    switch (verb) {
      case 'v':
      case 's':
      case 'w': {
        if (verb == 'w') {
          if (a.kind != Arg::kError) {
            bad(out, verb, &a);
            break;
          }
          // Copies the Error for errorf, in operand order. format passes no list, so there %w only
          // renders the text.
          if (wrapped) wrapped->push_back(*a.err);
        }
        if (verb == 's' && a.kind == Arg::kBytes) {
          pad(out, std::string(a.bytes.begin(), a.bytes.end()), sp, false);
          break;
        }
        std::string t = defaultText(a);
        // Precision shortens text operands only and counts bytes: "%.3s" with abcdef gives "abc".
        if (sp.prec >= 0 && (a.kind == Arg::kStr) && static_cast<int>(t.size()) > sp.prec) t.resize(sp.prec);
        pad(out, std::move(t), sp, a.kind == Arg::kInt || a.kind == Arg::kUint || a.kind == Arg::kDouble);
        break;
      }
      case 'd':
        if (a.kind == Arg::kInt || a.kind == Arg::kUint) pad(out, intText(a, 10, false, sp), sp, true);
        else bad(out, verb, &a);
        break;
      case 'x':
      case 'X': {
        const bool up = verb == 'X';
        if (a.kind == Arg::kInt || a.kind == Arg::kUint) {
          pad(out, intText(a, 16, up, sp), sp, true);
        } else if (a.kind == Arg::kStr) {
          pad(out, hexOf({reinterpret_cast<const uint8_t*>(a.str.data()), a.str.size()}, up), sp, false);
        } else if (a.kind == Arg::kBytes) {
          pad(out, hexOf(a.bytes, up), sp, false);
        } else {
          bad(out, verb, &a);
        }
        break;
      }
      case 'q':
        if (a.kind == Arg::kStr) pad(out, quote(a.str), sp, false);
        else if (a.kind == Arg::kError) pad(out, quote(a.err->message()), sp, false);
        else if (a.kind == Arg::kBytes) pad(out, quote({reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()}), sp, false);
        else bad(out, verb, &a);
        break;
      case 't':
        if (a.kind == Arg::kBool) pad(out, a.u ? "true" : "false", sp, false);
        else bad(out, verb, &a);
        break;
      case 'f':
      case 'g':
      case 'e':
        if (a.kind == Arg::kDouble) pad(out, floatWith(a.d, verb, sp), sp, true);
        else bad(out, verb, &a);
        break;
      // An unknown verb has still used up its operand, so later verbs stay lined up with theirs.
      default:
        bad(out, verb, &a);
    }
  }
  // Surplus operands are shown, not dropped: the format "a" with 5 and "x" gives "a%!(EXTRA 5,
  // x)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += defaultText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace fmtdetail

// Walks the text by code point; each branch must advance i, by one byte for invalid input and by
// the decoded length otherwise.
std::string quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    if (!d.valid) {
      // Only one byte is consumed whatever length decode reports, so each bad byte gets its own
      // \xNN and none is lost.
      uint8_t b = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    char32_t cp = d.cp;
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          // Anything else keeps its original UTF-8 bytes.
          out.append(s.substr(i, d.len));
        }
    }
    i += d.len;
  }
  out += "\"";
  return out;
}

}  // namespace pv
