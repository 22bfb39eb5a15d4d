#include "tandri/store/sqlstore/sql_util.hpp"

namespace tandri::store::sql {

std::string placeholders(size_t first, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; i++) {
    if (i) out += ',';
    out += '?';
    out += std::to_string(first + i);
  }
  return out;
}

}  // namespace tandri::store::sql
