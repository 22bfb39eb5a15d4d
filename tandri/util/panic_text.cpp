/*
 * Builds the text of a caught exception and of the calling thread's stack from the C++ ABI and
 * backtrace calls.
 */
#include "tandri/util/panic_text.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace tandri {

namespace {

std::string demangle(const char* name) {
  if (!name) return "unknown exception";
  int status = 0;
  // The demangled name comes from malloc, hence std::free; on failure the raw name is returned.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string exceptionText() {
  std::exception_ptr p = std::current_exception();
  if (!p) return "no exception";
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = demangle(type ? type->name() : nullptr);
  try {
    // An exception_ptr gives no access to the object, so it is rethrown to reach what().
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return name + ": " + e.what();
  } catch (...) {
    return name;
  }
}

std::string stackText() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  if (n <= 1) return {};
  // One malloc'd block holds the array and its strings, so one free is enough; if it is null, each
  // frame prints as "?".
  std::unique_ptr<char*, void (*)(void*)> names(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    if (!out.empty()) out += '\n';
    out += names ? names.get()[i] : "?";
  }
  return out;
}

}  // namespace tandri
