/*
 * Reads JSON tokens straight from the text between p_ and end_, moving p_ forward as it goes. A
 * caller asks peek for the kind of the next value and calls the matching reader, or opens a
 * container and alternates nextKey or nextElement with a read of each value. The state shared by
 * the container methods is depth_, closers_ and first_, which say what is open and whether a comma
 * is due. An error goes through fail(), which also moves p_ to end_, so later calls find no input
 * and fail without a separate test.
 */
#include "tandri/store/json_pull.hpp"

#include "common/encoding.hpp"

#include <cstring>

#include "common/utf8.hpp"

namespace tandri::store {

// ws() calls this for any byte up to the space, which keeps the inline test to one comparison.
// Control bytes that JSON does not count as whitespace stop the loop here and are left for the
// next reader to refuse.
void JsonPull::wsSlow() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// Judges by the first character alone and consumes only whitespace, so "tx" is still Bool here and
// fails in boolean(). Bad does not set failed_; the caller has to act on it.
JsonPull::Kind JsonPull::peek() {
  ws();
  if (p_ == end_) return Kind::Bad;
  switch (*p_) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    default: return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) ? Kind::Number : Kind::Bad;
  }
}

bool JsonPull::atEnd() {
  ws();
  // The failed_ test is needed because fail() also leaves p_ at end_, which would otherwise look
  // like a text read to its end.
  return !failed_ && p_ == end_;
}

bool JsonPull::literal(std::string_view word) {
  // The length is compared first so that memcmp stays inside the text. What follows the word is
  // not checked: "nullx" passes here and the x is refused by the next structural call or by
  // atEnd().
  if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return fail();
  p_ += word.size();
  return true;
}

bool JsonPull::null() {
  ws();
  return literal("null");
}

bool JsonPull::boolean(bool* out) {
  ws();
  // Anything that does not start with t is tried as "false", so *out is written even when the call
  // then fails.
  if (p_ < end_ && *p_ == 't') return *out = true, literal("true");
  *out = false;
  return literal("false");
}

bool JsonPull::number(Number* out) {
  ws();
  *out = {};
  if (p_ < end_ && *p_ == '-') {
    out->negative = true;
    ++p_;
  }
  if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
  bool integer = true;
  uint64_t v = 0;
  // A leading zero ends the integer part. In "01" only the 0 is consumed, and the 1 is left where
  // a comma, a closer or the end is due.
  if (*p_ == '0') {
    ++p_;
  } else {
    for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      uint64_t d = uint64_t(*p_ - '0');
      // Tests for overflow before it happens. With v = 1844674407370955161 the digit 5 still fits
      // and gives UINT64_MAX, while 6 lowers the bound to 1844674407370955160 and clears the flag.
      // The wrapped v is then discarded below.
      if (v > (UINT64_MAX - d) / 10) integer = false;  // kept as a floating-point number
      v = v * 10 + d;
    }
  }
  if (p_ < end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  // A negative integer must fit int64 to stay an integer.
  if (out->negative && v > uint64_t(INT64_MAX) + 1) integer = false;
  out->integer = integer;
  // A magnitude of 0 means zero only when integer is set. The smallest int64 stays an integer,
  // with negative set and magnitude 2^63.
  out->magnitude = integer ? v : 0;
  return true;
}

bool JsonPull::string(std::string_view* out) {
  ws();
  *out = {};
  if (p_ == end_ || *p_ != '"') return fail();
  const char* start = ++p_;
  // Fast path: printable ASCII without escapes up to the closing quote, as base64 and the known
  // keys are. The check runs without an early exit so the compiler can vectorise it.
  const auto* q = static_cast<const char*>(std::memchr(start, '"', size_t(end_ - start)));
  // The quote found may be an escaped one, as in a\"b. The backslash before it then lies in the
  // scanned range and sends the string to slowString, which finds the real end.
  if (!q) return fail();
  // Eight bytes at a time: a byte below n shows as its top bit in (x - n*ones) & ~x (n <= 0x80).
  constexpr uint64_t kOnes = 0x0101010101010101ull, kTops = 0x8080808080808080ull;
  auto below = [](uint64_t x, uint64_t n) { return (x - n * kOnes) & ~x & kTops; };
  uint64_t special = 0;
  const char* c = start;
  for (; q - c >= 8; c += 8) {
    uint64_t w;
    std::memcpy(&w, c, 8);
    // The XOR turns a backslash into 0, the only value below 1. For control characters, 0x1F -
    // 0x20 borrows and shows the top bit, while 0x20 gives 0. A borrow may mark a neighbouring
    // byte too, but only after a real hit, and only zero or not zero matters.
    special |= below(w ^ ('\\' * kOnes), 1) | below(w, 0x20) | (w & kTops);
  }
  for (; c < q; ++c) {
    auto u = static_cast<unsigned char>(*c);
    special |= unsigned(u == '\\') | unsigned(u < 0x20) | unsigned(u >= 0x80);
  }
  if (special) return slowString(start, out);
  *out = std::string_view(start, size_t(q - start));
  p_ = q + 1;
  return true;
}

