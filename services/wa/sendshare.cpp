/*
 * Checks a share and turns it into the protobuf message that is sent. shareMessage first settles
 * which kind it is, then tests the fields and only then fills the message. It keeps no state, so
 * the route can call it as a check and SendShare again to build what is sent.
 */
#include "services/wa/sendshare.hpp"

#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

#include <cmath>

namespace pv::wa {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

pv::Status shareMessage(const Share& s, WAWebProtobufsE2E::Message& out) {
  // Equal flags mean both or neither.
  if (s.contact.has_value() == s.location.has_value()) return pv::fail(errBadRequest);
  out.Clear();
  if (s.contact) {
    std::string_view name = trim(s.contact->name);
    const std::string& vcard = s.contact->vcard;
    // The upper-case copy serves only the marker search; the card is sent as given.
    std::string up = upper(vcard);
    if (name.empty() || name.size() > 4 * maxShareName || vcard.size() > maxVCard ||
        trim(up).rfind("BEGIN:VCARD", 0) != 0 || up.find("END:VCARD") == std::string::npos) {
      return pv::fail(errBadRequest);
    }
    auto* m = out.mutable_contactmessage();
    m->set_displayname(std::string(name));
    m->set_vcard(vcard);
    return {};
  }
  const ShareLocation& l = *s.location;
  // NaN needs its own test, since each comparison with it is false and would let it through.
  if (std::isnan(l.lat) || std::isnan(l.lng) || l.lat < -90 || l.lat > 90 || l.lng < -180 || l.lng > 180 ||
      l.name.size() > 4 * maxShareName) {
    return pv::fail(errBadRequest);
  }
  auto* m = out.mutable_locationmessage();
  m->set_degreeslatitude(l.lat);
  m->set_degreeslongitude(l.lng);
  if (std::string_view name = trim(l.name); !name.empty()) m->set_name(std::string(name));
  if (l.accuracy != 0) m->set_accuracyinmeters(l.accuracy);
  return {};
}

}  // namespace pv::wa
