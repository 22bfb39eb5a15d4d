// Seeds of zip_directory_fuzz: a small bundle, one with a thousand entries, both also with ZIP64
// end records and extra fields, names that leave the folder, a link with an entry below it, and a
// comment that hides a second end record.
#include "apps/mac/update/tests/zip_writer.hpp"

#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using postvine::update::testing::writeZip;
  using postvine::update::testing::ZipItem;
  if (argc < 2) return 1;
  const std::string d = argv[1];
  int n = 0;
  auto put = [&](const std::string& bytes) { std::ofstream(d + "/seed" + std::to_string(n++), std::ios::binary) << bytes; };
  const std::vector<ZipItem> bundle{{"Postvine.app/", "", 040755},
                                    {"Postvine.app/Info.plist", "<plist/>"},
                                    {"Postvine.app/Postvine", "#!/bin/sh\n", 0100755}};
  put(writeZip(bundle));
  put(writeZip(bundle, true));
  std::vector<ZipItem> many;
  for (int i = 0; i < 1000; ++i) many.push_back({"Postvine.app/Resources/f" + std::to_string(i), std::string(i % 7, 'x')});
  put(writeZip(many));
  put(writeZip(many, true));
  put(writeZip({{"Postvine.app/../../evil", "x"}}));
  put(writeZip({{"Postvine.app/Resources", "/etc", 0120777}, {"Postvine.app/Resources/x", "y"}}));
  put(writeZip(bundle, false, writeZip({{"hidden", "z"}})));
  return 0;
}
