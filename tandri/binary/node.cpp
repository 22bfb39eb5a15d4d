/*
 * Provides the storage and lookups behind nodes. The attribute maps of a decoded stanza point into
 * a shared arena, while growing or copying a map puts its entries on the heap; clear() is where
 * either kind of storage is given up. Lookup, insertion and removal use binary search and so
 * depend on sorted, unique keys. Bulk filling breaks that order until finish() restores it. Child
 * lookups return pointers or references into the node's own content, which hold only while that
 * content is unchanged.
 */
#include "tandri/binary/node.hpp"

#include "tandri/binary/arena.hpp"
#include "tandri/binary/attrs.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace tandri {

namespace detail {

// The arena object sits at the start of its own first block. Its size is rounded up to a multiple
// of kAlign, a power of two, so the first entry is aligned: 40 bytes with an alignment of 16 would
// become 48.
NodeArena* NodeArena::create() {
  constexpr size_t head = (sizeof(NodeArena) + kAlign - 1) & ~(kAlign - 1);
  char* mem = static_cast<char*>(::operator new(kSmallBlock));
  auto* a = new (mem) NodeArena();
  a->cur_ = mem + head;
  a->end_ = mem + kSmallBlock;
  a->total_ = kSmallBlock - head;
  return a;
}

// Early chunks fill kSmallBlock including their header; later ones match the total so far, which
// doubles the arena, up to kMaxChunk. A larger request overrides both. Space left in the previous
// chunk is not used again.
void NodeArena::grow(size_t atLeast) {
  size_t size = total_ < kSmallTotal ? kSmallBlock - sizeof(Chunk) : std::min(total_, kMaxChunk);
  size = std::max(size, atLeast);
  auto* c = static_cast<Chunk*>(::operator new(sizeof(Chunk) + size));
  c->next = chunks_;
  chunks_ = c;
  cur_ = reinterpret_cast<char*>(c + 1);
  end_ = cur_ + size;
  total_ += size;
}

// Frees memory without destroying entries, so the maps must have done that already. The arena's
// own block goes last, because chunks_ lives in it.
void NodeArena::destroy() {
  for (Chunk* c = chunks_; c;) {
    Chunk* next = c->next;
    ::operator delete(c);
    c = next;
  }
  this->~NodeArena();
  ::operator delete(static_cast<void*>(this));
}

}  // namespace detail

