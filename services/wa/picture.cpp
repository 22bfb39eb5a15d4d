// Profile pictures for the parent: the picture query's answer mapped to a status, and the
// download of a new picture with libcurl (loaded on first use) under the rules in lookups.hpp.
#include "services/wa/lookups.hpp"

#include "tandri/curl/curl_api.hpp"
#include "tandri/errors.hpp"
#include "tandri/types/protocol_constants.hpp"


namespace pv::wa {

namespace {

// Input shorter than the pattern never matches, so callers need no length check for it.
bool startsWith(pv::ByteView d, std::initializer_list<uint8_t> pattern) {
  if (d.size() < pattern.size()) return false;
  size_t i = 0;
  for (uint8_t b : pattern) {
    if (d[i++] != b) return false;
  }
  return true;
}

// Body collector: fails the transfer once more than the limit arrived.
struct Body {
  std::string data;
  bool tooLarge = false;
};

size_t onData(char* ptr, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  // Tested before appending, so data never grows past maxPictureBytes; a body of exactly that size
  // is accepted.
  if (b->data.size() + len > maxPictureBytes) {
    b->tooLarge = true;
    // Taking fewer bytes than offered makes libcurl end the transfer with a write error.
    return 0;
  }
  b->data.append(ptr, len);
  return len;
}

// libcurl calls this repeatedly during a transfer, and a nonzero result aborts it. An ended
// context thus stops the download before its timeout.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const tandri::Context*>(user)->done() ? 1 : 0;
}

}  // namespace

bool pictureHostOK(std::string_view url, bool loopback) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  // The authority ends at the first slash, question mark or hash, so a matching name later in the
  // path or query does not count.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;  // no user info
  // Cuts off a port. Without a colon rfind gives npos and the whole authority is kept.
  std::string_view host = authority.substr(0, authority.rfind(':'));
  if (authority.find(']') != std::string_view::npos) return false;  // an IPv6 literal is no WhatsApp host
  if (loopback && host == "127.0.0.1") return true;
  const std::string_view domain = tandri::WhatsAppNetworkDomain;
  if (host == domain) return true;
  // The character before the suffix has to be a dot: for a domain D, "a.D" passes and "aD" does
  // not.
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// Judges by the leading bytes alone. Formats that downloadPicture turns down are still named here,
// and unknown data gets the generic type.
std::string sniffImageType(pv::ByteView d) {
  pv::ByteView head = d.subspan(0, std::min<size_t>(d.size(), 512));
  if (startsWith(head, {0x00, 0x00, 0x01, 0x00}) || startsWith(head, {0x00, 0x00, 0x02, 0x00})) return "image/x-icon";
  if (startsWith(head, {'B', 'M'})) return "image/bmp";
  if (startsWith(head, {'G', 'I', 'F', '8', '7', 'a'}) || startsWith(head, {'G', 'I', 'F', '8', '9', 'a'})) {
    return "image/gif";
  }
  // Bytes 4 to 7 hold the RIFF size and are skipped. Eight bytes plus the six of "WEBPVP" make 14,
  // which also keeps subspan(8) in range.
  if (head.size() >= 14 && startsWith(head, {'R', 'I', 'F', 'F'}) && startsWith(head.subspan(8), {'W', 'E', 'B', 'P', 'V', 'P'})) {
    return "image/webp";
  }
  if (startsWith(head, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (startsWith(head, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  return "application/octet-stream";
}

// Returns the body first and its type second. Each failure, from a refused URL to an unwanted
// type, gives the same errPictureDownload.
pv::Result<std::pair<std::string, std::string>> downloadPicture(const tandri::Context& ctx, const std::string& url,
                                                                const PictureHTTP& http) {
  if (!pictureHostOK(url, http.testLoopbackHost)) return pv::fail(errPictureDownload);
  const tandri::curl::Api* api = tandri::curl::api();
  if (!api) return pv::fail(errPictureDownload);
  CURL* c = api->easy_init();
  if (!c) return pv::fail(errPictureDownload);
  Body body;
  // libcurl does not copy this list, so it has to outlive the transfer and is freed only after the
  // handle.
  curl_slist* resolve = nullptr;
  for (const auto& r : http.testResolve) resolve = api->slist_append(resolve, r.c_str());
  api->easy_setopt(c, CURLOPT_URL, url.c_str());
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Only the given URL went through pictureHostOK, so redirects are not followed; a 302 fails the
  // status test below.
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which does not suit a program with several
  // threads.
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(http.timeout).count()));
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // libcurl calls the progress function only when this is 0; without it an ended context would go
  // unnoticed.
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  api->easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  if (resolve) api->easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_blob ca{};
  if (!http.testExtraCAPEM.empty()) {
    ca.data = const_cast<char*>(http.testExtraCAPEM.data());
    ca.len = http.testExtraCAPEM.size();
    ca.flags = CURL_BLOB_COPY;
    api->easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  CURLcode rc = api->easy_perform(c);
  long status = 0;
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  api->easy_cleanup(c);
  api->slist_free_all(resolve);
  // libcurl reports CURLE_OK for a completed 404 as well, so the status needs its own test.
  if (rc != CURLE_OK || status != 200 || body.tooLarge || body.data.empty()) return pv::fail(errPictureDownload);
  std::string type = sniffImageType(pv::view(body.data));
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp") return pv::fail(errPictureDownload);
  return std::pair{std::move(body.data), std::move(type)};
}

// Passes the known ID along with the query, and downloads only when the answer names a different
// picture.
pv::Result<Picture> fetchPicture(const tandri::Context& ctx, const pictureGetter& get, const tandri::JID& addr,
                                 const std::string& known, const PictureHTTP& http) {
  tandri::GetProfilePictureParams params;
  params.Preview = true;
  params.ExistingID = known;
  auto info = get(ctx, addr, params);
  if (!info) {
    // These two errors are answers about the picture, so they become statuses; other errors are
    // returned as failures.
    if (pv::is(info.error(), tandri::ErrProfilePictureNotSet)) return Picture{"none", "", "", ""};
    if (pv::is(info.error(), tandri::ErrProfilePictureUnauthorized)) return Picture{"hidden", "", "", ""};
    return pv::fail(info.error());
  }
  // A success without info means no change, which makes sense only against a known ID; with none
  // it is reported as "none".
  if (!*info) return known.empty() ? Picture{"none", "", "", ""} : Picture{"unchanged", known, "", ""};
  if (!known.empty() && (*info)->ID == known) return Picture{"unchanged", known, "", ""};
  auto got = downloadPicture(ctx, (*info)->URL, http);
  if (!got) return pv::fail(got.error());
  // The pair's order is turned round here: Picture takes the type before the bytes.
  return Picture{"set", (*info)->ID, std::move(got->second), std::move(got->first)};
}

}  // namespace pv::wa
