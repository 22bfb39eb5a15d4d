#include "tandri/binary/node.hpp"

#include "tandri/binary/attrs.hpp"

#include <algorithm>
#include <cstring>

namespace tandri {
namespace {

bool keyLess(const AttrMap::Entry& e, std::string_view key) { return e.first < key; }

}  // namespace

AttrMap::AttrMap(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) set(e.first, e.second);
}

const AttrValue* AttrMap::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, keyLess);
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

void AttrMap::set(std::string key, AttrValue value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), keyLess);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, std::move(key), std::move(value));
  }
}

bool AttrMap::erase(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, keyLess);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

void AttrMap::finish() {
  // One pass: strictly increasing keys are already sorted and free of repeats, the usual case.
  if (std::adjacent_find(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return !(a.first < b.first); }) == entries_.end())
    return;
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  // Of equal keys the last one read wins: keep the last of each run.
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
    out.push_back(std::move(entries_[i]));
  }
  entries_ = std::move(out);
}

Blob::Blob(pv::Bytes bytes) {
  len_ = bytes.size();
  buf_ = std::make_shared<const pv::Bytes>(std::move(bytes));
}

bool Blob::operator==(const Blob& o) const {
  return len_ == o.len_ && (len_ == 0 || std::memcmp(data(), o.data(), len_) == 0);
}

const NodeList& Node::GetChildren() const {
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
  static constexpr std::string_view names[] = {"<nil>", "string", "JID", "int64", "uint64", "bool"};
  return names[v.index()];
}

std::string_view kindName(const NodeContent& v) {
  static constexpr std::string_view names[] = {"<nil>", "[]Node", "[]byte", "string", "JID", "int64", "uint64", "bool"};
  return names[v.index()];
}

}  // namespace tandri
