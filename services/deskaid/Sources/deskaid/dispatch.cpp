/*
 * Matches the first argument against fixed, case-sensitive words and hands the remaining arguments
 * to that command, whose status becomes the result. Contacts, PDF and video arguments are parsed
 * here first, so a parse error ends in one error line and the usage status before the port or
 * module is asked for.
 */
#include "services/deskaid/Sources/deskaid/dispatch.hpp"

#include "services/deskaid/Sources/DeskaidCore/exit_code.hpp"
#include "services/deskaid/Sources/deskaid/usage.hpp"

namespace deskaid {

int32_t dispatch(const std::vector<std::string>& argv, const Platform& platform, Io& io) {
  if (argv.empty()) {
    io.usage();
    return ExitCode::usage;
  }
  const std::string& sub = argv[0];
  // A view into argv, which must outlive it; the empty check above makes subspan(1) valid.
  Args rest = Args(argv).subspan(1);
  if (sub == "keychain") return keychainCommand(rest, platform.keychain(), io);
  if (sub == "contacts") {
    auto cmd = parseContactsArgs(rest);
    if (!cmd) {
      io.errorLine(cmd.error().message);
      return ExitCode::usage;
    }
    return contactsCommand(*cmd, platform.contacts(), io);
  }
  // A command run by a module: its arguments are checked here, before the module is loaded.
  auto moduleCommand = [&](const auto& parsed, const auto& run) -> int32_t {
    // The parsed form serves only as a check: the module gets the raw strings and parses them
    // itself.
    if (!parsed) {
      io.errorLine(parsed.error().message);
      return ExitCode::usage;
    }
    return run(std::vector<std::string>(rest.begin(), rest.end()), io);
  };
  if (sub == "pdf-preview") return moduleCommand(parsePdfPreviewArgs(rest), platform.pdfPreview);
  if (sub == "video-poster") return moduleCommand(parseVideoPosterArgs(rest), platform.videoPoster);
  if (sub == "uiauto" || sub == "perms") {
    io.errorLine(sub + " not implemented yet");
    return ExitCode::notImplemented;
  }
  if (sub == "--version" || sub == "version") {
    io.out("postvine deskaid " + std::string(kVersion) + "\n");
    return ExitCode::ok;
  }
  io.usage();
  return ExitCode::usage;
}

}  // namespace deskaid
