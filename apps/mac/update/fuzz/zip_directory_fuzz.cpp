// Any bytes as an update archive: its central directory is read and its entries checked as the
// staging does before unpacking. Must never crash, hang, or read outside the input.
#include "apps/mac/update/unpack_checks.hpp"
#include "apps/mac/update/zip_directory.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  postvine::update::UpdateSettings limits;
  limits.maxArchiveEntries = 5000;
  limits.maxUnpackedBytes = std::uint64_t{1} << 32;
  auto entries = postvine::update::readZipDirectory(pv::ByteView(data, size), limits.maxArchiveEntries);
  if (entries) (void)postvine::update::checkArchiveEntries(*entries, limits);
  return 0;
}
