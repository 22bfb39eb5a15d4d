// Node: one element of the binary node format (tag, attributes, content), the unit of every
// message between the client and the chat server after the handshake.
//
// Attribute values are text, JID, integers, booleans or none; after decoding they are only texts
// and JIDs (numbers and booleans travel as text). "No attribute map" (Attrs empty optional: what
// the decoder gives for a node without attributes) differs from an empty map. AttrMap keeps its
// keys sorted, so an encoding is byte-exact for a given node.
//
// Byte contents that the decoder produces share one copy of the decoded frame (Blob), so they stay
// valid however long the node lives, and no content is copied a second time. Likewise the
// attribute maps of one decoded stanza share one arena: a node kept after its stanza keeps both.
#pragma once

#include "common/bytes.hpp"
#include "tandri/types/jid.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tandri {

using AttrValue = std::variant<std::monostate, std::string, JID, int64_t, uint64_t, bool>;

namespace detail {
class NodeArena;
struct AttrMapBuilder;
}  // namespace detail

// A map from key to value, sorted by key (byte order), one value per key: a sorted array. A
// decoded map keeps its entries in the arena of its stanza (see arena.hpp); a map built, copied
// or grown by hand keeps them on the heap. Both behave the same.
class AttrMap {
 public:
  using Entry = std::pair<std::string, AttrValue>;
  using const_iterator = const Entry*;

  AttrMap() = default;
  AttrMap(std::initializer_list<Entry> entries);
  AttrMap(const AttrMap& o);
  AttrMap(AttrMap&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_), arena_(o.arena_) { o.forget(); }
  AttrMap& operator=(const AttrMap& o);
  AttrMap& operator=(AttrMap&& o) noexcept;
  ~AttrMap() { clear(); }

  const AttrValue* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces.
  void set(std::string key, AttrValue value);
  bool erase(std::string_view key);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  bool operator==(const AttrMap& o) const;

  // Bulk filling: append entries in any order and fill them in place, then `finish` sorts and
  // keeps the last of equal keys.
  Entry& appendUnsortedSlot();
  void finish();
  void reserve(size_t n);

 private:
  friend struct detail::AttrMapBuilder;
  void clear();
  void forget() {
    data_ = nullptr;
    size_ = cap_ = 0;
    arena_ = nullptr;
  }
  // Moves the entries to heap storage for at least `n` entries.
  void regrow(size_t n);

  Entry* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
  detail::NodeArena* arena_ = nullptr;  // owner of data_ when set; else data_ is heap storage
};

// Byte content: either owned bytes or a slice of a shared decoded frame.
class Blob {
 public:
  Blob() = default;
  Blob(pv::Bytes bytes);  // NOLINT: implicit on purpose, builders pass bytes
  Blob(std::shared_ptr<const pv::Bytes> frame, size_t offset, size_t length)
      : buf_(std::move(frame)), off_(offset), len_(length) {}

  pv::ByteView view() const { return buf_ ? pv::ByteView(buf_->data() + off_, len_) : pv::ByteView(); }
  const uint8_t* data() const { return view().data(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  pv::Bytes toBytes() const { return pv::Bytes(view().begin(), view().end()); }
  bool operator==(const Blob& o) const;

 private:
  std::shared_ptr<const pv::Bytes> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

struct Node;
using NodeList = std::vector<Node>;
using NodeContent = std::variant<std::monostate, NodeList, Blob, std::string, JID, int64_t, uint64_t, bool>;

class AttrUtility;

struct Node {
  std::string Tag;
  std::optional<AttrMap> Attrs;
  NodeContent Content;

  bool operator==(const Node&) const = default;

  // The children when the content is a node list, else an empty list.
  const NodeList& GetChildren() const;
  std::vector<const Node*> GetChildrenByTag(std::string_view tag) const;
  // Follows the path of tags (first child with each tag); gives the deepest node reached and
  // whether the whole path was found. An empty path gives the node itself.
  std::pair<const Node*, bool> GetOptionalChildByTag(std::initializer_list<std::string_view> path) const;
  const Node& GetChildByTag(std::initializer_list<std::string_view> path) const {
    return *GetOptionalChildByTag(path).first;
  }
  AttrUtility AttrGetter() const;

  // The XML-like text form for logs, with secrets redacted (see node_text.hpp).
  std::string toString() const;
};

// Kind names as error texts print them ("%T"): "<nil>", "string", "JID", "int64", "uint64",
// "bool", "[]Node", "[]byte".
std::string_view kindName(const AttrValue& v);
std::string_view kindName(const NodeContent& v);

}  // namespace tandri
