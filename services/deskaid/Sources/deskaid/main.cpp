// `Postvine Helper`: keychain items, contacts, PDF previews and video posters on the command line.
// Reads only its arguments and standard input; every run ends with one exit status.
#include "services/deskaid/Sources/DeskaidCore/contacts_vcard.hpp"
#include "services/deskaid/Sources/DeskaidCore/exit_code.hpp"
#include "services/deskaid/Sources/deskaid/dispatch.hpp"
#include "services/deskaid/Sources/deskaid/modules.hpp"
#include "services/deskaid/Sources/deskaid/std_io.hpp"

#include <malloc.h>

#include <memory>
#include <optional>

int main(int argc, char** argv) {
  // A run is short and its memory goes back with the process: large buffers (a document, a
  // bitmap, a JPEG and its base64, poppler's and FreeType's working memory) come from the heap
  // and reuse what an earlier one freed, instead of each being a fresh mapping whose pages the
  // kernel faults in and zeroes again. (The threshold is glibc's largest; anything above it is
  // mapped as before.)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::unique_ptr<deskaid::Keychain> keychain;
  std::optional<deskaid::VCardContacts> contacts;
  deskaid::Platform platform{
      [&]() -> deskaid::Keychain& {
        if (!keychain) keychain = deskaid::loadKeychainModule();
        return *keychain;
      },
      [&]() -> deskaid::Contacts& {
        return contacts ? *contacts : contacts.emplace(deskaid::VCardContacts::defaultFolder());
      },
      deskaid::runPdfModule,
      deskaid::runVideoModule,
  };
  deskaid::StdIo io;
  int32_t status = deskaid::dispatch(args, platform, io);
  // A result that never fully reached standard output is no success. (A reader that closed the
  // pipe ends the process with SIGPIPE before this point, which its parent sees as a failure too.)
  if (status == deskaid::ExitCode::ok && io.outputFailed()) status = deskaid::ExitCode::usage;
  return status;
}
