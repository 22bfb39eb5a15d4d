// Decoding side of the binary node format, and the frame wrapper (see codec.hpp).
#include "tandri/binary/codec.hpp"

#include "common/format.hpp"
#include "tandri/binary/arena.hpp"
#include "tandri/binary/token/token.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace tandri {
namespace {

class Decoder {
 public:
  explicit Decoder(std::shared_ptr<const pv::Bytes> frame)
      : frame_(std::move(frame)), p_(frame_->data()), n_(frame_->size()) {}
  // Reads the caller's bytes; they are copied once, and only if a byte content needs them.
  explicit Decoder(pv::ByteView data) : p_(data.data()), n_(data.size()) {}

  bool node(Node& out, int depth) {
    if (depth > MaxDecodeDepth)
      return fail(pv::errorf("%w: nested deeper than %d at position %d", ErrInvalidNode, MaxDecodeDepth, i_));
    uint8_t tag;
    size_t size;
    if (!byte(tag) || !listSize(tag, size)) return false;
    if (!text(out.Tag, depth, [&](const NodeContent&) { return fail(ErrInvalidNode); })) return false;
    if (size == 0 || out.Tag.empty()) return fail(ErrInvalidNode);

    const size_t attrCount = (size - 1) / 2;
    if (attrCount > 0) {
      AttrMap& attrs = out.Attrs.emplace();
      // Each attribute takes at least two bytes: room for more than that is never needed.
      detail::AttrMapBuilder::start(attrs, arena(), std::min(attrCount, remaining() / 2));
      for (size_t k = 0; k < attrCount; ++k) {
        // Filled in place: moving short texts costs as much as reading them.
        AttrMap::Entry* slot = detail::AttrMapBuilder::append(attrs);
        if (!slot) return fail(ErrEOF);
        AttrMap::Entry& e = *slot;
        if (!text(e.first, depth, [&](const NodeContent& key) {
              return fail(pv::errorf("%w at position %d (%s): %s", ErrNonStringKey, i_, kindName(key), describe(key)));
            }))
          return false;
        if (!attrValue(e.second, e.first)) return false;
      }
      attrs.finish();
    }
    if (size % 2 == 0) return value(out.Content, false, depth);
    return true;
  }

  // The decoded tree has not left this thread yet: the decoder's own reference drops plainly.
  ~Decoder() {
    if (arena_) arena_->releaseUnshared();
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  size_t remaining() const { return n_ - i_; }
  const pv::Error& error() const { return err_; }

 private:
  // Created at the first attribute map.
  detail::NodeArena& arena() {
    if (!arena_) arena_ = detail::NodeArena::create();
    return *arena_;
  }

  bool fail(pv::Error e) {
    if (!err_) err_ = std::move(e);
    return false;
  }
  bool need(size_t k) { return remaining() >= k || fail(ErrEOF); }
  bool byte(uint8_t& b) {
    if (!need(1)) return false;
    b = p_[i_++];
    return true;
  }
  bool uint(int bytes, uint32_t& v) {
    if (!need(static_cast<size_t>(bytes))) return false;
    v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | p_[i_++];
    return true;
  }

  bool listSize(uint8_t tag, size_t& size) {
    uint32_t v = 0;
    switch (tag) {
      case token::ListEmpty: size = 0; return true;
      case token::List8: if (!uint(1, v)) return false; break;
      case token::List16: if (!uint(2, v)) return false; break;
      default: return fail(pv::errorf("readListSize with unknown tag %d at position %d", tag, i_));
    }
    size = v;
    return true;
  }

  static bool isTextTag(uint8_t t) {
    return (t >= 1 && t <= token::Dictionary3) || t == token::Nibble8 || t == token::Hex8 ||
           (t >= token::Binary8 && t <= token::Binary32);
  }

  // Reads a value in text mode straight into `out` when it is a text. Any other value is read in
  // full (lists count towards the depth, addresses are flat) into a temporary that only `onOther`
  // sees, to give the error. The temporary exists only on that rare path, never for a text.
  template <class OnOther>
  bool text(std::string& out, int depth, OnOther&& onOther) {
    if (!need(1)) return false;
    const uint8_t tag = p_[i_];
    if (isTextTag(tag)) [[likely]] {
      ++i_;
      return textOf(tag, out);
    }
    NodeContent other;
    if (!value(other, true, depth)) return false;
    return onOther(std::as_const(other));
  }

  // Texts of at most kInline characters live in the string itself. Such a string is started as a
  // full inline buffer copied from a constant (a fill or copy of a computed size is a call, or a
  // fill instruction that is slow to start), written, and cut to its length.
  static constexpr size_t kInline = 15;
  static constexpr char kBlank[kInline] = {};
  static char* startInline(std::string& out) {
    std::destroy_at(&out);
    std::construct_at(&out, kBlank, kInline);
    return out.data();
  }

  // Targets of texts are fresh, empty strings. A short text (no allocation, so nothing can throw
  // between the steps) is built anew in place, which is cheaper than an assignment that must
  // handle an old value; its bytes are moved with two overlapping loads that stay inside them.
  static void setText(std::string& out, const char* p, size_t n) {
    if (n > kInline) {
      out.assign(p, n);
      return;
    }
    char* d = startInline(out);
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
    } else if (n > 0) {
      d[0] = p[0];
      d[n / 2] = p[n / 2];
      d[n - 1] = p[n - 1];
    }
    out.resize(n);
  }

