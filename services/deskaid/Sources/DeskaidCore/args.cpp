/*
 * Turns the words after a subcommand into an options value or a usage error. Each parser walks its
 * arguments from left to right and stops at the first problem, so the order of the tests decides
 * which message the user sees. Both width options share one number parser and one error text.
 */
#include "services/deskaid/Sources/DeskaidCore/args.hpp"

namespace deskaid {

namespace {

// Repeats kMinWidth and kMaxWidth as text, so it has to change with them.
const char* const kWidthError = "--width needs a number from 64 to 1600";

}  // namespace

// The number stops growing once it is above the maximum: "160000" gives 1600, then 16000, and the
// last digit is only checked for being a digit. The final range test refuses it.
std::optional<int> parseWidth(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Covers the empty text and a lone sign.
  if (i == text.size()) return std::nullopt;
  long long v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Anything past the upper bound is out of range whatever digits follow; stop before overflow.
    if (v <= kMaxWidth) v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (v < kMinWidth || v > kMaxWidth) return std::nullopt;
  return static_cast<int>(v);
}

Parsed<ContactsCommand> parseContactsArgs(Args args) {
  if (args.empty()) return ContactsList{true};
  const std::string& first = args[0];
  ContactsCommand cmd;
  if (first == "--no-photos") cmd = ContactsList{false};
  else if (first == "status") cmd = ContactsStatus{};
  else if (first == "authorize") cmd = ContactsAuthorize{};
  else if (first == "token") cmd = ContactsToken{};
  else return usageError("unknown contacts command " + first);
  // Tested after the first word, so an unknown command is reported ahead of any surplus argument.
  if (args.size() > 1) return usageError("unexpected " + args[1]);
  return cmd;
}

Parsed<PdfPreviewOptions> parsePdfPreviewArgs(Args args) {
  PdfPreviewOptions o;
  // Options come in pairs, so i always stands on a name.
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--width") return usageError("unexpected " + args[i]);
    if (i + 1 >= args.size()) return usageError(kWidthError);
    auto w = parseWidth(args[i + 1]);
    if (!w) return usageError(kWidthError);
    o.width = *w;
  }
  return o;
}

Parsed<VideoPosterOptions> parseVideoPosterArgs(Args args) {
  VideoPosterOptions o;
  bool havePath = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--width") {
      // Stays empty when --width is the last word, so a missing value and a bad one give the same
      // message.
      std::optional<int> w;
      if (i + 1 < args.size()) w = parseWidth(args[i + 1]);
      if (!w) return usageError(kWidthError);
      o.width = *w;
      ++i;
    } else if (havePath || (!a.empty() && a[0] == '-')) {
      return usageError("unexpected " + a);
    } else {
      // An empty argument also lands here and uses up the one path; the check after the loop then
      // refuses it.
      o.path = a;
      havePath = true;
    }
  }
  if (o.path.empty()) return usageError("video-poster needs a path");
  return o;
}

Parsed<ServiceAccount> parseServiceAccount(Args args) {
  // Being optional, these tell an option not yet seen from one already given, which is how
  // duplicates are found.
  std::optional<std::string> service, account;
  if (args.empty()) return usageError("missing --service");
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    // The value test comes first: an unknown option without a value reports the missing value.
    if (i + 1 >= args.size() || args[i + 1].empty()) return usageError("missing value for " + name);
    const std::string& value = args[i + 1];
    if (name == "--service") {
      if (service) return usageError("duplicate --service");
      service = value;
    } else if (name == "--account") {
      if (account) return usageError("duplicate --account");
      account = value;
    } else {
      return usageError("unknown option " + name);
    }
  }
  if (!service) return usageError("missing --service");
  if (!account) return usageError("missing --account");
  return ServiceAccount{*service, *account};
}

}  // namespace deskaid
