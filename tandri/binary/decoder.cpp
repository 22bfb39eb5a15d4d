// Decoding side of the binary node format, and the frame wrapper (see codec.hpp).
#include "tandri/binary/codec.hpp"

#include "common/format.hpp"
#include "tandri/binary/token/token.hpp"

#include <zlib.h>

#include <cstring>

namespace tandri {
namespace {

class Decoder {
 public:
  explicit Decoder(std::shared_ptr<const pv::Bytes> frame)
      : frame_(std::move(frame)), p_(frame_->data()), n_(frame_->size()) {}

  bool node(Node& out, int depth) {
    if (depth > MaxDecodeDepth)
      return fail(pv::errorf("%w: nested deeper than %d at position %d", ErrInvalidNode, MaxDecodeDepth, i_));
    uint8_t tag;
    size_t size;
    if (!byte(tag) || !listSize(tag, size)) return false;
    NodeContent tagValue;
    if (!value(tagValue, true, depth)) return false;
    auto* tagText = std::get_if<std::string>(&tagValue);
    if (size == 0 || !tagText || tagText->empty()) return fail(ErrInvalidNode);
    out.Tag = std::move(*tagText);

    const size_t attrCount = (size - 1) / 2;
    if (attrCount > 0) {
      out.Attrs.emplace();
      out.Attrs->reserve(std::min(attrCount, remaining() / 2));
      for (size_t k = 0; k < attrCount; ++k) {
        NodeContent key;
        if (!value(key, true, depth)) return false;
        auto* keyText = std::get_if<std::string>(&key);
        if (!keyText)
          return fail(pv::errorf("%w at position %d (%s): %s", ErrNonStringKey, i_, kindName(key), describe(key)));
        AttrValue v;
        if (!attrValue(v, *keyText, depth)) return false;
        out.Attrs->appendUnsorted(std::move(*keyText), std::move(v));
      }
      out.Attrs->finish();
    }
    if (size % 2 == 0) return value(out.Content, false, depth);
    return true;
  }

  size_t remaining() const { return n_ - i_; }
  const pv::Error& error() const { return err_; }

 private:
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

  // Attribute values hold texts and JIDs; a node list there is not a value an attribute can hold.
  bool attrValue(AttrValue& out, const std::string& key, int depth) {
    NodeContent v;
    if (!value(v, true, depth)) return false;
    if (auto* s = std::get_if<std::string>(&v)) {
      out = std::move(*s);
    } else if (auto* j = std::get_if<JID>(&v)) {
      out = std::move(*j);
    } else if (!std::holds_alternative<std::monostate>(v)) {
      return fail(pv::errorf("%w: attribute %q holds %s at position %d", ErrInvalidNode, key, kindName(v), i_));
    }
    return true;
  }

  bool value(NodeContent& out, bool asText, int depth) {
    uint8_t tag;
    if (!byte(tag)) return false;
    if (tag == token::ListEmpty) {
      out = std::monostate{};
      return true;
    }
    if (tag < token::Dictionary0) {
      out.emplace<std::string>(token::SingleByteTokens[tag]);
      return true;
    }
    if (tag <= token::Dictionary3) {
      uint8_t idx;
      if (!byte(idx)) return false;
      out.emplace<std::string>(token::DoubleByteTokens[tag - token::Dictionary0][idx]);
      return true;
    }
    switch (tag) {
      case token::List8:
      case token::List16: {
        size_t size;
        if (!listSize(tag, size)) return false;
        auto& list = out.emplace<NodeList>();
        // Every node takes at least two bytes: never reserve more than the input can fill.
        list.reserve(std::min(size, remaining() / 2));
        for (size_t k = 0; k < size; ++k) {
          list.emplace_back();
          if (!node(list.back(), depth + 1)) return false;
        }
        return true;
      }
      case token::Binary8:
      case token::Binary20:
      case token::Binary32: return byteString(tag, out, asText);
      case token::Nibble8:
      case token::Hex8: return packedText(tag, out.emplace<std::string>());
      case token::JIDPair: return pairJID(out, depth);
      case token::ADJID: return adJID(out, depth);
      case token::FBJID:
      case token::InteropJID: return typedJID(tag, out, depth);
    }
    return fail(pv::errorf("%w %d at position %d", ErrInvalidToken, tag, i_));
  }

