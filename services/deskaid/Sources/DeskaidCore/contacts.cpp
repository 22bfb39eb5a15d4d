/*
 * Runs the contacts subcommands against the Contacts port and writes their results through Io. The
 * command picks one of four branches; listing and the token first pass a permission check, while
 * authorize may ask for permission and wait for the answer. Listed contacts are cleaned into
 * records, gathered as lines and written in batches. Each branch returns the exit code, and
 * failures also write one error line.
 */
#include "services/deskaid/Sources/DeskaidCore/contacts.hpp"

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "services/deskaid/Sources/DeskaidCore/exit_code.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace deskaid {

namespace {

// White space and line breaks, Unicode's as well as ASCII's.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trimmed(std::string_view s) {
  // e stays 0 until a non-space is met, as every later value is at least 1. For " ab " b becomes 1
  // and e ends at 3. An invalid byte counts as non-space and is kept.
  size_t b = 0, e = 0;  // [b, e): from the first to past the last non-space code point
  for (size_t i = 0; i < s.size();) {
    auto d = pv::utf8::decode(s, i);
    if (!(d.valid && isSpace(d.cp))) {
      if (e == 0) b = i;
      e = i + d.len;
    }
    i += d.len;
  }
  return e == 0 ? std::string() : std::string(s.substr(b, e - b));
}

namespace {

// A value of nothing but white space becomes absent, like one never set.
std::optional<std::string> trimmedOrAbsent(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> trimmedList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t = trimmed(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Returns the exit code as well, so that a caller can report and leave in one statement.
int32_t notAuthorized(Io& io, int status) {
  io.errorLine("contacts-not-authorized status=" + statusWord(status));
  return ExitCode::notAuthorized;
}

// The answer of a permission request: written once by the completion, read by the waiter.
struct AnswerCell {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> granted;
};

int32_t authorize(Contacts& contacts, Io& io, const ContactsSettings& settings) {
  int st = contacts.authorizationStatus();
  if (st == ContactsAuthorization::restricted || st == ContactsAuthorization::denied) return notAuthorized(io, st);
  if (st == ContactsAuthorization::authorized) {
    io.out("authorized\n");
    return ExitCode::ok;
  }
  // Shared with the completion, which may outlive this function when no answer came in time.
  auto cell = std::make_shared<AnswerCell>();
  // The mutex must not be held during this call: a completion may run inside it, as that of
  // MemoryContacts does, and would block on the lock.
  contacts.requestAccess([cell](bool granted) {
    std::lock_guard lock(cell->mu);
    // The first answer stands.
    if (!cell->granted) cell->granted = granted;
    cell->cv.notify_all();
  });
  bool granted;
  {
    std::unique_lock lock(cell->mu);
    // The condition is tested before sleeping, so an answer given before the wait began is not
    // missed. The wait releases the mutex, which lets the completion in.
    cell->cv.wait_for(lock, settings.authorizeTimeout, [&] { return cell->granted.has_value(); });
    // No answer in time counts as a refusal.
    granted = cell->granted.value_or(false);
  }
  if (granted) {
    io.out("authorized\n");
    return ExitCode::ok;
  }
  // Read again, because the request may have changed the status since the start.
  return notAuthorized(io, contacts.authorizationStatus());
}

// Returns true when access is granted; otherwise has written the error line.
bool requireAccess(Contacts& contacts, Io& io) {
  int st = contacts.authorizationStatus();
  // Values above authorized, which statusWord renders as "other-4" and so on, also count as access
  // here.
  if (st >= ContactsAuthorization::authorized) return true;
  notAuthorized(io, st);
  return false;
}

int32_t token(Contacts& contacts, Io& io) {
  if (!requireAccess(contacts, io)) return ExitCode::notAuthorized;
  auto t = contacts.currentHistoryToken();
  if (!t) {
    io.errorLine("contacts-error no-token");
    return ExitCode::contactsError;
  }
  io.out(pv::base64Encode(*t) + "\n");
  return ExitCode::ok;
}

int32_t list(bool photos, Contacts& contacts, Io& io, const ContactsSettings& settings) {
  if (!requireAccess(contacts, io)) return ExitCode::notAuthorized;
  std::string batch;
  auto err = contacts.enumerate(photos, [&](const RawContact& raw) {
    batch += makeContactRecord(raw).jsonLine();
    // Tested after a whole record is added, so a batch never splits a line but may exceed the
    // limit by up to one record.
    if (batch.size() > settings.batchBytes) {
      io.out(batch);
      batch.clear();
    }
  });
  // Comes before the error check, so contacts met before a failure are still written.
  if (!batch.empty()) io.out(batch);
  if (!err) return ExitCode::ok;
  // Access can also be refused during the enumeration; that gives the same line and exit code as a
  // denied status.
  if (err->domain == kContactsErrorDomain && err->code == kContactsAccessDenied) {
    return notAuthorized(io, ContactsAuthorization::denied);
  }
  io.errorLine("contacts-error domain=" + err->domain + " code=" + std::to_string(err->code));
  return ExitCode::contactsError;
}

}  // namespace

std::string statusWord(int status) {
  switch (status) {
    case ContactsAuthorization::notDetermined: return "not-determined";
    case ContactsAuthorization::restricted: return "restricted";
    case ContactsAuthorization::denied: return "denied";
    case ContactsAuthorization::authorized: return "authorized";
    default: return "other-" + std::to_string(status);
  }
}

ContactRecord makeContactRecord(const RawContact& raw) {
  ContactRecord r;
  r.id = raw.id;
  r.name = trimmedOrAbsent(raw.fullName);
  r.given = trimmedOrAbsent(raw.given);
  r.family = trimmedOrAbsent(raw.family);
  r.nickname = trimmedOrAbsent(raw.nickname);
  r.org = trimmedOrAbsent(raw.org);
  // Set only for organizations; for anyone else the field keeps its default.
  if (raw.isOrganization) r.company = true;
  r.phones = trimmedList(raw.phones);
  r.emails = trimmedList(raw.emails);
  // Present but empty image data is treated as no photo.
  if (raw.thumbnail && !raw.thumbnail->empty()) r.photo = pv::base64Encode(*raw.thumbnail);
  return r;
}

int32_t contactsCommand(const ContactsCommand& cmd, Contacts& contacts, Io& io, const ContactsSettings& settings) {
  if (auto* l = std::get_if<ContactsList>(&cmd)) return list(l->photos, contacts, io, settings);
  if (std::holds_alternative<ContactsAuthorize>(cmd)) return authorize(contacts, io, settings);
  if (std::holds_alternative<ContactsToken>(cmd)) return token(contacts, io);
  // Only the status command is left here. It succeeds whatever the status is, since the word
  // itself is the answer.
  io.out(statusWord(contacts.authorizationStatus()) + "\n");
  return ExitCode::ok;
}

}  // namespace deskaid
