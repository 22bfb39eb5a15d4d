/*
 * Builds a SetupError and returns its pv::Error form, payload included.
 */
#include "apps/mac/core/setup_error.hpp"

namespace postvine {

pv::Error setupError(const char* code, const char* message) { return SetupError{code, message}.error(); }

}  // namespace postvine
