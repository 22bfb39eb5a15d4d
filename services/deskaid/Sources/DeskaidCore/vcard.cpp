#include "services/deskaid/Sources/DeskaidCore/vcard.hpp"

#include "common/encoding.hpp"
#include "services/deskaid/Sources/DeskaidCore/vcard_values.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <istream>
#include <memory>
#include <vector>

namespace deskaid {

namespace {

using vcard::components;

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

struct Property {
  std::string name;                                        // upper case, group removed
  std::vector<std::pair<std::string, std::string>> params;  // names upper case; bare "BASE64" is name-less
  std::string value;                                       // raw, still escaped

  bool hasParam(std::string_view name, std::string_view value) const {
    for (const auto& [n, v] : params) {
      if ((n == name || n.empty()) && upper(v) == value) return true;  // vCard 2.1: a bare "BASE64"
    }
    return false;
  }
  std::string_view param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return v;
    }
    return {};
  }
};

// Splits one unfolded content line; false when it has no ":".
bool parseLine(std::string_view line, Property& p) {
  size_t nameEnd = line.find_first_of(";:");
  if (nameEnd == std::string_view::npos) return false;
  std::string_view name = line.substr(0, nameEnd);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  p.name = upper(name);
  p.params.clear();
  size_t i = nameEnd;
  while (i < line.size() && line[i] == ';') {
    ++i;
    std::string pname, pvalue;
    bool haveEq = false, quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (quoted) {
        if (c == '"') quoted = false;
        else pvalue += c;
      } else if (c == '"') {
        quoted = true;
      } else if (c == ';' || c == ':') {
        break;
      } else if (c == '=' && !haveEq) {
        haveEq = true;
      } else {
        (haveEq ? pvalue : pname) += c;
      }
    }
    if (!haveEq) std::swap(pname, pvalue);  // "BASE64" alone: a value without a name
    p.params.emplace_back(upper(pname), std::move(pvalue));
  }
  if (i >= line.size() || line[i] != ':') return false;
  p.value = std::string(line.substr(i + 1));
  return true;
}

// The value as UTF-8, escapes not yet resolved.
std::string decoded(const Property& p) {
  std::string v = p.hasParam("ENCODING", "QUOTED-PRINTABLE") ? vcard::decodeQuotedPrintable(p.value) : p.value;
  return vcard::toUtf8(v, p.param("CHARSET"));
}

std::string text(const Property& p) { return components(decoded(p), '\0')[0]; }