// Starts again at the first character and copies the decoded text to scratch_. Strings with
// non-ASCII characters come here too, even without an escape, so their view also lasts only until
// scratch_ is next cleared.
bool JsonPull::slowString(const char* start, std::string_view* out) {
  p_ = start;
  scratch_.clear();
  while (p_ < end_) {
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      *out = scratch_;
      return true;
    }
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      auto d = pv::utf8::decode(std::string_view(p_, size_t(end_ - p_)), 0);
      if (!d.valid) return fail();
      scratch_.append(p_, d.len);
      p_ += d.len;
      continue;
    }
    if (c != '\\') {
      scratch_ += char(c);
      ++p_;
      continue;
    }
    if (++p_ == end_) return fail();
    char e = *p_++;
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        auto hex4 = [this](uint32_t* cp) {
          if (end_ - p_ < 4) return false;
          uint32_t v = 0;
          for (int i = 0; i < 4; i++) {
            int d = pv::hexDigitValue(p_[i]);
            if (d < 0) return false;
            v = v << 4 | uint32_t(d);
          }
          p_ += 4;
          *cp = v;
          return true;
        };
        uint32_t cp = 0;
        if (!hex4(&cp)) return fail();
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();  // a low surrogate cannot lead
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail();
          p_ += 2;
          if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return fail();
          // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        pv::utf8::append(scratch_, char32_t(cp));
        break;
      }
      default: return fail();
    }
  }
  // Reached when the text ends inside the string, for example when the only later quotes were
  // escaped.
  return fail();
}

bool JsonPull::enter() {
  // Also guards closers_, which has one slot for each permitted level. The callers have already
  // checked that p_ is at an opening bracket.
  if (depth_ == kMaxDepth) return fail();
  closers_[depth_++] = *p_ == '{' ? '}' : ']';
  ++p_;
  // One flag serves every level: the call that led to a nested value has already cleared it for
  // the parent, so closing the child can simply set it to false.
  first_ = true;
  return true;
}

bool JsonPull::beginObject() {
  ws();
  if (p_ == end_ || *p_ != '{') return fail();
  return enter();
}

bool JsonPull::beginArray() {
  ws();
  if (p_ == end_ || *p_ != '[') return fail();
  return enter();
}

bool JsonPull::nextKey(std::string_view* key) {
  ws();
  if (failed_ || p_ == end_) return fail();
  if (*p_ == '}') {
    ++p_;
    --depth_;
    first_ = false;  // the enclosing container now holds this object
    return false;
  }
  if (!first_) {
    if (*p_ != ',') return fail();
    ++p_;
  }
  // After a comma a key must follow, so the brace in {"a":1,} is refused by string().
  first_ = false;
  if (!string(key)) return false;
  ws();
  if (p_ == end_ || *p_ != ':') return fail();
  ++p_;
  return true;
}

namespace {

// Equality of short byte strings (keys) without a call.
bool sameBytes(const char* a, const char* b, size_t n) {
  uint64_t x, y;
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n; --n)
    if (*a++ != *b++) return false;
  return true;
}

}  // namespace

bool JsonPull::nextKey(std::string_view* key, std::string_view expect) {
  const char* p = p_;
  if (!first_ && p < end_ && *p == ',') ++p;
  const size_t n = expect.size();
  // Either no member has been read yet or a comma was just stepped over. The 3 counts two quotes
  // and the colon: for the key id, five characters must remain. p_ is untouched until everything
  // matches, so the general reader below can start again from the comma.
  if (n != 0 && (first_ || p != p_) && static_cast<size_t>(end_ - p) >= n + 3 && p[0] == '"' && p[n + 1] == '"' && p[n + 2] == ':' &&
      sameBytes(p + 1, expect.data(), n)) {
    first_ = false;
    p_ = p + n + 3;
    *key = expect;
    return true;
  }
  return nextKey(key);
}

bool JsonPull::nextElement() {
  ws();
  if (failed_ || p_ == end_) return fail();
  if (*p_ == ']') {
    ++p_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (*p_ != ',') return fail();
    ++p_;
  }
  first_ = false;
  return true;
}

bool JsonPull::skip() {
  // Iterative: the depth bound limits the nesting, and the stack stays flat.
  const int base = depth_;
  for (;;) {
    switch (peek()) {
      case Kind::Null: null(); break;
      case Kind::Bool: {
        bool b;
        boolean(&b);
        break;
      }
      case Kind::Number: {
        Number n;
        number(&n);
        break;
      }
      case Kind::String: {
        std::string_view s;
        string(&s);
        break;
      }
      case Kind::Object: beginObject(); break;
      case Kind::Array: beginArray(); break;
      case Kind::Bad: return fail();
    }
    // Close what is finished until the next value to read, or the end of the skipped one.
    for (;;) {
      // The results of the readers above are ignored because failed_ records them. A scalar at the
      // base depth returns at once; for {"a":[1]} the ] returns to the object's level and the } to
      // base, which ends the loop.
      if (failed_) return false;
      if (depth_ == base) return true;
      std::string_view key;
      if (closers_[depth_ - 1] == '}' ? nextKey(&key) : nextElement()) break;
    }
  }
}

}  // namespace tandri::store
