// Seeds of pdf_preview_fuzz: documents like those of the PDF tests (one and three pages, crop
// boxes, each rotation, a wide and a tall page, a page of zero size, no pages at all, a broken
// cross-reference table), and qpdf's encryptions of one of them with and without a user
// password, each behind a width byte.
#include "services/deskaid/Sources/DeskaidCore/fuzz/made_seeds.hpp"
#include "services/deskaid/Sources/DeskaidCore/tests/pdf_writer.hpp"

#include "common/fuzz_seeds.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using deskaid::test::makePdf;
  using deskaid::test::Page;
  if (argc != 2) return 2;
  std::vector<std::string> docs = {
      makePdf({Page{}}),
      makePdf({Page{}, Page{"0 0 200 100"}, Page{}}),
      makePdf({Page{"0 0 595 842", "50 100 300 400"}}),
      makePdf({Page{"0 0 595 842", "", 90}}),
      makePdf({Page{"0 0 595 842", "", 180}}),
      makePdf({Page{"-100 -50 500 300", "", 270}}),
      makePdf({Page{"0 0 14400 10"}}),
      makePdf({Page{"0 0 10 14400"}}),
      makePdf({Page{"0 0 0 0"}}),
      makePdf({}),
  };
  std::string broken = docs[0];
  broken.replace(broken.rfind("startxref"), 9, "startxrfe");
  docs.push_back(broken);
  const std::string dir = argv[1], plain = dir + "/plain.pdf.tmp";
  if (FILE* f = std::fopen(plain.c_str(), "wb")) {
    const std::string& doc = docs[1];
    const bool written = std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
    if (std::fclose(f) == 0 && written) {
      for (const char* user : {"user-pw", ""}) {
        const std::string out = dir + "/encrypted.pdf.tmp";
        if (deskaid::fuzz::runQuietly({"qpdf", "--encrypt", user, "owner-pw", "256", "--", plain, out})) {
          if (auto bytes = deskaid::fuzz::readWhole(out)) docs.push_back(*bytes);
        }
        std::remove(out.c_str());
      }
    }
    std::remove(plain.c_str());
  }
  std::vector<std::string> seeds;
  for (size_t i = 0; i < docs.size(); ++i) seeds.push_back(static_cast<char>(i % 8) + docs[i]);
  return pv::fuzz::writeSeeds(argc, argv, seeds);
}
