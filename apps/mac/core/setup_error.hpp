// The error a setup or move-in step fails with: a stable snake-case `code` and one sentence for
// people. The page receives both unchanged (the bridge reads them from the CodedError payload), so
// no step maps it to anything else.
#pragma once

#include <string>

#include "apps/mac/core/native_error.hpp"
#include "common/error.hpp"

namespace postvine {

struct SetupError {
  static constexpr const char* domain = "app.tolvex.postvine.setup";
  std::string code, message;
  pv::Error error() const { return pv::Error::withPayload(message, CodedError{code, message}); }
};

// The error value of a SetupError, in one call.
pv::Error setupError(const char* code, const char* message);

}  // namespace postvine
