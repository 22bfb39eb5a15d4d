// What a caught exception says about itself, for the "panicked" error lines of the client
// ("…: %v\n%s": the failure, then a stack).
//
// exceptionText() is called inside a catch block and names the exception in flight: its
// demangled dynamic type, then ": " and what() for a std::exception ("std::runtime_error: boom");
// only the type for anything else ("int"). stackText() is the calling thread's stack as
// backtrace(3) gives it, one frame a line, innermost first, the helper's own frame left out; at a
// catch site that is the stack of the code that caught, since the thrower's frames are unwound by
// then. Empty when the platform gives none.
#pragma once

#include <string>

namespace tandri {

std::string exceptionText();
std::string stackText();

}  // namespace tandri
