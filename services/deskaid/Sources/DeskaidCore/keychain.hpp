// "keychain get|set|delete --service S --account A": one generic-password item of the user's
// default keychain, named by service and account, with its secret as raw bytes on stdin/stdout.
//
// The port mirrors the four keychain calls the command needs and answers with the keychain's
// numeric result codes, so that the command's rules (add, then update on a duplicate; delete until
// nothing matches) and its "OSStatus=" numbers are the same over every back end. Secrets pass only
// through SecureBytes and the standard streams.
#pragma once

#include "common/bytes.hpp"
#include "services/deskaid/Sources/DeskaidCore/args.hpp"
#include "services/deskaid/Sources/DeskaidCore/io.hpp"

#include <cstdint>
#include <optional>

namespace deskaid {

namespace KeychainStatus {
inline constexpr int32_t success = 0;
inline constexpr int32_t itemNotFound = -25300;
inline constexpr int32_t duplicateItem = -25299;
inline constexpr int32_t notAvailable = -25291;          // no keychain service to talk to
inline constexpr int32_t interactionNotAllowed = -25308;  // locked, and unlocking was refused
// The tool's own code for a call that reported success without doing what it must
// (a read without data, a delete that never runs out of items).
inline constexpr int32_t toolFailure = -67671;
}  // namespace KeychainStatus

using KeychainItem = ServiceAccount;

// A store of generic-password items that are not synchronised to other devices.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // Reads the one matching item. On success `data` holds its secret (nullopt: the call gave none).
  virtual int32_t copy(const KeychainItem& item, std::optional<pv::SecureBytes>& data) = 0;
  // Adds a new item; duplicateItem when one with this service and account exists.
  virtual int32_t add(const KeychainItem& item, pv::ByteView secret) = 0;
  // Replaces the secret of the matching items.
  virtual int32_t update(const KeychainItem& item, pv::ByteView secret) = 0;
  // Deletes the matching items; itemNotFound when there were none.
  virtual int32_t remove(const KeychainItem& item) = 0;
};

// The "keychain" subcommand with the arguments after it; returns the exit status.
int32_t keychainCommand(Args args, Keychain& keychain, Io& io);

}  // namespace deskaid
