// Argument parsers of the helper's subcommands. Each takes the arguments after its subcommand
// word and returns the options or a UsageError; none prints or touches a platform service, so
// argument errors are always reported before any work starts.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/exit_code.hpp"

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace deskaid {

using Args = std::span<const std::string>;

// "contacts" [--no-photos] | status | authorize | token
struct ContactsList { bool photos = true; bool operator==(const ContactsList&) const = default; };
struct ContactsStatus { bool operator==(const ContactsStatus&) const = default; };
struct ContactsAuthorize { bool operator==(const ContactsAuthorize&) const = default; };
struct ContactsToken { bool operator==(const ContactsToken&) const = default; };
using ContactsCommand = std::variant<ContactsList, ContactsStatus, ContactsAuthorize, ContactsToken>;
Parsed<ContactsCommand> parseContactsArgs(Args args);

// "pdf-preview" [--width <px>]...; the last --width counts.
struct PdfPreviewOptions {
  int width = 600;
  bool operator==(const PdfPreviewOptions&) const = default;
};
Parsed<PdfPreviewOptions> parsePdfPreviewArgs(Args args);

// "video-poster" with one path and any number of --width <px>, in any order.
struct VideoPosterOptions {
  int width = 640;
  std::string path;
  bool operator==(const VideoPosterOptions&) const = default;
};
Parsed<VideoPosterOptions> parseVideoPosterArgs(Args args);

// "--service" S "--account" A in either order, each exactly once with a non-empty value.
struct ServiceAccount {
  std::string service;
  std::string account;
  bool operator==(const ServiceAccount&) const = default;
};
Parsed<ServiceAccount> parseServiceAccount(Args args);

// A preview or poster width: optional sign, decimal digits only, 64 to 1600.
std::optional<int> parseWidth(const std::string& text);

inline constexpr int kMinWidth = 64;
inline constexpr int kMaxWidth = 1600;

}  // namespace deskaid
