// "contacts" [--no-photos] | status | authorize | token: the user's address book as JSON lines,
// the permission word, a permission request, and the opaque change-history token.
//
// The address book is reached through the Contacts port; the commands own everything else: the
// status words, the waiting for a permission answer, the record rules (trimming, dropping empty
// entries) and the batched output, which never holds more than one batch (a little over 64 KiB)
// plus one contact.
#pragma once

#include "common/bytes.hpp"
#include "services/deskaid/Sources/DeskaidCore/args.hpp"
#include "services/deskaid/Sources/DeskaidCore/io.hpp"
#include "services/deskaid/Sources/DeskaidCore/records.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace deskaid {

namespace ContactsAuthorization {
inline constexpr int notDetermined = 0;
inline constexpr int restricted = 1;
inline constexpr int denied = 2;
inline constexpr int authorized = 3;
}  // namespace ContactsAuthorization

// The error domain whose code 100 means that the store refused access.
inline constexpr const char* kContactsErrorDomain = "CNErrorDomain";
inline constexpr int kContactsAccessDenied = 100;

// One contact as the store has it, before the record's rules apply.
struct RawContact {
  std::string id;
  std::optional<std::string> fullName, given, family, nickname, org;
  bool isOrganization = false;
  std::vector<std::string> phones, emails;
  std::optional<pv::Bytes> thumbnail;  // only filled when photos were asked for
};

struct ContactsError {
  std::string domain;
  int64_t code = 0;
};

class Contacts {
 public:
  virtual ~Contacts() = default;
  virtual int authorizationStatus() = 0;
  // Asks for access; `done(granted)` may run later and on any thread, at most once.
  virtual void requestAccess(std::function<void(bool granted)> done) = 0;
  virtual std::optional<pv::Bytes> currentHistoryToken() = 0;
  // Calls `each` for every contact in the store's order; an error ends the enumeration.
  virtual std::optional<ContactsError> enumerate(bool photos, const std::function<void(const RawContact&)>& each) = 0;
};

struct ContactsSettings {
  std::chrono::milliseconds authorizeTimeout{300'000};  // how long "authorize" waits for an answer
  size_t batchBytes = 65'535;                           // output is written once a batch exceeds this
};

std::string statusWord(int status);
// `s` without leading and trailing white space and line breaks (Unicode's as well as ASCII's).
std::string trimmed(std::string_view s);
ContactRecord makeContactRecord(const RawContact& raw);

int32_t contactsCommand(const ContactsCommand& cmd, Contacts& contacts, Io& io, const ContactsSettings& settings = {});

}  // namespace deskaid
