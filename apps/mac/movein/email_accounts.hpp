// The e-mail accounts of the old install: the "email-accounts" item holds a JSON array of objects
// whose "address" texts name one app-password account each, "email-app-password:" followed by
// the address in lower case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace postvine::movein {

inline constexpr const char* kEmailPasswordPrefix = "email-app-password:";

// Lower case by Unicode's default rules.
std::string emailPasswordAccount(std::string_view address);
// The lower-cased, non-empty "address" texts, in order, duplicates kept; empty when the value is
// not a JSON array of objects (nested at most 256 deep).
std::vector<std::string> emailAddresses(pv::ByteView value);

}  // namespace postvine::movein
