// libFuzzer target: vCard files of the address book, read as the contacts listing reads them. The
// first input byte: bit 0 asks for photos, bit 1 puts the rest of the input into two files of
// the book instead of one (so that cards with the same UID in different files merge); the rest is
// the file's text. VCardContacts::enumerate lists the book folder (both passes: the UID index,
// then the merge that reads later cards again from their offsets), and every contact becomes
// its JSON line as the listing prints it. Oracle: no crash, leak or sanitizer report.
#include "services/deskaid/Sources/DeskaidCore/contacts.hpp"
#include "services/deskaid/Sources/DeskaidCore/contacts_vcard.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace deskaid;
namespace fs = std::filesystem;

namespace {

// Under the fuzzer's work folder (its current folder), one per process, so that parallel runs
// and a run killed before its exit leave nothing behind outside that folder.
fs::path bookFolder() {
  std::string tmpl = (fs::current_path() / "vcard-book-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void writeFile(const fs::path& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path book = bookFolder();
  static const struct Remove {
    ~Remove() {
      std::error_code ec;
      fs::remove_all(book, ec);
    }
  } remove;
  if (size == 0) return 0;
  const bool photos = data[0] & 1;
  writeFile(book / "a.vcf", data + 1, size - 1);
  std::error_code ec;
  if (data[0] & 2) {
    writeFile(book / "b.vcf", data + 1, size - 1);
  } else {
    fs::remove(book / "b.vcf", ec);
  }
  VCardContacts contacts(book);
  (void)contacts.enumerate(photos, [](const RawContact& c) { (void)makeContactRecord(c).jsonLine(); });
  return 0;
}
