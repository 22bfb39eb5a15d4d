// The seed writers of the fuzz targets: `<program> <dir>` writes one input per file, named
// seed-0, seed-1, ... in the order given. Header only: seed writers are programs of the fuzz
// build and link nothing else of the library.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace pv::fuzz {

// Each seed is a container of bytes (std::string, pv::Bytes). 0 when every file was written, else
// a message on stderr and 1 (2 for a wrong command line): the program's exit status.
template <class Seed>
int writeSeeds(int argc, char** argv, const std::vector<Seed>& seeds) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(seeds[i].data(), 1, seeds[i].size(), f) == seeds[i].size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace pv::fuzz
