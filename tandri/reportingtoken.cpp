/*
 * Builds the "reporting" node that goes with a message. A fixed table of protobuf field numbers
 * selects parts of the encoded message; these are copied out on the wire level, without the
 * generated classes, and put in order of field number. The result is authenticated with
 * HMAC-SHA256 under a key derived from the message's secret, its id, the sender and the chat.
 * Since the MAC covers exact bytes, any change to the table, the order or the encoding changes the
 * token.
 */
#include "tandri/reportingtoken.hpp"

#include "tandri/util/hkdfutil.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tandri {

namespace {

// Field table by number: "f" field number, "m" nested message, "s" sub-entries.
constexpr std::string_view reportingFieldsJSON =
    R"([{"f":1},{"f":3,"s":[{"f":2},{"f":3},{"f":8},{"f":11},{"f":17,"s":[{"f":21},{"f":22}]},{"f":25}]},{"f":4,"s":[{"f":1},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":5,"s":[{"f":3},{"f":4},{"f":5},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":6,"s":[{"f":1},{"f":17,"s":[{"f":21},{"f":22}]},{"f":30}]},{"f":7,"s":[{"f":2},{"f":7},{"f":10},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":8,"s":[{"f":2},{"f":7},{"f":9},{"f":17,"s":[{"f":21},{"f":22}]},{"f":21}]},{"f":9,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":12,"s":[{"f":1},{"f":2},{"f":14,"m":true},{"f":15}]},{"f":18,"s":[{"f":6},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":26,"s":[{"f":4},{"f":5},{"f":8},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":28,"s":[{"f":1},{"f":2},{"f":4},{"f":5},{"f":6},{"f":7,"s":[{"f":21},{"f":22}]}]},{"f":37,"s":[{"f":1,"m":true}]},{"f":49,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":53,"s":[{"f":1,"m":true}]},{"f":55,"s":[{"f":1,"m":true}]},{"f":58,"s":[{"f":1,"m":true}]},{"f":59,"s":[{"f":1,"m":true}]},{"f":60,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":64,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":66,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":74,"s":[{"f":1,"m":true}]},{"f":87,"s":[{"f":1,"m":true}]},{"f":88,"s":[{"f":1},{"f":2,"s":[{"f":1}]},{"f":3,"s":[{"f":21},{"f":22}]}]},{"f":92,"s":[{"f":1,"m":true}]},{"f":93,"s":[{"f":1,"m":true}]},{"f":94,"s":[{"f":1,"m":true}]}])";

// Builds one table entry and, through recursion, its sub-entries. "f" is required and throws when
// missing; "m" defaults to false.
reportingField parseField(const nlohmann::json& j) {
  reportingField f;
  f.FieldNumber = j.at("f").get<int>();
  f.IsMessage = j.value("m", false);
  if (j.contains("s"))
    for (const auto& s : j.at("s")) f.Subfields.push_back(parseField(s));
  return f;
}

// A varint at data[pos...]; false when it does not end within the input or 10 bytes.
bool readVarint(pv::ByteView data, size_t& pos, uint64_t& out) {
  out = 0;
  for (int i = 0; i < 10; i++) {
    if (pos >= data.size()) return false;
    uint8_t b = data[pos++];
    // Each byte adds seven bits, lowest group first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
    out |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The inverse of readVarint, in the shortest form: 300 is written as AC 02, and 0 as a single zero
// byte.
void appendVarint(pv::Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// One selected field with its complete encoding, tag included, held back until the fields are
// sorted.
struct Kept {
  uint64_t number;
  pv::Bytes bytes;
};

}  // namespace

// The table is parsed on the first call and shared afterwards; initialization of a function's
// static is thread-safe, and the entries are const.
const std::vector<reportingField>& getReportingFields() {
  static const std::vector<reportingField> fields = [] {
    std::vector<reportingField> out;
    for (const auto& j : nlohmann::json::parse(reportingFieldsJSON)) out.push_back(parseField(j));
    return out;
  }();
  return fields;
}

// Walks the fields of one message level and keeps those listed in `fields`. A value that is cut
// short or has an unsupported wire type makes the whole level empty, while an unreadable tag ends
// the walk with what was kept so far.
pv::Bytes extractReportingTokenContent(pv::ByteView data, const std::vector<reportingField>& fields) {
  std::vector<Kept> kept;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    uint64_t tag;
    if (!readVarint(data, pos, tag)) break;
    // The low three bits of a tag are the wire type, the rest the field number: 0x32 is field 6
    // with wire type 2.
    uint64_t number = tag >> 3;
    int wire = int(tag & 7);
    const reportingField* entry = nullptr;
    for (const auto& f : fields)
      if (uint64_t(f.FieldNumber) == number) {
        entry = &f;
        break;
      }
    size_t valueStart = pos, valueLen = 0;
    uint64_t v;
    switch (wire) {
      case 0:
        if (!readVarint(data, pos, v)) return {};
        break;
      case 1:
      case 5: {
        size_t n = wire == 1 ? 8 : 4;
        if (data.size() - pos < n) return {};
        pos += n;
        break;
      }
      case 2:
        // The length is compared with the bytes left, not added to `pos`, so a huge value cannot
        // overflow the check.
        if (!readVarint(data, pos, v) || v > data.size() - pos) return {};
        valueStart = pos;
        valueLen = size_t(v);
        pos += valueLen;
        break;
      default:
        return {};
    }
    // Skipped only here, after `pos` has moved past the value, so the walk stays aligned on the
    // next tag.
    if (!entry) continue;
    if (wire == 2 && (entry->IsMessage || !entry->Subfields.empty())) {
      // Filtering shortens the content, so the length is written anew. With sub-field 1 listed and
      // 2 not, 32 05 0A 01 41 10 07 becomes 32 03 0A 01 41. When nothing inside is kept, the field
      // itself is dropped.
      pv::Bytes inner = extractReportingTokenContent(data.subspan(valueStart, valueLen), entry->Subfields);
      if (inner.empty()) continue;
      Kept k{number, {}};
      appendVarint(k.bytes, tag);
      appendVarint(k.bytes, inner.size());
      k.bytes.insert(k.bytes.end(), inner.begin(), inner.end());
      kept.push_back(std::move(k));
    } else {
      kept.push_back(Kept{number, pv::Bytes(data.begin() + start, data.begin() + pos)});
    }
  }
  // The sort must be stable: repeated fields share a number and have to keep their order from the
  // message.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.number < b.number; });
  pv::Bytes out;
  for (const auto& k : kept) out.insert(out.end(), k.bytes.begin(), k.bytes.end());
  return out;
}

pv::Bytes getReportingToken(pv::ByteView encodedMessage) {
  return extractReportingTokenContent(encodedMessage, getReportingFields());
}

// Reactions, encrypted reactions, encrypted event responses and poll updates go without a token
// even when the client's setting is on.
bool shouldIncludeReportingToken(const Client& cli, const WAWebProtobufsE2E::Message& msg) {
  return cli.SendReportingTokens && !msg.has_reactionmessage() && !msg.has_encreactionmessage() &&
         !msg.has_enceventresponsemessage() && !msg.has_pollupdatemessage();
}

// `encodedMessage` supplies the authenticated content and `msg` the secret, so both must stand for
// the same message.
Node getMessageReportingToken(pv::ByteView encodedMessage, const WAWebProtobufsE2E::Message& msg, const JID& sender,
                              const JID& chat, const std::string& id) {
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  // Sender and chat enter without their device part, so the derived key does not depend on which
  // device sent the message.
  std::string info = id + sender.ToNonAD().toString() + chat.ToNonAD().toString() + "Report Token";
  auto key = hkdfutil::sha256(pv::view(secret), {}, pv::view(info), 32);
  auto mac = hmacSha256(key.view(), getReportingToken(encodedMessage));
  // Only the first 16 of the MAC's 32 bytes are sent.
  return Node{"reporting", std::nullopt,
              NodeList{Node{"reporting_token", AttrMap{{"v", "2"}}, Blob(pv::Bytes(mac.begin(), mac.begin() + 16))}}};
}

}  // namespace tandri
