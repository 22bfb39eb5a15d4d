/*
 * Turns records into JSON lines and reads them back. Writing fills a JSON object and hands it to
 * line(), which sorts the keys and adds the final LF. Reading runs one Reader over the text: the
 * members are fetched in turn, the Reader remembers the first problem, and status() is checked
 * once before the record is returned.
 */
#include "services/deskaid/Sources/DeskaidCore/records.hpp"

#include "common/encoding.hpp"
#include "common/json_writer.hpp"
#include "services/deskaid/Sources/DeskaidCore/sizes.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace deskaid {

namespace json = pv::json;

namespace {

// An absent value leaves the key out instead of writing null, which Reader would refuse as a wrong
// type.
void setIf(json::Value& obj, const char* key, const std::optional<std::string>& v) {
  if (v) obj.set(key, *v);
}

// An empty vector becomes an empty array, so the key is still there for the reader, which requires
// both lists.
json::Value list(const std::vector<std::string>& items) {
  auto a = json::Value::array();
  for (const auto& s : items) a.push(s);
  return a;
}

// Base64 text needs no JSON escape but for "/" in contact lines; written as is, it skips the
// writer's per-character work on what is most of a preview's or poster's line.
// (A value read back from elsewhere may hold anything: that one goes through the writer.)
json::Value base64Text(const std::string& b64) {
  // Built at compile time and indexed by unsigned char, so every byte value has an entry. It
  // checks the characters only, not the length or where the padding stands.
  static constexpr auto kBase64 = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")) t[c] = true;
    return t;
  }();
  bool clean = true;
  for (unsigned char c : b64) clean &= kBase64[c];  // no branch per character: it is almost always clean
  // A single character outside the table, such as a quotation mark, sends the whole text through
  // the writer, which can escape it.
  if (!clean) return json::Value(b64);
  std::string quoted;
  quoted.reserve(b64.size() + 2);
  quoted += '"';
  quoted += b64;
  quoted += '"';
  return json::Value::raw(std::move(quoted));
}

std::string line(const json::Value& v, bool escapeSlash) {
  json::WriteOptions o;
  // Sorting fixes the key order, so the order of the set() calls does not show: "width" is set
  // before "height" but is written after it.
  o.sortKeys = true;
  o.escapeSlash = escapeSlash;
  std::string s = json::write(v, o);
  s += '\n';
  return s;
}

// Reading back: a JSON object whose members have the writer's types.
class Reader {
 public:
  explicit Reader(std::string_view text) {
    // The last argument turns exceptions off. Malformed text then gives a discarded value, which
    // is not an object, so it meets the same error as a valid array or number.
    j_ = nlohmann::json::parse(text, nullptr, false);
    if (!j_.is_object()) err_ = "not a JSON object";
  }
  template <class T>
  std::optional<T> get(const char* key, bool required) {
    // After the first error, later calls return nothing without looking, so that error is the one
    // reported: for {"id":5} it is "wrong type for id", and the missing "phones" is not mentioned.
    // A missing optional member is no error, but one of the wrong type is.
    if (err_.empty()) {
      auto it = j_.find(key);
      if (it == j_.end()) {
        if (required) err_ = std::string("missing ") + key;
        return std::nullopt;
      }
      if (okType<T>(*it)) return it->template get<T>();
      err_ = std::string("wrong type for ") + key;
    }
    return std::nullopt;
  }
  pv::Status status() const {
    if (err_.empty()) return {};
    return pv::fail(err_);
  }

 private:
  template <class T>
  static bool okType(const nlohmann::json& v) {
    // An integer member refuses 3.0, while a double member takes 3 as well as 3.5, so seconds may
    // be written without a fraction.
    if constexpr (std::is_same_v<T, std::string>) return v.is_string();
    else if constexpr (std::is_same_v<T, bool>) return v.is_boolean();
    else if constexpr (std::is_same_v<T, int64_t>) return v.is_number_integer();
    else if constexpr (std::is_same_v<T, double>) return v.is_number();
    else {
      if (!v.is_array()) return false;
      // One element that is not a string rejects the whole list; an empty array passes.
      for (const auto& e : v) if (!e.is_string()) return false;
      return true;
    }
  }
  nlohmann::json j_;
  std::string err_;
};

}  // namespace