  // A text whose tag byte (already consumed) is a token, a packed text or a byte string.
  bool textOf(uint8_t tag, std::string& out) {
    if (tag < token::Dictionary0) {
      const std::string_view t = token::SingleByteTokens[tag];
      setText(out, t.data(), t.size());
      return true;
    }
    if (tag <= token::Dictionary3) {
      uint8_t idx;
      if (!byte(idx)) return false;
      const std::string_view t = token::DoubleByteTokens[tag - token::Dictionary0][idx];
      setText(out, t.data(), t.size());
      return true;
    }
    if (tag == token::Nibble8 || tag == token::Hex8) return packedText(tag, out);
    size_t len;
    if (!byteLength(tag, len)) return false;
    setText(out, reinterpret_cast<const char*>(p_ + i_), len);
    i_ += len;
    return true;
  }

  // Attribute values hold texts and JIDs; a node list is not a value an attribute can hold.
  bool attrValue(AttrValue& out, const std::string& key) {
    uint8_t tag;
    if (!byte(tag)) return false;
    if (isTextTag(tag)) return textOf(tag, out.emplace<std::string>());
    switch (tag) {
      case token::ListEmpty: return true;
      case token::JIDPair: return pairJID(out.emplace<JID>());
      case token::ADJID: return adJID(out.emplace<JID>());
      case token::FBJID:
      case token::InteropJID: return typedJID(tag, out.emplace<JID>());
    }
    return failNonText(tag, ErrInvalidNode, pv::format("attribute %q", key));
  }

  bool value(NodeContent& out, bool asText, int depth) {
    uint8_t tag;
    if (!byte(tag)) return false;
    if (tag == token::ListEmpty) {
      out = std::monostate{};
      return true;
    }
    if (tag <= token::Dictionary3 || ((tag == token::Nibble8 || tag == token::Hex8) ||
                                      (asText && tag >= token::Binary8 && tag <= token::Binary32)))
      return textOf(tag, out.emplace<std::string>());
    switch (tag) {
      case token::List8:
      case token::List16: {
        size_t size;
        if (!listSize(tag, size)) return false;
        auto& list = out.emplace<NodeList>();
        // Every node takes at least two bytes: never reserve more than the input can fill.
        list.reserve(std::min(size, remaining() / 2));
        for (size_t k = 0; k < size; ++k) {
          // Moved in from one built of its parts: value-initialising it would zero the whole node.
          list.push_back(Node{std::string(), std::nullopt, std::monostate()});
          if (!node(list.back(), depth + 1)) return false;
        }
        return true;
      }
      case token::Binary8:
      case token::Binary20:
      case token::Binary32: {
        size_t len;
        if (!byteLength(tag, len)) return false;
        if (!frame_) frame_ = std::make_shared<const pv::Bytes>(p_, p_ + n_);
        out.emplace<Blob>(frame_, i_, len);
        i_ += len;
        return true;
      }
      case token::JIDPair: return pairJID(out.emplace<JID>());
      case token::ADJID: return adJID(out.emplace<JID>());
      case token::FBJID:
      case token::InteropJID: return typedJID(tag, out.emplace<JID>());
    }
    return fail(pv::errorf("%w %d at position %d", ErrInvalidToken, tag, i_));
  }

  // The length of a byte string (after its tag byte), checked against the input left.
  bool byteLength(uint8_t tag, size_t& len) {
    uint32_t v = 0;
    if (tag == token::Binary8) {
      if (!uint(1, v)) return false;
    } else if (tag == token::Binary20) {
      if (!uint(3, v)) return false;
      v &= 0x0FFFFF;
    } else if (!uint(4, v)) {
      return false;
    }
    len = v;
    return need(len);
  }

