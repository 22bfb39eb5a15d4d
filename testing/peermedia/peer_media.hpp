// PeerMedia: what a fake peer does with media, written from the protocol's description on OpenSSL
// and libcurl alone (none of the client's media code), so that it checks the client rather than
// agreeing with it. Test-only.
//
// Stored form of a file on a media host:
//   AES-256-CBC(cipherKey, iv, plaintext, PKCS#7) ‖ HMAC-SHA256(macKey, iv ‖ ciphertext)[0:10]
// with iv ‖ cipherKey ‖ macKey ‖ refKey = HKDF-SHA256(mediaKey, no salt, info = the media type's
// text ("WhatsApp Image Keys", …), 112 bytes) cut 16/32/32/32; fileEncSHA256 is the SHA-256 of the
// stored file, fileSHA256 that of the plaintext.
//
// A download is "GET https://<host><directPath>&hash=<fileEncSHA256, URL-safe base64 with
// padding>&mms-type=<type word>&__wa-mms=", trusting only the given CA; the receiver checks the
// encrypted hash, the MAC, the padding, the plaintext hash and the length before it believes a byte.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace WAWebProtobufsE2E {
class Message;
}

namespace tandri::testing {

struct SealedMedia {
  pv::Bytes file;  // what the host stores
  pv::Bytes mediaKey, fileSHA256, fileEncSHA256;
};
// Seals `plain` under a new random media key (or the given one).
SealedMedia sealMedia(pv::ByteView plain, const std::string& mediaType, pv::ByteView mediaKey = {});

// The media record of a message (image, video, audio or document), as a receiver reads it.
struct MediaRef {
  std::string record;     // "image", "video", "audio" or "document"
  std::string mediaType;  // the HKDF info of its keys
  std::string mmsType;    // the host's type word
  std::string mimetype, directPath, fileName;
  pv::Bytes mediaKey, fileSHA256, fileEncSHA256;
  uint64_t fileLength = 0;
  bool ptt = false;
  uint32_t seconds = 0;
  std::string caption;
};
std::optional<MediaRef> mediaRefOf(const WAWebProtobufsE2E::Message& m);

// Downloads the record's file from `host` ("127.0.0.1:<port>") and opens it with every check.
pv::Result<pv::Bytes> fetchMedia(const std::string& host, const std::string& caPEM, const MediaRef& ref);
// The checks and decryption alone, on a stored file.
pv::Result<pv::Bytes> openMedia(pv::ByteView file, const MediaRef& ref);

// n >= 4 bytes that look like a JPEG: the start and end markers around varied content.
std::string jpegLike(size_t n);

}  // namespace tandri::testing
