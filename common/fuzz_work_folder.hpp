// For fuzz targets whose reader takes a file: a folder of the target's own under the fuzzer's
// work folder (its current folder, where the runner starts it), so that nothing is written
// outside that folder and parallel runs do not share files; removed when the process exits.
// Header only, like the seed writers' helpers: it links nothing else of the library.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pv::fuzz {

class WorkFolder {
 public:
  // "<current folder>/<prefix>-XXXXXX"; a folder that cannot be made ends the run.
  explicit WorkFolder(const std::string& prefix) {
    std::string tmpl = (std::filesystem::current_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~WorkFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// `size` bytes as the whole of `file`; a write that fails ends the run (the input never reached
// the reader).
inline void writeWhole(const std::filesystem::path& file, const uint8_t* data, size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

}  // namespace pv::fuzz
