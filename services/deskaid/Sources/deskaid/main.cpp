// `Postvine Helper`: keychain items, contacts, PDF previews and video posters on the command line.
// Reads only its arguments and standard input; every run ends with one exit status.
#include "services/deskaid/Sources/DeskaidCore/contacts_vcard.hpp"
#include "services/deskaid/Sources/DeskaidCore/exit_code.hpp"
#include "services/deskaid/Sources/deskaid/dispatch.hpp"
#include "services/deskaid/Sources/deskaid/modules.hpp"
#include "services/deskaid/Sources/deskaid/std_io.hpp"

#include <memory>
#include <optional>

int main(int argc, char** argv) {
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
      deskaid::runVideoModule,
  };
  deskaid::StdIo io;
  int32_t status = deskaid::dispatch(args, platform, io);
  // A result that never fully reached standard output is no success. (A reader that closed the
  // pipe ends the process with SIGPIPE before this point, which its parent sees as a failure too.)
  if (status == deskaid::ExitCode::ok && io.outputFailed()) status = deskaid::ExitCode::usage;
  return status;
}