std::string ContactRecord::jsonLine() const {
  auto o = json::Value::object();
  o.set("id", id);
  setIf(o, "name", name);
  setIf(o, "given", given);
  setIf(o, "family", family);
  setIf(o, "nickname", nickname);
  setIf(o, "org", org);
  if (company) o.set("company", *company);
  o.set("phones", list(phones));
  o.set("emails", list(emails));
  setIf(o, "photo", photo);
  return line(o, true);
}

pv::Result<ContactRecord> ContactRecord::fromJsonLine(std::string_view text) {
  Reader r(text);
  ContactRecord c;
  // The fallback only keeps the code going until status() is checked below; a missing id makes the
  // whole read fail and never comes out as an empty string.
  c.id = r.get<std::string>("id", true).value_or("");
  c.name = r.get<std::string>("name", false);
  c.given = r.get<std::string>("given", false);
  c.family = r.get<std::string>("family", false);
  c.nickname = r.get<std::string>("nickname", false);
  c.org = r.get<std::string>("org", false);
  c.company = r.get<bool>("company", false);
  c.phones = r.get<std::vector<std::string>>("phones", true).value_or(std::vector<std::string>{});
  c.emails = r.get<std::vector<std::string>>("emails", true).value_or(std::vector<std::string>{});
  c.photo = r.get<std::string>("photo", false);
  if (auto s = r.status(); !s) return pv::fail(s.error());
  return c;
}

PdfPreviewRecord PdfPreviewRecord::preview(int64_t pages, int width, int height, pv::ByteView jpeg) {
  PdfPreviewRecord r;
  r.pages = pages;
  r.width = width;
  r.height = height;
  r.jpeg = pv::base64Encode(jpeg);
  return r;
}

// Width, height and jpeg stay unset, so three locked pages give {"locked":true,"pages":3}.
PdfPreviewRecord PdfPreviewRecord::lockedDocument(int64_t pages) {
  PdfPreviewRecord r;
  r.pages = pages;
  r.locked = true;
  return r;
}

std::string PdfPreviewRecord::jsonLine() const {
  auto o = json::Value::object();
  o.set("pages", pages);
  // Tests for presence, not for the value: a width of 0 would still be written.
  if (width) o.set("width", *width);
  if (height) o.set("height", *height);
  if (jpeg) o.set("jpeg", base64Text(*jpeg));
  if (locked) o.set("locked", *locked);
  // No slash escaping here, in keeping with base64Text, which writes "/" as it is.
  return line(o, false);
}

pv::Result<PdfPreviewRecord> PdfPreviewRecord::fromJsonLine(std::string_view text) {
  Reader r(text);
  PdfPreviewRecord p;
  p.pages = r.get<int64_t>("pages", true).value_or(0);
  p.width = r.get<int64_t>("width", false);
  p.height = r.get<int64_t>("height", false);
  p.jpeg = r.get<std::string>("jpeg", false);
  p.locked = r.get<bool>("locked", false);
  if (auto s = r.status(); !s) return pv::fail(s.error());
  return p;
}

VideoPosterRecord VideoPosterRecord::make(int width, int height, std::optional<double> durationSeconds,
                                          pv::ByteView jpeg) {
  VideoPosterRecord r;
  r.width = width;
  r.height = height;
  // When roundedSeconds gives nothing, the key is left out of the line. A duration of 12.346 is
  // stored as 12.35.
  if (durationSeconds) r.seconds = roundedSeconds(*durationSeconds);
  r.jpeg = pv::base64Encode(jpeg);
  return r;
}

std::string VideoPosterRecord::jsonLine() const {
  auto o = json::Value::object();
  o.set("width", width);
  o.set("height", height);
  if (seconds) o.set("seconds", *seconds);
  o.set("jpeg", base64Text(jpeg));
  return line(o, false);
}

pv::Result<VideoPosterRecord> VideoPosterRecord::fromJsonLine(std::string_view text) {
  Reader r(text);
  VideoPosterRecord v;
  v.width = r.get<int64_t>("width", true).value_or(0);
  v.height = r.get<int64_t>("height", true).value_or(0);
  // Optional, because make() drops a duration it cannot use.
  v.seconds = r.get<double>("seconds", false);
  v.jpeg = r.get<std::string>("jpeg", true).value_or("");
  if (auto s = r.status(); !s) return pv::fail(s.error());
  return v;
}

}  // namespace deskaid
