// libFuzzer target: vCard files of the address book, read as the contacts listing reads them. The
// first input byte: bit 0 asks for photos, bit 1 puts the rest of the input into two files of
// the book instead of one (so that cards with the same UID in different files merge); the rest is
// the file's text. VCardContacts::enumerate lists the book folder (both passes: the UID index,
// then the merge that reads later cards again from their offsets), and every contact becomes
// its JSON line as the listing prints it. Oracle: no crash, leak or sanitizer report.
#include "services/deskaid/Sources/DeskaidCore/contacts.hpp"
#include "services/deskaid/Sources/DeskaidCore/contacts_vcard.hpp"

#include "common/fuzz_work_folder.hpp"

#include <filesystem>

using namespace deskaid;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Under the fuzzer's work folder, not the system's temporary folder.
  static const pv::fuzz::WorkFolder book("vcard-book");
  if (size == 0) return 0;
  const bool photos = data[0] & 1;
  pv::fuzz::writeWhole(book / "a.vcf", data + 1, size - 1);
  std::error_code ec;
  if (data[0] & 2) {
    pv::fuzz::writeWhole(book / "b.vcf", data + 1, size - 1);
  } else {
    fs::remove(book / "b.vcf", ec);
  }
  VCardContacts contacts(book.path());
  (void)contacts.enumerate(photos, [](const RawContact& c) { (void)makeContactRecord(c).jsonLine(); });
  return 0;
}
