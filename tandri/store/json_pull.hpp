// A pull reader over one JSON text, for converters that read a known shape straight into their
// target without building a tree.
//
// The grammar is strict RFC 8259 JSON, the same set of texts nlohmann's parser accepts: no comments,
// no trailing commas, strings without raw control characters, valid UTF-8 and paired surrogates.
// Nesting is bounded (kMaxDepth open containers); a deeper text is a syntax error, so neither this
// reader nor its caller recurses without limit. The first syntax error sticks: every later call
// returns false or an empty value, and failed() stays true.
//
// Strings come back as views into the text when they hold no escape, or into a scratch buffer
// owned by the reader (valid until the next string is read) when they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tandri::store {

class JsonPull {
 public:
  static constexpr int kMaxDepth = 64;

  enum class Kind { Null, Bool, Number, String, Object, Array, Bad };

  // An integer token, or a number that is not one (fraction, exponent, out of 64-bit range).
  struct Number {
    bool integer = false;
    bool negative = false;
    uint64_t magnitude = 0;
  };

  explicit JsonPull(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool failed() const { return failed_; }
  // The kind of the next value, after whitespace.
  Kind peek();
  // True when the whole text was one value followed only by whitespace.
  bool atEnd();

  bool null();  // consumes "null"
  bool boolean(bool* out);
  bool number(Number* out);
  bool string(std::string_view* out);

  // Containers: begin, then nextKey / nextElement until they return false (at the closing
  // bracket, or on an error: check failed()).
  bool beginObject();
  bool nextKey(std::string_view* key);
  // As above, first trying `expect` (a plain ASCII key) spelled exactly, without whitespace: the
  // usual case for a text this project's writer produced, read in its key order.
  bool nextKey(std::string_view* key, std::string_view expect);
  bool beginArray();
  bool nextElement();

  // Reads past one value of any kind.
  bool skip();

  // The text from the next value on (after whitespace), for a caller that reads a form it knows
  // straight from the text and then steps over what it read with `advance`.
  std::string_view rest() {
    ws();
    return {p_, static_cast<size_t>(end_ - p_)};
  }
  void advance(size_t n) { p_ += n; }

 private:
  bool fail() {
    failed_ = true;
    p_ = end_;
    return false;
  }
  void ws() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') wsSlow();
  }
  void wsSlow();
  bool literal(std::string_view word);
  bool enter();
  bool slowString(const char* start, std::string_view* out);

  const char* p_;
  const char* end_;
  std::string scratch_;
  char closers_[kMaxDepth];  // per open container: its closing bracket
  int depth_ = 0;
  bool failed_ = false;
  bool first_ = false;  // the container just opened has had no member yet
};

}  // namespace tandri::store
