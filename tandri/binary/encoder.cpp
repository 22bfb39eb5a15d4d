// Encoding side of the binary node format (see codec.hpp for the layout).
#include "tandri/binary/codec.hpp"

#include "common/format.hpp"
#include "tandri/binary/token/token.hpp"

namespace tandri {

// Wrapped by the encoding errors below through %w, ErrInvalidJIDType and ErrInvalidNode let a
// caller tell the cause apart from the detail in the message.
const pv::Error ErrInvalidType = pv::Error::named("unsupported payload type");
const pv::Error ErrInvalidJIDType = pv::Error::named("invalid JID type");
const pv::Error ErrInvalidNode = pv::Error::named("invalid node");
const pv::Error ErrInvalidToken = pv::Error::named("invalid token with tag");
const pv::Error ErrNonStringKey = pv::Error::named("non-string key");
const pv::Error ErrEOF = pv::Error::named("EOF");

namespace {

constexpr size_t MaxByteLength = 2147483647;  // 2^31 - 1: the four-byte length stays positive

// Appends to a buffer owned by the caller, which must outlive the encoder. A step that fails may
// already have written bytes; encodeNode cuts those off again.
class Encoder {
 public:
  explicit Encoder(pv::Bytes& out) : out_(out) {}

  pv::Status node(const Node& n) {
    if (n.Tag == "0") {
      // The tag "0" is written as an empty list; attributes and content are dropped.
      out_.push_back(token::List8);
      out_.push_back(0);
      return {};
    }
    // The list size goes out before the entries, so the attributes are counted first, with the
    // same written() test as the loop below; a differing test would make the size lie. Two written
    // attributes plus content give 2 * 2 + 1 + 1 = 6 entries: tag, two pairs, content.
    size_t count = 0;
    if (n.Attrs)
      for (const auto& [k, v] : *n.Attrs)
        if (written(v)) ++count;
    // An empty child list still counts as content and takes a slot, written as ListEmpty.
    const bool hasContent = !std::holds_alternative<std::monostate>(n.Content);
    if (auto st = listStart(2 * count + 1 + (hasContent ? 1 : 0)); !st) return st;
    if (auto st = text(n.Tag); !st) return st;
    if (n.Attrs) {
      for (const auto& [k, v] : *n.Attrs) {
        if (!written(v)) continue;
        if (auto st = text(k); !st) return st;
        if (auto st = std::visit([this](const auto& x) { return value(x); }, v); !st) return st;
      }
    }
    if (hasContent) return std::visit([this](const auto& x) { return value(x); }, n.Content);
    return {};
  }

 private:
  // Attributes that are none or an empty text are left out, key included, so they do not come back
  // after decoding.
  static bool written(const AttrValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return false;
    const auto* s = std::get_if<std::string>(&v);
    return !s || !s->empty();
  }

  // node() filters out none values in both places before visiting; std::visit still needs an
  // overload for this alternative.
  pv::Status value(std::monostate) {
    out_.push_back(token::ListEmpty);
    return {};
  }
  pv::Status value(const std::string& s) { return text(s); }
  // Numbers and booleans have no form of their own here: they become text and take the same path
  // as any string.
  pv::Status value(int64_t v) { return text(std::to_string(v)); }
  pv::Status value(uint64_t v) { return text(std::to_string(v)); }
  pv::Status value(bool v) { return text(v ? "true" : "false"); }
  pv::Status value(const JID& j) { return jid(j); }
  pv::Status value(const Blob& b) { return bytes(b.view()); }
  pv::Status value(const NodeList& list) {
    if (auto st = listStart(list.size()); !st) return st;
    for (const Node& c : list)
      if (auto st = node(c); !st) return st;
    return {};
  }

  // Picks the smallest size form, high byte first in the 16-bit one: 300 entries become List16, 1,
  // 44.
  pv::Status listStart(size_t n) {
    if (n == 0) {
      out_.push_back(token::ListEmpty);
    } else if (n < 256) {
      out_.push_back(token::List8);
      out_.push_back(static_cast<uint8_t>(n));
    } else if (n < 65536) {
      out_.push_back(token::List16);
      out_.push_back(static_cast<uint8_t>(n >> 8));
      out_.push_back(static_cast<uint8_t>(n));
    } else {
      return pv::fail(pv::errorf("%w: list of %d entries does not fit a 16-bit size", ErrInvalidNode, n));
    }
    return {};
  }

  // 0xFF means "no code"; real codes stay below 16 so that two fit in one byte.
  static uint8_t nibble(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c == '-') return 10;
    if (c == '.') return 11;
    return 0xFF;
  }
  static uint8_t hexCode(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 0xFF;
  }

