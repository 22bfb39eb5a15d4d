// Entry point of libdeskaid_keychain.so (see modules.hpp).
#include "services/deskaid/Sources/DeskaidCore/keychain_secret_service.hpp"
#include "services/deskaid/Sources/deskaid/modules.hpp"

extern "C" __attribute__((visibility("default"))) deskaid::Keychain* deskaid_keychain_create() {
  return new deskaid::SecretServiceKeychain();
}
