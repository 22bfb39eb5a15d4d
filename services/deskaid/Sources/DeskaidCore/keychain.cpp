#include "services/deskaid/Sources/DeskaidCore/keychain.hpp"

#include "services/deskaid/Sources/DeskaidCore/exit_code.hpp"

#include <string>

namespace deskaid {

namespace {

// A delete that keeps succeeding means the store reports items it never removes; stop after
// this many rounds instead of spinning.
constexpr int kMaxDeletes = 16;

int32_t fail(Io& io, const char* op, int32_t status) {
  io.errorLine(std::string("keychain-error op=") + op + " OSStatus=" + std::to_string(status));
  return ExitCode::keychain;
}

int32_t get(const KeychainItem& item, Keychain& kc, Io& io) {
  std::optional<pv::SecureBytes> data;
  int32_t st = kc.copy(item, data);
  if (st == KeychainStatus::success && !data) st = KeychainStatus::toolFailure;
  if (st == KeychainStatus::success) {
    io.out(data->view());
    return ExitCode::ok;
  }
  if (st == KeychainStatus::itemNotFound) {
    io.errorLine("not-found");
    return ExitCode::notFound;
  }
  return fail(io, "get", st);
}

int32_t set(const KeychainItem& item, Keychain& kc, Io& io) {
  pv::SecureBytes secret;
  // No limit of our own: the secret is held whole, as the keychain will hold it.
  if (!io.readInput(secret, SIZE_MAX - 1)) return fail(io, "set", KeychainStatus::toolFailure);
  if (secret.empty()) {
    io.errorLine("empty secret on stdin");
    return ExitCode::usage;
  }
  int32_t st = kc.add(item, secret.view());
  if (st == KeychainStatus::duplicateItem) st = kc.update(item, secret.view());
  if (st != KeychainStatus::success) return fail(io, "set", st);
  return ExitCode::ok;
}

int32_t remove(const KeychainItem& item, Keychain& kc, Io& io) {
  for (int i = 0; i < kMaxDeletes; ++i) {
    int32_t st = kc.remove(item);
    if (st == KeychainStatus::itemNotFound) return ExitCode::ok;
    if (st != KeychainStatus::success) return fail(io, "delete", st);
  }
  return fail(io, "delete", KeychainStatus::toolFailure);
}

}  // namespace

int32_t keychainCommand(Args args, Keychain& keychain, Io& io) {
  if (args.empty()) {
    io.usage();
    return ExitCode::usage;
  }
  const std::string& verb = args[0];
  // Options are parsed before the verb is looked at: an unknown verb with bad options reports
  // the option error.
  auto item = parseServiceAccount(args.subspan(1));
  if (!item) {
    io.errorLine(item.error().message);
    return ExitCode::usage;
  }
  if (verb == "get") return get(*item, keychain, io);
  if (verb == "set") return set(*item, keychain, io);
  if (verb == "delete") return remove(*item, keychain, io);
  io.errorLine("unknown keychain command " + verb);
  return ExitCode::usage;
}

}  // namespace deskaid