  // Each byte of a packed text is two characters; one lookup per byte. Nibble codes 12-14 have
  // no character, 15 is the filler (read as NUL, dropped at the end of an odd-length text).
  struct PackTables {
    char nibble[256][2];
    bool nibbleOK[256];
    char hex[256][2];
  };
  static constexpr PackTables packTables = [] {
    constexpr char nib[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '-', '.', 0, 0, 0, '\0'};
    constexpr char hx[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    PackTables t{};
    for (int b = 0; b < 256; ++b) {
      const int hi = b >> 4, lo = b & 0x0F;
      t.nibble[b][0] = nib[hi];
      t.nibble[b][1] = nib[lo];
      t.nibbleOK[b] = !(hi >= 12 && hi <= 14) && !(lo >= 12 && lo <= 14);
      t.hex[b][0] = hx[hi];
      t.hex[b][1] = hx[lo];
    }
    return t;
  }();

  bool packedText(uint8_t tag, std::string& s) {
    uint8_t header;
    if (!byte(header)) return false;
    const size_t count = header & 0x7F;
    const bool odd = header & 0x80;
    if (odd && count == 0)
      return fail(pv::errorf("packed text with an odd length and no bytes at position %d", i_));
    if (!need(count)) return false;
    // Unpacked straight into the string, which has room for both characters of the last byte (its
    // terminator's place) however odd the length. (A copy from a buffer on the stack would read
    // back two-byte stores as wider loads, which stalls.)
    const size_t length = 2 * count - (odd ? 1 : 0);
    char* out;
    if (length <= kInline) {
      out = startInline(s);
    } else {
      std::destroy_at(&s);
      std::construct_at(&s, length, '\0');
      out = s.data();
    }
    const uint8_t* in = p_ + i_;
    if (tag == token::Hex8) {
      for (size_t k = 0; k < count; ++k) std::memcpy(out + 2 * k, packTables.hex[in[k]], 2);
    } else {
      // Validity is checked once after the loop (branch-free inside); the error path looks for
      // the first bad byte again so the message names the same nibble as a byte-by-byte check.
      bool ok = true;
      for (size_t k = 0; k < count; ++k) {
        const uint8_t b = in[k];
        ok &= packTables.nibbleOK[b];
        std::memcpy(out + 2 * k, packTables.nibble[b], 2);
      }
      if (!ok) {
        size_t k = 0;
        while (packTables.nibbleOK[in[k]]) ++k;
        const int hi = in[k] >> 4;
        return fail(pv::errorf("unpackNibble with value %d", hi >= 12 && hi <= 14 ? hi : in[k] & 0x0F));
      }
    }
    if (length <= kInline) {
      s.resize(length);
    } else {
      out[length] = '\0';
    }
    i_ += count;
    return true;
  }

  // The failure for a value whose tag byte `tag` (consumed) is not a text where only a text may
  // stand: an invalid token keeps its own error, anything else is `sentinel` naming `what` and the
  // kind that starts there. The value is never read, so nothing nests through such a place.
  bool failNonText(uint8_t tag, const pv::Error& sentinel, std::string_view what) {
    if (tag > token::Dictionary3 && tag < token::InteropJID) return fail(pv::errorf("%w %d at position %d", ErrInvalidToken, tag, i_));
    const std::string_view kind = tag == token::ListEmpty                           ? "<nil>"
                                  : tag == token::List8 || tag == token::List16 ? "[]Node"
                                                                                  : "JID";
    return fail(pv::errorf("%w: %s of kind %s at position %d", sentinel, what, kind, i_));
  }

  // The user or server element of an address: a text, or none where `none` may record it.
  // Anything else fails at once: an address or list there would be one more level of recursion
  // per input byte.
  bool jidText(std::string& out, std::string_view what, bool* none = nullptr) {
    uint8_t tag;
    if (!byte(tag)) return false;
    if (isTextTag(tag)) [[likely]]
      return textOf(tag, out);
    if (tag == token::ListEmpty && none) return *none = true;
    return failNonText(tag, ErrInvalidJIDType, what);
  }

  bool pairJID(JID& j) {
    bool noUser = false;  // a server-only address
    return jidText(j.User, "user", &noUser) && jidText(j.Server, "server");
  }

  bool adJID(JID& j) {
    uint8_t agent, device;
    if (!byte(agent) || !byte(device)) return false;
    j = NewADJID({}, agent, device);
    return jidText(j.User, "user");
  }

  bool typedJID(uint8_t tag, JID& j) {
    const std::string_view want = tag == token::FBJID ? MessengerServer : InteropServer;
    uint32_t device = 0, integrator = 0;
    if (!jidText(j.User, "user") || !uint(2, device)) return false;
    if (tag == token::InteropJID && !uint(2, integrator)) return false;
    if (!jidText(j.Server, "server")) return false;
    if (j.Server != want) return fail(pv::errorf("%w: expected %q, got %q", ErrInvalidJIDType, want, j.Server));
    j.Device = static_cast<uint16_t>(device);
    j.Integrator = static_cast<uint16_t>(integrator);
    return true;
  }

  static std::string describe(const NodeContent& v) {
    struct {
      std::string operator()(std::monostate) const { return "<nil>"; }
      std::string operator()(const std::string& s) const { return s; }
      std::string operator()(const JID& j) const { return j.toString(); }
      std::string operator()(const NodeList& l) const {
        std::string s = "[";
        for (size_t k = 0; k < l.size(); ++k) s += (k ? " " : "") + l[k].toString();
        return s + "]";
      }
      std::string operator()(const Blob& b) const { return pv::format("%x", b.view()); }
      std::string operator()(int64_t x) const { return std::to_string(x); }
      std::string operator()(uint64_t x) const { return std::to_string(x); }
      std::string operator()(bool x) const { return x ? "true" : "false"; }
    } visitor;
    return std::visit(visitor, v);
  }

  std::shared_ptr<const pv::Bytes> frame_;
  detail::NodeArena* arena_ = nullptr;
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
  pv::Error err_;
};

// A zlib stream (RFC 1950) must start with CM 8, a window of at most 32 KiB, no preset dictionary
// and a header checksum; anything else is refused before inflating.
pv::Error zlibHeaderError(pv::ByteView z) {
  if (z.size() < 2) return pv::Error::make("unexpected EOF");
  const unsigned cmf = z[0], flg = z[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf << 8 | flg) % 31 != 0) return pv::Error::make("zlib: invalid header");
  if (flg & 0x20) return pv::Error::make("zlib: invalid dictionary");
  return {};
}

}  // namespace