  bool byteString(uint8_t tag, NodeContent& out, bool asText) {
    uint32_t len = 0;
    if (tag == token::Binary8) {
      if (!uint(1, len)) return false;
    } else if (tag == token::Binary20) {
      if (!uint(3, len)) return false;
      len &= 0x0FFFFF;
    } else if (!uint(4, len)) {
      return false;
    }
    if (!need(len)) return false;
    if (asText) {
      out.emplace<std::string>(reinterpret_cast<const char*>(p_ + i_), len);
    } else {
      out.emplace<Blob>(frame_, i_, len);
    }
    i_ += len;
    return true;
  }

  bool packedText(uint8_t tag, std::string& s) {
    uint8_t header;
    if (!byte(header)) return false;
    const size_t count = header & 0x7F;
    const bool odd = header & 0x80;
    if (odd && count == 0)
      return fail(pv::errorf("packed text with an odd length and no bytes at position %d", i_));
    if (!need(count)) return false;
    s.resize(count * 2);
    for (size_t k = 0; k < count; ++k) {
      const uint8_t b = p_[i_++];
      for (int half = 0; half < 2; ++half) {
        const uint8_t v = half == 0 ? b >> 4 : b & 0x0F;
        char c;
        if (tag == token::Hex8) {
          c = static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
        } else if (v < 10) {
          c = static_cast<char>('0' + v);
        } else if (v == 10) {
          c = '-';
        } else if (v == 11) {
          c = '.';
        } else if (v == 15) {
          c = '\0';
        } else {
          return fail(pv::errorf("unpackNibble with value %d", v));
        }
        s[2 * k + static_cast<size_t>(half)] = c;
      }
    }
    if (odd) s.pop_back();
    return true;
  }

  // A user or server element that must be a text.
  bool textElement(std::string& out, int depth) {
    NodeContent v;
    if (!value(v, true, depth)) return false;
    auto* s = std::get_if<std::string>(&v);
    if (!s) return fail(pv::errorf("%w: element of kind %s at position %d", ErrInvalidJIDType, kindName(v), i_));
    out = std::move(*s);
    return true;
  }

  bool pairJID(NodeContent& out, int depth) {
    NodeContent user;
    if (!value(user, true, depth)) return false;
    NodeContent server;
    if (!value(server, true, depth)) return false;
    auto* serverText = std::get_if<std::string>(&server);
    if (!serverText) return fail(pv::errorf("%w: server of kind %s at position %d", ErrInvalidJIDType, kindName(server), i_));
    JID& j = out.emplace<JID>();
    if (auto* u = std::get_if<std::string>(&user)) {
      j.User = std::move(*u);
    } else if (!std::holds_alternative<std::monostate>(user)) {
      return fail(pv::errorf("%w: user of kind %s at position %d", ErrInvalidJIDType, kindName(user), i_));
    }
    j.Server = std::move(*serverText);
    return true;
  }

  bool adJID(NodeContent& out, int depth) {
    uint8_t agent, device;
    if (!byte(agent) || !byte(device)) return false;
    std::string user;
    if (!textElement(user, depth)) return false;
    out = newADJID(user, agent, device);
    return true;
  }

  bool typedJID(uint8_t tag, NodeContent& out, int depth) {
    const std::string_view want = tag == token::FBJID ? MessengerServer : InteropServer;
    JID j;
    uint32_t device = 0, integrator = 0;
    if (!textElement(j.User, depth) || !uint(2, device)) return false;
    if (tag == token::InteropJID && !uint(2, integrator)) return false;
    if (!textElement(j.Server, depth)) return false;
    if (j.Server != want) return fail(pv::errorf("%w: expected %q, got %q", ErrInvalidJIDType, want, j.Server));
    j.Device = static_cast<uint16_t>(device);
    j.Integrator = static_cast<uint16_t>(integrator);
    out = std::move(j);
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

pv::Result<Node> unmarshal(std::shared_ptr<const pv::Bytes> data) {
  Decoder d(std::move(data));
  Node n;
  if (!d.node(n, 0)) return pv::fail(d.error());
  if (d.remaining() != 0)
    return pv::fail(pv::Error::withPayload(pv::format("%d leftover bytes after decoding", d.remaining()), std::move(n)));
  return n;
}

pv::Result<Node> unmarshal(pv::ByteView data) {
  return unmarshal(std::make_shared<const pv::Bytes>(data.begin(), data.end()));
}

}  // namespace tandri
