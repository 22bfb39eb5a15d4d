// The upgrade files as compiled into the program (generated from sql/*.sql at build time).
#pragma once

#include <string_view>
#include <vector>

namespace tandri::store::upgrades {

struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};

const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace tandri::store::upgrades
