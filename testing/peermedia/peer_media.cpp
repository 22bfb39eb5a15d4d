/*
 * Encrypts and decrypts media files in their stored form and fetches them from a media host.
 * sealMedia expands the media key, encrypts, appends the MAC and hashes both forms; openMedia
 * takes the same steps backwards and stops at the first check that fails. mediaRefOf collects from
 * a message the fields that fetchMedia needs to build its URL and openMedia needs to verify the
 * result. The functions share no state, so everything passes through SealedMedia, MediaRef and the
 * derived Keys.
 */
#include "testing/peermedia/peer_media.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "waE2E/WAWebProtobufsE2E.pb.h"

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace tandri::testing {
namespace {

struct Keys {
  pv::Bytes iv, cipherKey, macKey;
};

// Derives the keys from the media key, with the type's text as HKDF info, so the same media key
// gives different keys for an image and a video. A failing OpenSSL call aborts the process, as
// there is no error return.
Keys expand(pv::ByteView mediaKey, const std::string& mediaType) {
  pv::Bytes out(112);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> h(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                 EVP_PKEY_CTX_free);
  size_t len = out.size();
  if (EVP_PKEY_derive_init(h.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(h.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(h.get(), mediaKey.data(), static_cast<int>(mediaKey.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(h.get(), reinterpret_cast<const uint8_t*>(mediaType.data()),
                                  static_cast<int>(mediaType.size())) != 1 ||
      EVP_PKEY_derive(h.get(), out.data(), &len) != 1) {
    std::abort();
  }
  // Bytes 0-15 are the IV, 16-47 the cipher key and 48-79 the MAC key; the last 32 of the 112 are
  // not used here.
  return {pv::Bytes(out.begin(), out.begin() + 16), pv::Bytes(out.begin() + 16, out.begin() + 48),
          pv::Bytes(out.begin() + 48, out.begin() + 80)};
}

pv::Bytes sha256(pv::ByteView b) {
  pv::Bytes d(32);
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// HMAC-SHA256(key, iv ‖ data), first 10 bytes.
pv::Bytes mac10(const Keys& k, pv::ByteView data) {
  pv::Bytes in(k.iv);
  in.insert(in.end(), data.begin(), data.end());
  uint8_t out[32];
  size_t n = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k.macKey.data(), k.macKey.size(), in.data(), in.size(), out,
            sizeof out, &n);
  return pv::Bytes(out, out + 10);
}

pv::Result<pv::Bytes> cbc(bool encrypt, const Keys& k, pv::ByteView in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Padding adds 1 to 16 bytes, so one extra block is enough: 20 bytes become 32, and 16 also
  // become 32.
  pv::Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_CipherInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, k.cipherKey.data(), k.iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(c.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(c.get(), out.data() + n1, &n2) != 1) {
    // When decrypting, the final step fails if the padding is malformed or the input is not a
    // whole number of 16-byte blocks.
    return pv::fail(encrypt ? "encryption failed" : "bad padding");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// A template because the four record types are separate generated classes that offer the same
// accessors. What only some of them have, such as caption or seconds, is added by mediaRefOf.
template <class R>
MediaRef refOf(const R& r, std::string record, std::string mediaType, std::string mmsType) {
  MediaRef m;
  m.record = std::move(record);
  m.mediaType = std::move(mediaType);
  m.mmsType = std::move(mmsType);
  m.mimetype = r.mimetype();
  m.directPath = r.directpath();
  m.mediaKey = pv::toBytes(r.mediakey());
  m.fileSHA256 = pv::toBytes(r.filesha256());
  m.fileEncSHA256 = pv::toBytes(r.fileencsha256());
  m.fileLength = r.filelength();
  return m;
}

// libcurl's write callback. Returning less than it was offered makes libcurl abort the transfer
// with a write error, which is how the 256 MiB bound takes effect.
size_t collect(char* p, size_t size, size_t n, void* into) {
  auto* body = static_cast<pv::Bytes*>(into);
  if (body->size() + size * n > (256u << 20)) return 0;  // bounded: a test file is never this large
  body->insert(body->end(), p, p + size * n);
  return size * n;
}

}  // namespace

// An empty mediaKey asks for a random one of 32 bytes. A 20-byte plaintext gives 32 bytes of
// ciphertext and, with the 10-byte MAC, a file of 42 bytes.
SealedMedia sealMedia(pv::ByteView plain, const std::string& mediaType, pv::ByteView mediaKey) {
  SealedMedia s;
  s.mediaKey.assign(mediaKey.begin(), mediaKey.end());
  if (s.mediaKey.empty()) {
    s.mediaKey.resize(32);
    RAND_bytes(s.mediaKey.data(), 32);
  }
  Keys k = expand(s.mediaKey, mediaType);
  s.file = cbc(true, k, plain).value();
  pv::Bytes mac = mac10(k, s.file);
  s.file.insert(s.file.end(), mac.begin(), mac.end());
  s.fileSHA256 = sha256(plain);
  // Taken after the MAC is appended, because this hash covers the whole stored file.
  s.fileEncSHA256 = sha256(s.file);
  return s;
}

// The first kind present wins, in the order tested here. Fields that a kind lacks keep their
// defaults, and a message with none of the four gives nullopt.
std::optional<MediaRef> mediaRefOf(const WAWebProtobufsE2E::Message& m) {
  if (m.has_imagemessage()) {
    MediaRef r = refOf(m.imagemessage(), "image", "WhatsApp Image Keys", "image");
    r.caption = m.imagemessage().caption();
    return r;
  }
  if (m.has_videomessage()) {
    MediaRef r = refOf(m.videomessage(), "video", "WhatsApp Video Keys", "video");
    r.seconds = m.videomessage().seconds();
    r.caption = m.videomessage().caption();
    return r;
  }
  if (m.has_audiomessage()) {
    MediaRef r = refOf(m.audiomessage(), "audio", "WhatsApp Audio Keys", "audio");
    r.ptt = m.audiomessage().ptt();
    r.seconds = m.audiomessage().seconds();
    return r;
  }
  if (m.has_documentmessage()) {
    MediaRef r = refOf(m.documentmessage(), "document", "WhatsApp Document Keys", "document");
    r.fileName = m.documentmessage().filename();
    r.caption = m.documentmessage().caption();
    return r;
  }
  return std::nullopt;
}

pv::Result<pv::Bytes> openMedia(pv::ByteView file, const MediaRef& ref) {
  if (ref.fileEncSHA256.size() != 32 || sha256(file) != ref.fileEncSHA256) {
    return pv::fail("the stored file's SHA-256 is not fileEncSHA256");
  }
  // At least one byte must remain in front of the 10-byte MAC; this check also keeps the split
  // below within the file.
  if (file.size() <= 10) return pv::fail("the stored file is too short");
  Keys k = expand(ref.mediaKey, ref.mediaType);
  pv::ByteView ct = file.first(file.size() - 10), mac = file.last(10);
  pv::Bytes want = mac10(k, ct);
  // The MAC is compared in constant time and before decryption, so altered ciphertext never
  // reaches the padding check.
  if (CRYPTO_memcmp(want.data(), mac.data(), 10) != 0) return pv::fail("the MAC does not match");
  auto plain = cbc(false, k, ct);
  if (!plain) return plain;
  if (sha256(*plain) != ref.fileSHA256) return pv::fail("the plaintext's SHA-256 is not fileSHA256");
  if (plain->size() != ref.fileLength) {
    return pv::fail(pv::format("the plaintext has %d bytes, fileLength says %d", plain->size(), ref.fileLength));
  }
  return plain;
}

pv::Result<pv::Bytes> fetchMedia(const std::string& host, const std::string& caPEM, const MediaRef& ref) {
  if (ref.directPath.empty() || ref.directPath[0] != '/') return pv::fail("the record has no direct path");
  // The hash is joined on with '&', so directPath is expected to carry a query string already.
  std::string url = "https://" + host + ref.directPath + "&hash=" + pv::base64Encode(ref.fileEncSHA256, pv::B64::Url) +
                    "&mms-type=" + ref.mmsType + "&__wa-mms=";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  pv::Bytes body;
  // curl_blob takes a non-const pointer, hence the cast; CURL_BLOB_COPY makes libcurl keep its own
  // copy.
  curl_blob ca{const_cast<char*>(caPEM.data()), caPEM.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) return pv::fail(pv::format("download: %s", curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports success for HTTP error statuses too, and does not follow redirects by default,
  // so anything but 200 is refused here.
  if (status != 200) return pv::fail(pv::format("download: status %d", status));
  return openMedia(body, ref);
}

std::string jpegLike(size_t n) {
  std::string b(n, '\0');
  // The i / 7 term keeps the content from repeating every 256 bytes: index 0 gives 0, while index
  // 256 gives 36.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  b[0] = '\xFF', b[1] = '\xD8', b[2] = '\xFF', b[n - 2] = '\xFF', b[n - 1] = '\xD9';
  return b;
}

}  // namespace tandri::testing
