// The headers of an HTTP request as the test servers record them: names in lower case, the
// values of a repeated header joined with ", ". Works on any field list whose entries have
// name_string() and value() (Beast's), without including it.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace tandri::testing {

template <class Fields>
std::map<std::string, std::string> lowerCaseHeaders(const Fields& fields) {
  std::map<std::string, std::string> headers;
  for (const auto& f : fields) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto& v = headers[name];
    v = v.empty() ? std::string(f.value()) : v + ", " + std::string(f.value());
  }
  return headers;
}

}  // namespace tandri::testing
