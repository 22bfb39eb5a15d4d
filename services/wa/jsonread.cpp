#include "services/wa/jsonread.hpp"

#include "common/encoding.hpp"
#include "services/wa/http.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <sstream>

namespace pv::wa {

using nlohmann::json;

namespace {

const json* node(const void* p) { return static_cast<const json*>(p); }

}  // namespace

std::optional<JsonObject> JsonObject::parseFirst(std::string_view text) {
  auto root = std::make_shared<json>();
  try {
    // operator>> reads exactly one value and leaves the rest of the stream unread.
    std::istringstream in{std::string(text)};
    in >> *root;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (root->is_null()) *root = json::object();
  if (!root->is_object()) return std::nullopt;
  const void* n = root.get();
  return JsonObject(std::shared_ptr<const void>(root, root.get()), n);
}

const void* JsonObject::find(std::string_view key) const {
  const json& o = *node(node_);
  if (auto it = o.find(std::string(key)); it != o.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (equalFold(it.key(), key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

bool JsonObject::GetString(std::string_view key, std::string& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool JsonObject::getInt(std::string_view key, int64_t& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool JsonObject::getUint32(std::string_view key, uint32_t& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_number_integer()) return false;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(u);
    return true;
  }
  int64_t i = v->get<int64_t>();
  if (i < 0 || i > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
  out = static_cast<uint32_t>(i);
  return true;
}

bool JsonObject::getDouble(std::string_view key, double& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool JsonObject::GetBool(std::string_view key, bool& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool JsonObject::GetBool(std::string_view key, std::optional<bool>& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool JsonObject::getStrings(std::string_view key, std::vector<std::string>& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_array()) return false;
  out.clear();
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

bool JsonObject::getObject(std::string_view key, std::optional<JsonObject>& out) const {
  const json* v = node(find(key));
  if (!v) return true;
  if (!v->is_object()) return false;
  out = JsonObject(root_, v);
  return true;
}

bool JsonObject::getBytes(std::string_view key, std::string& out) const {
  std::string b64;
  if (!GetString(key, b64)) return false;
  if (b64.empty()) return true;
  auto bytes = pv::base64Decode(b64, pv::B64::Std);
  if (!bytes) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
}

}  // namespace pv::wa