pv::Result<pv::ByteView> unpack(pv::ByteView frame, pv::Bytes& storage) {
  if (frame.empty()) return pv::fail("empty frame: no flag byte");
  pv::ByteView rest = frame.subspan(1);
  if (!(frame[0] & 0x02)) return rest;

  if (pv::Error e = zlibHeaderError(rest)) return pv::fail(pv::errorf("failed to create zlib reader: %w", e));
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return pv::fail(pv::errorf("failed to create zlib reader: %w", pv::Error::make("zlib: out of memory")));
  storage.clear();
  zs.next_in = const_cast<Bytef*>(rest.data());
  zs.avail_in = static_cast<uInt>(rest.size());
  int rc = Z_OK;
  pv::Error err;
  while (rc != Z_STREAM_END) {
    if (storage.size() >= MaxUnpackedSize) {
      err = pv::Error::make(pv::format("inflated frame exceeds %d bytes", MaxUnpackedSize));
      break;
    }
    const size_t have = storage.size();
    const size_t grow = std::min<size_t>(std::max<size_t>(have, 4096), MaxUnpackedSize - have);
    storage.resize(have + grow);
    zs.next_out = storage.data() + have;
    zs.avail_out = static_cast<uInt>(grow);
    rc = inflate(&zs, Z_NO_FLUSH);
    storage.resize(have + grow - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = pv::Error::make("unexpected EOF");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = pv::Error::make(pv::format("zlib: %s", zs.msg ? zs.msg : "corrupt input"));
      break;
    }
  }
  inflateEnd(&zs);
  if (err) {
    storage.clear();
    return pv::fail(err);
  }
  return pv::ByteView(storage);
}

namespace {

// Decodes in place into the one result that is returned: a node is not small to move.
pv::Result<Node> decodeAll(Decoder& d) {
  pv::Result<Node> r(tl::in_place);
  if (!d.node(*r, 0)) {
    r = pv::fail(d.error());
  } else if (d.remaining() != 0) {
    r = pv::fail(pv::Error::withPayload(pv::format("%d leftover bytes after decoding", d.remaining()), std::move(*r)));
  }
  return r;
}

}  // namespace

pv::Result<Node> unmarshal(std::shared_ptr<const pv::Bytes> data) {
  Decoder d(std::move(data));
  return decodeAll(d);
}

pv::Result<Node> unmarshal(pv::ByteView data) {
  Decoder d(data);
  return decodeAll(d);
}

}  // namespace tandri
