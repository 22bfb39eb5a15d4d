/*
 * Resolves libcurl's entry points at run time and hands them out as a table of function pointers.
 * The first call of either public function does the loading, and its outcome is kept in one
 * static. A failed load is kept too, so it is not tried again in the same process.
 */
#include "tandri/curl/curl_api.hpp"

#include <dlfcn.h>


namespace tandri::curl {

namespace {

// The soname of libcurl's version-7-and-later interface (unchanged since 2006).
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  Api api{};
  bool ok = false;
  std::string error;
};

// The cast gives dlsym's untyped address the type of the slot it fills, so each slot's signature
// must match libcurl's.
template <class F>
bool bind(void* lib, const char* name, F& out, std::string& error) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (!out) error = std::string(kSoname) + " has no " + name;
  return out != nullptr;
}

Loaded load() {
  Loaded l;
  // Kept loaded for the life of the process: handles and libcurl's global state live in it.
  void* lib = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    l.error = std::string("cannot load ") + kSoname + (why ? std::string(": ") + why : std::string());
    return l;
  }
  CURLcode (*globalInit)(long) = nullptr;
  // The chain stops at the first missing symbol, so the error names that one, and curl_global_init
  // is not run for an incomplete table.
  bool all = bind(lib, "curl_global_init", globalInit, l.error) && bind(lib, "curl_easy_init", l.api.easy_init, l.error) &&
             bind(lib, "curl_easy_setopt", l.api.easy_setopt, l.error) &&
             bind(lib, "curl_easy_perform", l.api.easy_perform, l.error) &&
             bind(lib, "curl_easy_getinfo", l.api.easy_getinfo, l.error) &&
             bind(lib, "curl_easy_cleanup", l.api.easy_cleanup, l.error) &&
             bind(lib, "curl_easy_strerror", l.api.easy_strerror, l.error) &&
             bind(lib, "curl_slist_append", l.api.slist_append, l.error) &&
             bind(lib, "curl_slist_free_all", l.api.slist_free_all, l.error);
  if (!all) return l;
  // easy_strerror is already bound here, which the message below relies on.
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.error = std::string("curl_global_init failed: ") + l.api.easy_strerror(rc);
    return l;
  }
  l.ok = true;
  return l;
}

const Loaded& loadedOnce() {
  static const Loaded l = load();  // C++ guarantees one initialisation, other callers wait for it
  return l;
}

}  // namespace

const Api* api() {
  const Loaded& l = loadedOnce();
  return l.ok ? &l.api : nullptr;
}

const std::string& loadError() { return loadedOnce().error; }

}  // namespace tandri::curl
