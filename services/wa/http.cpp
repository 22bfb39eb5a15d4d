/*
 * Gives routes their view of a request: header lookup without regard to case, decoded query
 * parameters, and a body that comes from the wire source or from the string held in the request. A
 * set source takes over the body calls, so the limit checks here cover just the in-memory body.
 * The header lookups return views into the stored values, good only while those stay unchanged.
 */
#include "services/wa/http.hpp"

#include "common/encoding.hpp"

#include "common/bytes.hpp"

namespace pv::wa {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Form decoding of one query component: "+" is a space, "%XX" a byte; a malformed escape keeps
// its characters as they are.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && pv::hexDigitValue(s[i + 1]) >= 0 &&
               pv::hexDigitValue(s[i + 2]) >= 0) {
      // For "%2F" the digits give 2 * 16 + 15 = 47, the byte "/".
      out += static_cast<char>(pv::hexDigitValue(s[i + 1]) * 16 + pv::hexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

const pv::Error errBodyTooLarge = pv::Error::named("http: request body too large");

Request::~Request() {
  for (auto& [name, value] : headers) pv::wipe(value);
}

pv::Result<std::string> Request::readBody(size_t limit) const {
  if (source) return source->read(limit);
  if (body.size() > limit) return pv::fail(errBodyTooLarge);
  return body;
}

pv::Status Request::readBodyTo(size_t limit, const BodySink& sink) const {
  if (source) return source->readTo(limit, sink);
  if (body.size() > limit) return pv::fail(errBodyTooLarge);
  constexpr size_t kPiece = 64 << 10;
  // A body of 150 KiB goes out as 64, 64 and 22 KiB; an empty one never calls the sink.
  for (size_t off = 0; off < body.size(); off += kPiece) {
    if (auto st = sink(std::string_view(body).substr(off, kPiece)); !st) return st;
  }
  return {};
}

std::optional<uint64_t> Request::bodyLength() const {
  if (source) return source->declaredLength();
  return body.size();
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::string Request::queryParam(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    // Decoding comes after the split, so an escaped "&" or "=" stays inside its name or value.
    // "a=1=2" gives "1=2" for a; a bare "a" gives "", the same as an absent one.
    std::string key = unescape(part.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string() : unescape(part.substr(eq + 1));
  }
  return {};
}

std::string_view BufferedResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

}  // namespace pv::wa
