/*
 * Decodes raw property text with stateless functions that return new strings and report no errors:
 * what cannot be decoded is kept or replaced. Quoted-printable and "tel:" values share one
 * hex-pair decoder that differs only in its lead character; charset conversion runs iconv in a
 * loop over a fixed buffer.
 */
#include "services/deskaid/Sources/DeskaidCore/vcard_values.hpp"

#include "common/encoding.hpp"

#include <iconv.h>

#include <cerrno>
#include <strings.h>

namespace deskaid::vcard {

namespace {

// `v` with every `lead`XX hex pair replaced by its byte.
std::string decodeHexPairs(std::string_view v, char lead) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // Both digits must be there: "=41" gives 4 * 16 + 1 = 65, 'A', while a final "=4" is copied as
    // it is.
    if (v[i] == lead && i + 2 < v.size()) {
      int h = pv::hexDigitValue(v[i + 1]), l = pv::hexDigitValue(v[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string decodeQuotedPrintable(std::string_view v) { return decodeHexPairs(v, '='); }

std::string toUtf8(std::string_view bytes, std::string_view charset) {
  if (charset.empty() || equalsNoCase(charset, "UTF-8") || equalsNoCase(charset, "UTF8")) return std::string(bytes);
  iconv_t cd = iconv_open("UTF-8", std::string(charset).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);
  std::string out;
  char buf[1024];
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, static_cast<size_t>(o - buf));
    // E2BIG only means that buf is full; iconv has advanced in and inLeft, so the next round
    // resumes there.
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ or a truncated sequence at the end: one replacement character for the byte.
    out += "\xEF\xBF\xBD";
    ++in;
    --inLeft;
    // Back to the initial shift state, so that the bad byte does not affect how the next ones are
    // read.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

std::vector<std::string> components(std::string_view v, char sep) {
  // One part from the start keeps back() valid and makes an empty value give one empty string.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // With sep ';', "a\;b;c" gives "a;b" and "c"; a lone backslash at the end has nothing to
    // escape.
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      parts.back() += (n == 'n' || n == 'N') ? '\n' : n;
    } else if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::string telNumber(std::string_view v) {
  if (!equalsNoCase(v.substr(0, 4), "tel:")) return std::string(v);
  return decodeHexPairs(v.substr(4), '%');
}

}  // namespace deskaid::vcard
