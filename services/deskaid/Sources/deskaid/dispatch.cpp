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
  if (sub == "pdf-preview") {
    auto opts = parsePdfPreviewArgs(rest);
    if (!opts) {
      io.errorLine(opts.error().message);
      return ExitCode::usage;
    }
    return platform.pdfPreview(std::vector<std::string>(rest.begin(), rest.end()), io);
  }
  if (sub == "video-poster") {
    auto opts = parseVideoPosterArgs(rest);
    if (!opts) {
      io.errorLine(opts.error().message);
      return ExitCode::usage;
    }
    return platform.videoPoster(std::vector<std::string>(rest.begin(), rest.end()), io);
  }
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
