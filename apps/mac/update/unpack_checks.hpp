// What an update archive may hold, checked twice: from its central directory before anything is
// unpacked, and on the unpacked tree before the bundle is accepted (the directory is the sender's
// word; the tree is what the unpacking tool actually wrote).
//
// Before: at most maxArchiveEntries entries and maxUnpackedBytes declared in all; stored or
// deflated, not encrypted; every name relative, '/'-separated, without empty, "." or ".."
// components, backslashes or NUL bytes (the unpacking tool would strip a "../" and write the entry
// anyway), named once, and not below an entry that is a symbolic link (writing through a link).
// After: only folders, regular files and symbolic links; the same count and size bounds on what
// is there; every link relative and free of ".." components, so that it resolves below its own
// folder, inside the bundle, however links chain.
#pragma once

#include "apps/mac/update/update_settings.hpp"
#include "apps/mac/update/zip_directory.hpp"

#include <filesystem>
#include <vector>

namespace postvine::update {

pv::Status checkArchiveEntries(const std::vector<ZipEntry>& entries, const UpdateSettings& limits);

// The largest size any one entry declares: the unpacking tool's file-size limit.
std::uint64_t largestEntry(const std::vector<ZipEntry>& entries);

pv::Status checkUnpackedTree(const std::filesystem::path& root, const UpdateSettings& limits);

}  // namespace postvine::update
