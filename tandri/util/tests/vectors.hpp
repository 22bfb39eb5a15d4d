// Reads the published test vectors under PV_SHARED_DIR/vectors.
#pragma once

#include "common/encoding.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>

namespace tandri::testvec {

// The stream is checked before parsing, so a wrong path is reported by name and not as a JSON
// syntax error.
inline nlohmann::json load(const std::string& rel) {
  std::ifstream in(std::string(PV_SHARED_DIR) + "/vectors/" + rel);
  if (!in) throw std::runtime_error("missing vector file " + rel);
  return nlohmann::json::parse(in);
}

// Throws when v is not a JSON string.
inline pv::Bytes hex(const nlohmann::json& v) { return pv::hexDecode(v.get<std::string>()).value(); }

}  // namespace tandri::testvec