  // Packs `s` when every character has a code in `codeOf`; false when it does not qualify.
  template <class CodeOf>
  bool packed(std::string_view s, uint8_t tag, CodeOf codeOf) {
    // Both checks come before the first write, so a false result leaves the buffer untouched and
    // text() can try the next form.
    if (s.size() > token::PackedMax) return false;
    for (char c : s)
      if (codeOf(c) == 0xFF) return false;
    out_.push_back(tag);
    const size_t n = s.size();
    // The low bits count the packed bytes and the top bit marks an odd length. "123" gives 0x82,
    // 0x12, 0x3F. The mark is needed because the filler 15 is also the code of 'F' in the hex
    // form.
    out_.push_back(static_cast<uint8_t>((n + 1) / 2 | (n % 2 ? 0x80 : 0)));
    for (size_t i = 0; i + 1 < n; i += 2) out_.push_back(static_cast<uint8_t>(codeOf(s[i]) << 4 | codeOf(s[i + 1])));
    if (n % 2) out_.push_back(static_cast<uint8_t>(codeOf(s[n - 1]) << 4 | 15));
    return true;
  }

  // Tries the dictionary token, then the nibble form, then hex, and falls back to raw bytes.
  // Digit-only texts fit both packed forms and take the nibble one; lower-case letters fit
  // neither.
  pv::Status text(std::string_view s) {
    token::Code c = token::codeOf(s);
    if (c.length) {
      out_.insert(out_.end(), c.bytes, c.bytes + c.length);
      return {};
    }
    if (packed(s, token::Nibble8, nibble) || packed(s, token::Hex8, hexCode)) return {};
    return bytes(pv::view(s));
  }

  // The length prefix grows with the size, high byte first: 300 bytes start with Binary20, 0, 1,
  // 44.
  pv::Status bytes(pv::ByteView b) {
    const size_t n = b.size();
    if (n < 256) {
      out_.push_back(token::Binary8);
      out_.push_back(static_cast<uint8_t>(n));
    } else if (n < (1u << 20)) {
      out_.push_back(token::Binary20);
      out_.push_back(static_cast<uint8_t>(n >> 16));
      out_.push_back(static_cast<uint8_t>(n >> 8));
      out_.push_back(static_cast<uint8_t>(n));
    } else if (n < MaxByteLength) {
      out_.push_back(token::Binary32);
      for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(n >> shift));
    } else {
      return pv::fail(pv::format("length is too large: %d", n));
    }
    out_.insert(out_.end(), b.begin(), b.end());
    return {};
  }

  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }

  // The server and device choose the form. A phone-number or hidden-user address takes the agent
  // form only when its device is not 0; otherwise it falls through to the plain pair.
  pv::Status jid(const JID& j) {
    const bool pnOrLid = j.Server == DefaultUserServer || j.Server == HiddenUserServer;
    if ((pnOrLid && j.Device != 0) || j.Server == HostedServer || j.Server == HostedLIDServer) {
      // The agent form has one byte for the device, so a larger one is refused: 258 would
      // otherwise be cut to 2.
      if (j.Device > 255)
        return pv::fail(pv::errorf("%w: device %d of %s does not fit the agent form", ErrInvalidJIDType, j.Device, j.toString()));
      out_.push_back(token::ADJID);
      out_.push_back(j.ActualAgent());
      out_.push_back(static_cast<uint8_t>(j.Device));
      return text(j.User);
    }
    if (j.Server == MessengerServer) {
      out_.push_back(token::FBJID);
      if (auto st = text(j.User); !st) return st;
      u16(j.Device);
      return text(j.Server);
    }
    if (j.Server == InteropServer) {
      out_.push_back(token::InteropJID);
      if (auto st = text(j.User); !st) return st;
      u16(j.Device);
      u16(j.Integrator);
      return text(j.Server);
    }
    // The pair holds just user and server, with no room for agent, device or integrator. An empty
    // user becomes ListEmpty, which keeps its slot filled.
    out_.push_back(token::JIDPair);
    if (j.User.empty()) {
      out_.push_back(token::ListEmpty);
    } else if (auto st = text(j.User); !st) {
      return st;
    }
    return text(j.Server);
  }

  pv::Bytes& out_;
};

}  // namespace

// On failure the buffer shrinks back to its length at entry, so what the caller had put there
// before survives.
pv::Status encodeNode(const Node& node, pv::Bytes& out) {
  const size_t start = out.size();
  auto st = Encoder(out).node(node);
  if (!st) out.resize(start);
  return st;
}

pv::Result<pv::Bytes> marshal(const Node& node) {
  pv::Bytes out;
  out.reserve(256);
  // The flag byte 0 marks an uncompressed frame; the node bytes start after it.
  out.push_back(0);
  if (auto st = encodeNode(node, out); !st) return pv::fail(st.error());
  return out;
}

}  // namespace tandri
