#include "services/deskaid/Sources/deskaid/modules.hpp"

#include "services/deskaid/Sources/DeskaidCore/exit_code.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace deskaid {

namespace {

// A symbol of a module beside this executable, never one found through the library search path.
// Modules stay loaded until the process ends.
void* moduleSymbol(const char* module, const char* symbol) {
  std::error_code ec;
  // The link gives the executable's real path, whatever the working directory or argv[0].
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  // A path with a slash makes dlopen skip its search; RTLD_NOW makes unresolved functions fail
  // here, not in the middle of a command.
  void* handle = dlopen((exe.parent_path() / module).c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle ? dlsym(handle, symbol) : nullptr;
}

// Lets callers use a Keychain without a null check; a missing module shows up as an ordinary
// status of each call.
class UnavailableKeychain final : public Keychain {
 public:
  int32_t copy(const KeychainItem&, std::optional<pv::SecureBytes>&) override { return KeychainStatus::notAvailable; }
  int32_t add(const KeychainItem&, pv::ByteView) override { return KeychainStatus::notAvailable; }
  int32_t update(const KeychainItem&, pv::ByteView) override { return KeychainStatus::notAvailable; }
  int32_t remove(const KeychainItem&) override { return KeychainStatus::notAvailable; }
};

}  // namespace

namespace {

// Runs a command's module; without it, the command's "<kind>-error unavailable" line.
template <class Fn>
int32_t runModule(const char* module, const char* symbol, const char* errorKind, int32_t status,
                  const std::vector<std::string>& args, Io& io) {
  auto fn = reinterpret_cast<Fn>(moduleSymbol(module, symbol));
  if (!fn) {
    io.errorLine(std::string(errorKind) + "-error unavailable");
    return status;
  }
  return fn(&args, &io);
}

}  // namespace

int32_t runPdfModule(const std::vector<std::string>& args, Io& io) {
  return runModule<DeskaidPdfPreviewFn>(kPdfModule, kPdfPreviewSymbol, "pdf", ExitCode::pdfError, args, io);
}

int32_t runVideoModule(const std::vector<std::string>& args, Io& io) {
  return runModule<DeskaidVideoPosterFn>(kVideoModule, kVideoPosterSymbol, "video", ExitCode::videoError, args, io);
}

std::unique_ptr<Keychain> loadKeychainModule() {
  auto fn = reinterpret_cast<DeskaidKeychainCreateFn>(moduleSymbol(kKeychainModule, kKeychainCreateSymbol));
  if (!fn) return std::make_unique<UnavailableKeychain>();
  // The module creates the object with new and the caller owns it from here; since the library is
  // never closed, its destructor code is still mapped at deletion.
  return std::unique_ptr<Keychain>(fn());
}

}  // namespace deskaid