std::optional<pv::Bytes> photo(const Property& p) {
  std::string_view v = p.value;
  std::string data;
  if (p.hasParam("ENCODING", "B") || p.hasParam("ENCODING", "BASE64")) {
    data = v;
  } else if (v.substr(0, 5) == "data:") {
    size_t comma = v.find(',');
    if (comma == std::string_view::npos || v.substr(0, comma).find(";base64") == std::string_view::npos) {
      return std::nullopt;
    }
    data = v.substr(comma + 1);
  } else {
    return std::nullopt;  // a URL: nothing stored in the card
  }
  data.erase(std::remove_if(data.begin(), data.end(), [](unsigned char c) { return std::isspace(c); }), data.end());
  auto bytes = pv::base64Decode(data, pv::B64::Std);
  if (!bytes) bytes = pv::base64Decode(data, pv::B64::StdRaw);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

class CardBuilder {
 public:
  void add(const Property& p, bool photos) {
    const std::string& n = p.name;
    bool kept = n == "UID" || n == "FN" || n == "N" || n == "NICKNAME" || n == "ORG" || n == "TEL" || n == "EMAIL" ||
                n == "KIND" || n == "X-ABSHOWAS" || (n == "PHOTO" && photos && !c_.thumbnail);
    if (!kept || bytes_ + p.value.size() > kMaxVCardBytes) return;
    bytes_ += p.value.size();
    if (n == "UID") uid_ = text(p);
    else if (n == "FN") c_.fullName = text(p);
    else if (n == "N") {
      nameParts_ = components(decoded(p), ';');
      nameParts_.resize(5);
      c_.family = nameParts_[0];
      c_.given = nameParts_[1];
    } else if (n == "NICKNAME") c_.nickname = components(decoded(p), ',')[0];
    else if (n == "ORG") c_.org = components(decoded(p), ';')[0];
    else if (n == "TEL") c_.phones.push_back(vcard::telNumber(text(p)));
    else if (n == "EMAIL") c_.emails.push_back(text(p));
    else if (n == "KIND") c_.isOrganization = upper(text(p)) == "ORG";
    else if (n == "X-ABSHOWAS") c_.isOrganization = upper(text(p)) == "COMPANY";
    else c_.thumbnail = photo(p);
  }

  RawContact finish(const std::string& fallbackId, bool& hasUid) {
    hasUid = !uid_.empty();
    c_.id = hasUid ? uid_ : fallbackId;
    // An FN of only white space names no one: exporters write "FN:" next to a full N.
    if (!c_.fullName || trimmed(*c_.fullName).empty()) c_.fullName = composedName();
    return std::move(c_);
  }

 private:
  // From N: prefix, given, additional, family and suffix names; else the organization of a
  // company card.
  std::optional<std::string> composedName() const {
    std::string s;
    if (!nameParts_.empty()) {
      for (size_t i : {3u, 1u, 2u, 0u, 4u}) {
        std::string part = trimmed(nameParts_[i]);
        if (part.empty()) continue;
        if (!s.empty()) s += ' ';
        s += part;
      }
    }
    if (s.empty() && c_.isOrganization && c_.org) s = *c_.org;
    if (s.empty()) return std::nullopt;
    return s;
  }

  RawContact c_;
  std::string uid_;
  std::vector<std::string> nameParts_;
  size_t bytes_ = 0;  // raw value bytes kept so far
};

// The physical lines of the text, without LF or CRLF, each with its byte offset. A line longer
// than kMaxVCardLine keeps only its start and is marked overlong.
class PhysicalLines {
 public:
  PhysicalLines(std::istream& in, uint64_t offset) : in_(*in.rdbuf()), offset_(offset), buf_(new char[kBuffer]) {}

  bool next(std::string& line, uint64_t& start, bool& overlong) {
    line.clear();
    overlong = false;
    start = offset_;
    bool any = false;
    for (;;) {
      if (pos_ == len_ && !fill()) return any;
      any = true;
      const char* b = buf_.get() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(b, '\n', len_ - pos_));
      size_t n = nl ? static_cast<size_t>(nl - b) : len_ - pos_;
      size_t room = kMaxVCardLine - std::min(line.size(), kMaxVCardLine);
      line.append(b, std::min(n, room));
      overlong = overlong || n > room;
      pos_ += n;
      offset_ += n;
      if (nl) {
        ++pos_;
        ++offset_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
    }
  }

 private:
  bool fill() {
    pos_ = 0;
    len_ = static_cast<size_t>(std::max<std::streamsize>(0, in_.sgetn(buf_.get(), kBuffer)));
    return len_ > 0;
  }
  static constexpr size_t kBuffer = 65536;
  std::streambuf& in_;
  uint64_t offset_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, len_ = 0;
};

// One content line: physical lines joined by folding and quoted-printable soft breaks.
struct ContentLine {
  std::string text;
  uint64_t offset = 0;
  bool overlong = false;
};

class Unfolder {
 public:
  // Takes the next physical line; true (and `out` set) when it begins a new content line, so
  // the one before it is complete.
  bool push(std::string_view raw, bool overlong, uint64_t offset, ContentLine& out) {
    bool fold = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    if (have_ && (fold || softBreak_)) {
      if (fold) raw.remove_prefix(1);
      append(raw, overlong);
      return false;
    }
    bool done = have_;
    if (done) out = std::move(cur_);
    cur_ = ContentLine{{}, offset, false};
    qp_.reset();
    scanned_ = 0;
    quoted_ = false;
    have_ = true;
    append(raw, overlong);
    return done;
  }
  bool finish(ContentLine& out) {
    if (!have_) return false;
    out = std::move(cur_);
    have_ = false;
    return true;
  }

 private:
  void append(std::string_view raw, bool overlong) {
    if (overlong || cur_.text.size() + raw.size() > kMaxVCardLine) cur_.overlong = true;
    else cur_.text += raw;
    if (!qp_) scanParameters();
    // "=" (perhaps followed by transport padding) ends a quoted-printable line that continues.
    size_t end = raw.find_last_not_of(" \t");
    softBreak_ = qp_.value_or(false) && end != std::string_view::npos && raw[end] == '=';
    if (softBreak_ && !cur_.overlong) cur_.text.resize(cur_.text.size() - (raw.size() - end));
  }

  // Decides whether the parameters (the text before the first unquoted ":") name
  // quoted-printable, once that ":" has arrived; scans each byte once.
  void scanParameters() {
    for (; scanned_ < cur_.text.size(); ++scanned_) {
      char c = cur_.text[scanned_];
      if (c == '"') quoted_ = !quoted_;
      if (c == ':' && !quoted_) {
        qp_ = upper(std::string_view(cur_.text).substr(0, scanned_)).find("QUOTED-PRINTABLE") != std::string::npos;
        return;
      }
    }
  }

  ContentLine cur_;
  std::optional<bool> qp_;
  size_t scanned_ = 0;
  bool quoted_ = false;
  bool softBreak_ = false;
  bool have_ = false;
};

}  // namespace

bool readVCards(std::istream& in, const std::string& fallbackId, bool photos,
                const std::function<bool(RawContact& card, const VCardPlace& place)>& each, uint64_t offset) {
  std::optional<CardBuilder> card;
  VCardPlace place;
  size_t index = 0;
  bool more = true;
  Property p;
  auto finish = [&] {
    RawContact c = card->finish(fallbackId + "#" + std::to_string(index++), place.hasUid);
    card.reset();
    more = each(c, place);
  };
  auto take = [&](const ContentLine& line) {
    if (line.overlong || !parseLine(line.text, p)) return;
    if (p.name == "BEGIN" && upper(p.value) == "VCARD") {
      if (card) finish();
      card.emplace();
      place.offset = line.offset;
    } else if (p.name == "END" && upper(p.value) == "VCARD") {
      if (card) finish();
    } else if (card) {
      card->add(p, photos);
    }
  };
  PhysicalLines lines(in, offset);
  Unfolder unfolder;
  std::string raw;
  uint64_t start = 0;
  bool overlong = false;
  ContentLine line;
  while (more && lines.next(raw, start, overlong)) {
    // A byte-order mark before the first line, as Windows tools write UTF-8.
    if (start == 0 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    if (unfolder.push(raw, overlong, start, line)) take(line);
  }
  if (more && unfolder.finish(line)) take(line);
  if (more && card) finish();
  return !in.bad();
}

}  // namespace deskaid
