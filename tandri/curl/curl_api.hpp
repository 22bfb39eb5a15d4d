// libcurl, loaded on first use. The service makes HTTPS requests only for media and profile
// pictures, and libcurl with the libraries it needs (GnuTLS, Kerberos, LDAP, SSH, RTMP, IDN: about
// 25 of them) costs every start of the program its loading and relocation and a few megabytes of
// mapped pages, though most runs never transfer a file. So the program does not link it: the
// first transfer loads it (dlopen of the system's libcurl.so.4, whose interface this header's
// types describe) and runs curl_global_init once, under a lock, before any handle exists.
//
// This header is the libcurl wrapper itself and names libcurl's types; it is included only by the
// .cpp files that make transfers, never by another header.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tandri::curl {

// The entry points used here, with libcurl's own signatures.
struct Api {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded and initialised library, or nullptr when it cannot be loaded (then `loadError`
// says why). Safe to call from any thread; the first call loads, later ones only read.
const Api* api();
const std::string& loadError();

}  // namespace tandri::curl
