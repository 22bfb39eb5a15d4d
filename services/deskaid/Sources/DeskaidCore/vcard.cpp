#include "services/deskaid/Sources/DeskaidCore/vcard.hpp"

#include "common/encoding.hpp"

#include <algorithm>
#include <cctype>
#include <istream>
#include <vector>

namespace deskaid {

namespace {

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

struct Property {
  std::string name;                                        // upper case, group removed
  std::vector<std::pair<std::string, std::string>> params;  // names upper case; bare "BASE64" is TYPE-less
  std::string value;                                       // raw, still escaped

  bool hasParam(std::string_view name, std::string_view value) const {
    for (const auto& [n, v] : params) {
      if (n == name && upper(v) == value) return true;
      if (n.empty() && upper(v) == value) return true;  // vCard 2.1 bare parameter ("BASE64")
    }
    return false;
  }
};

// Splits one unfolded content line; false when it has no ":".
bool parseLine(std::string_view line, Property& p) {
  size_t i = 0;
  size_t nameEnd = line.find_first_of(";:");
  if (nameEnd == std::string_view::npos) return false;
  std::string_view name = line.substr(0, nameEnd);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  p.name = upper(name);
  p.params.clear();
  i = nameEnd;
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeQuotedPrintable(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '=' && i + 2 < v.size()) {
      int h = hexDigit(v[i + 1]), l = hexDigit(v[i + 2]);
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

// A text value with its escapes resolved, split at unescaped `sep` (";" for N and ORG, "," for
// NICKNAME, NUL for "do not split").
std::vector<std::string> components(std::string_view v, char sep) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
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

std::string text(const Property& p) {
  std::string v = p.hasParam("ENCODING", "QUOTED-PRINTABLE") ? decodeQuotedPrintable(p.value) : p.value;
  return components(v, '\0')[0];
}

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
    if (n == "UID") uid_ = text(p);
    else if (n == "FN") c_.fullName = text(p);
    else if (n == "N") {
      std::string v = p.hasParam("ENCODING", "QUOTED-PRINTABLE") ? decodeQuotedPrintable(p.value) : p.value;
      auto parts = components(v, ';');
      parts.resize(5);
      c_.family = parts[0];
      c_.given = parts[1];
      nameParts_ = parts;
    } else if (n == "NICKNAME") c_.nickname = components(p.value, ',')[0];
    else if (n == "ORG") c_.org = components(p.value, ';')[0];
    else if (n == "TEL") c_.phones.push_back(text(p));
    else if (n == "EMAIL") c_.emails.push_back(text(p));
    else if (n == "KIND") c_.isOrganization = upper(text(p)) == "ORG";
    else if (n == "X-ABSHOWAS") c_.isOrganization = upper(text(p)) == "COMPANY";
    else if (n == "PHOTO" && photos && !c_.thumbnail) c_.thumbnail = photo(p);
  }

  RawContact finish(const std::string& fallbackId) {
    c_.id = uid_.empty() ? fallbackId : uid_;
    if (!c_.fullName) c_.fullName = composedName();
    return std::move(c_);
  }

 private:
  // Without FN: prefix, given, additional, family and suffix names, or the organization of a
  // company card.
  std::optional<std::string> composedName() const {
    std::string s;
    if (!nameParts_.empty()) {
      for (size_t i : {3u, 1u, 2u, 0u, 4u}) {
        if (nameParts_[i].empty()) continue;
        if (!s.empty()) s += ' ';
        s += nameParts_[i];
      }
    }
    if (s.empty() && c_.isOrganization && c_.org) s = *c_.org;
    if (s.empty()) return std::nullopt;
    return s;
  }

  RawContact c_;
  std::string uid_;
  std::vector<std::string> nameParts_;
};

// Joins physical lines into content lines: folding (a line starting with a space or tab continues
// the previous one) and quoted-printable soft breaks ("=" at the end of an encoded value).
class Unfolder {
 public:
  // Returns true and sets `out` when `raw` ends the content line before it.
  bool push(std::string_view raw, std::string& out) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (have_ && !raw.empty() && (raw[0] == ' ' || raw[0] == '\t')) {
      line_ += raw.substr(1);
      return false;
    }
    if (have_ && !line_.empty() && line_.back() == '=' && upper(line_).find("QUOTED-PRINTABLE") != std::string::npos) {
      line_.pop_back();
      line_ += raw;
      return false;
    }
    bool done = have_;
    if (done) out = std::move(line_);
    line_ = std::string(raw);
    have_ = true;
    return done;
  }
  bool finish(std::string& out) {
    if (!have_) return false;
    out = std::move(line_);
    have_ = false;
    return true;
  }

 private:
  std::string line_;
  bool have_ = false;
};

}  // namespace

bool readVCards(std::istream& in, const std::string& fallbackId, bool photos,
                const std::function<void(const RawContact&)>& each) {
  std::optional<CardBuilder> card;
  size_t index = 0;
  Property p;
  auto finish = [&] {
    each(card->finish(fallbackId + "#" + std::to_string(index++)));
    card.reset();
  };
  auto take = [&](const std::string& line) {
    if (!parseLine(line, p)) return;
    if (p.name == "BEGIN" && upper(p.value) == "VCARD") {
      if (card) finish();
      card.emplace();
    } else if (p.name == "END" && upper(p.value) == "VCARD") {
      if (card) finish();
    } else if (card) {
      card->add(p, photos);
    }
  };
  Unfolder unfolder;
  std::string raw, line;
  while (std::getline(in, raw)) {
    if (unfolder.push(raw, line)) take(line);
  }
  if (unfolder.finish(line)) take(line);
  if (card) finish();
  return !in.bad();
}

}  // namespace deskaid
