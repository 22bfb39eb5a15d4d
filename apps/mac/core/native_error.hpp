// The error the page sees: a stable snake-case `code` and a sentence for people.
#pragma once

#include <string>

#include "common/error.hpp"

namespace postvine {

struct NativeError {
  std::string code, message;
  static NativeError badArgs(std::string message) { return {"bad_args", std::move(message)}; }
  // As a thrown error of an action handler.
  pv::Error error() const { return pv::Error::withPayload(message, *this); }
};

// Errors of other components that carry a code and a message for the page (for example setup
// errors) attach this payload; the page receives both fields unchanged.
struct CodedError {
  std::string code, message;
};

}  // namespace postvine