namespace {

bool keyLess(const AttrMap::Entry& e, std::string_view key) { return e.first < key; }

// Byte order of keys; decoded keys mostly differ in their first byte, which settles it without
// a call.
inline bool keyBefore(const std::string& a, const std::string& b) {
  // The unsigned comparison agrees with std::string's order, which the binary searches use; signed
  // chars would put bytes from 0x80 up before ASCII.
  if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

}  // namespace

// Both delegate, so that a map whose construction fails half-way is destroyed like a whole one.
AttrMap::AttrMap(std::initializer_list<Entry> entries) : AttrMap() {
  reserve(entries.size());
  for (const auto& e : entries) set(e.first, e.second);
}

AttrMap::AttrMap(const AttrMap& o) : AttrMap() {
  reserve(o.size_);
  // size_ rises only after an entry is built, so if a copy throws, the destructor sees just the
  // finished ones.
  for (const Entry& e : o) {
    new (data_ + size_) Entry(e);
    ++size_;
  }
}

AttrMap& AttrMap::operator=(const AttrMap& o) {
  // The copy is complete before the old entries are dropped, so a throwing copy leaves this map as
  // it was.
  if (this != &o) *this = AttrMap(o);
  return *this;
}

AttrMap& AttrMap::operator=(AttrMap&& o) noexcept {
  if (this != &o) {
    clear();
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    arena_ = o.arena_;
    o.forget();
  }
  return *this;
}

// Entries are destroyed before their memory is given up. Ending with forget() makes a second
// clear() harmless.
void AttrMap::clear() {
  std::destroy(data_, data_ + size_);
  if (arena_) {
    arena_->release();
  } else if (data_) {
    ::operator delete(data_);
  }
  forget();
}

// n must be at least size_. The size is saved first because clear() resets it while disposing of
// the old storage.
void AttrMap::regrow(size_t n) {
  Entry* fresh = static_cast<Entry*>(::operator new(n * sizeof(Entry)));
  std::uninitialized_move(data_, data_ + size_, fresh);
  const uint32_t size = size_;
  clear();
  data_ = fresh;
  size_ = size;
  cap_ = static_cast<uint32_t>(n);
}

void AttrMap::reserve(size_t n) {
  if (n > cap_) regrow(n);
}

// The reference holds only until the next growth. Call finish() before any find, set or erase.
AttrMap::Entry& AttrMap::appendUnsortedSlot() {
  if (size_ == cap_) regrow(std::max<size_t>(4, 2 * size_));
  Entry* e = new (data_ + size_) Entry();
  ++size_;
  return *e;
}

const AttrValue* AttrMap::find(std::string_view key) const {
  const Entry* it = std::lower_bound(begin(), end(), key, keyLess);
  if (it == end() || it->first != key) return nullptr;
  return &it->second;
}

void AttrMap::set(std::string key, AttrValue value) {
  Entry* it = std::lower_bound(data_, data_ + size_, std::string_view(key), keyLess);
  if (it != end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  // The position is kept as an index, since regrow would leave the iterator dangling.
  const size_t at = static_cast<size_t>(it - data_);
  if (size_ == cap_) regrow(std::max<size_t>(4, 2 * size_));
  // Open a gap at `at`: the last entry moves into raw memory, the others shift by assignment.
  Entry* d = data_;
  if (at == size_) {
    new (d + at) Entry(std::move(key), std::move(value));
  } else {
    // With three entries and at = 1, entry 2 is constructed in slot 3, entry 1 is assigned to slot
    // 2, and the new one goes into slot 1.
    new (d + size_) Entry(std::move(d[size_ - 1]));
    std::move_backward(d + at, d + size_ - 1, d + size_);
    d[at] = Entry(std::move(key), std::move(value));
  }
  ++size_;
}

bool AttrMap::erase(std::string_view key) {
  Entry* it = std::lower_bound(data_, data_ + size_, key, keyLess);
  if (it == data_ + size_ || it->first != key) return false;
  std::move(it + 1, data_ + size_, it);
  std::destroy_at(data_ + size_ - 1);
  --size_;
  return true;
}

void AttrMap::finish() {
  Entry* b = data_;
  Entry* e = data_ + size_;
  // One pass: strictly increasing keys are already sorted and free of repeats, the usual case.
  if (std::adjacent_find(b, e, [](const Entry& x, const Entry& y) { return !keyBefore(x.first, y.first); }) == e) return;
  // Stability keeps equal keys in reading order, on which the next loop relies: b=1, a=2, b=3
  // sorts to a=2, b=1, b=3 and ends as a=2, b=3.
  std::stable_sort(b, e, [](const Entry& x, const Entry& y) { return keyBefore(x.first, y.first); });
  // Of equal keys the last one read wins: keep the last of each run, compacting in place.
  Entry* out = b;
  for (Entry* p = b; p != e; ++p) {
    if (p + 1 != e && p[1].first == p->first) continue;
    if (out != p) *out = std::move(*p);
    ++out;
  }
  std::destroy(out, e);
  size_ = static_cast<uint32_t>(out - b);
}

bool AttrMap::operator==(const AttrMap& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

Blob::Blob(pv::Bytes bytes) {
  // The length is read before the move empties the argument.
  len_ = bytes.size();
  buf_ = std::make_shared<const pv::Bytes>(std::move(bytes));
}

bool Blob::operator==(const Blob& o) const {
  return len_ == o.len_ && (len_ == 0 || std::memcmp(data(), o.data(), len_) == 0);
}

const NodeList& Node::GetChildren() const {
  // A static list lets the returned reference outlive the call.
  static const NodeList none;
  if (const auto* list = std::get_if<NodeList>(&Content)) return *list;
  return none;
}

std::vector<const Node*> Node::GetChildrenByTag(std::string_view tag) const {
  std::vector<const Node*> out;
  for (const Node& c : GetChildren())
    if (c.Tag == tag) out.push_back(&c);
  return out;
}

// Takes the first match at each step and never backtracks: a later sibling with the same tag is
// not tried when the rest of the path fails.
std::pair<const Node*, bool> Node::GetOptionalChildByTag(std::initializer_list<std::string_view> path) const {
  const Node* cur = this;
  for (std::string_view tag : path) {
    const NodeList& kids = cur->GetChildren();
    auto it = std::find_if(kids.begin(), kids.end(), [&](const Node& c) { return c.Tag == tag; });
    if (it == kids.end()) return {cur, false};
    cur = &*it;
  }
  return {cur, true};
}

AttrUtility Node::AttrGetter() const { return AttrUtility(Attrs ? &*Attrs : nullptr); }

std::string_view kindName(const AttrValue& v) {
  // Indexed by the variant's alternative, so the names must follow the order of AttrValue.
  static constexpr std::string_view names[] = {"<nil>", "string", "JID", "int64", "uint64", "bool"};
  return names[v.index()];
}

std::string_view kindName(const NodeContent& v) {
  static constexpr std::string_view names[] = {"<nil>", "[]Node", "[]byte", "string", "JID", "int64", "uint64", "bool"};
  return names[v.index()];
}

}  // namespace tandri
