// WhatsApp media: the media types and their key expansion, the media connection, the download and
// upload of encrypted files, and the media-retry exchange with the phone.
//
// Stored form of an encrypted file on a media host:
//   AES-256-CBC(cipherKey, iv, plaintext with PKCS#7 padding) ‖ HMAC-SHA256(macKey, iv ‖ ciphertext)[0:10]
// with (iv, cipherKey, macKey, refKey) = HKDF-SHA256(mediaKey, no salt, info = MediaType text, 112)
// cut 16/32/32/32. fileEncSHA256 is the SHA-256 of the whole stored file, fileSHA256 that of the
// plaintext. Unencrypted (newsletter) media is stored as the plaintext alone.
//
// Transfers run on libcurl with certificate and host-name checks always on, trusting what the chat
// dial trusts (ChatEndpoint::HTTP: a test build adds its test CA there). Downloads stream: the
// encrypted SHA-256, the MAC and the plaintext SHA-256 are computed while the body arrives and the
// plaintext goes to a sink; an upload encrypts once into a spool file (ciphertext only) and sends
// that. No error text of a transfer carries its URL or query (an upload URL holds the credential).
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/util/unix_time.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace tandri {

namespace events {
struct MediaRetry;
}
struct Node;

// The HKDF info text of a media key; at the same time the name of the kind of media.
using MediaType = std::string;
inline const MediaType MediaImage = "WhatsApp Image Keys";
inline const MediaType MediaAudio = "WhatsApp Audio Keys";
inline const MediaType MediaVideo = "WhatsApp Video Keys";
inline const MediaType MediaDocument = "WhatsApp Document Keys";
inline const MediaType MediaStickerPack = "WhatsApp Sticker Pack Keys";
inline const MediaType MediaHistory = "WhatsApp History Keys";
inline const MediaType MediaGroupHistory = "Group History";
inline const MediaType MediaAppState = "WhatsApp App State Keys";
inline const MediaType MediaLinkThumbnail = "WhatsApp Link Thumbnail Keys";

// Schema record full name ("WAWebProtobufsE2E.ImageMessage") → media type; empty when none.
MediaType classToMediaType(std::string_view recordName);
// Media type → the host's type word ("image", "md-msg-hist", …); empty when unknown.
std::string mediaTypeToMMSType(const MediaType& t);

extern const pv::Error ErrNoMediaHosts;          // "no media hosts"
extern const pv::Error ErrInvalidMediaPath;      // "media path contains characters not allowed in a request"

// What a downloadable item offers. Schema records are wrapped with downloadableRecord.
class DownloadableMessage {
 public:
  virtual ~DownloadableMessage() = default;
  virtual std::string GetDirectPath() const = 0;
  virtual pv::Bytes GetFileEncSHA256() const = 0;
  virtual pv::Bytes GetFileSHA256() const = 0;
  virtual pv::Bytes GetMediaKey() const = 0;
  // The plaintext's length as the message states it; 0 when it states none. A download stops at
  // the stored file this length makes (padding and MAC included) instead of reading on.
  virtual uint64_t GetFileLength() const { return 0; }
  // The MediaTypeable answer; empty for an item that is a schema record (its record name decides).
  virtual MediaType OwnMediaType() const { return {}; }
  // The schema record name ("WAWebProtobufsE2E.VideoMessage"), or empty.
  virtual std::string RecordName() const { return {}; }
};
// A view of a schema record with the fields directPath, fileEncSHA256, fileSHA256, mediaKey and
// fileLength (found by name through reflection); the record must outlive the view.
std::unique_ptr<DownloadableMessage> downloadableRecord(const google::protobuf::Message& record);
MediaType GetMediaType(const DownloadableMessage& item);

struct MediaKeys {
  pv::SecureBytes iv, cipherKey, macKey, refKey;
};
MediaKeys getMediaKeys(pv::ByteView mediaKey, const MediaType& type);

struct MediaConnHost {
  std::string Hostname;
};
struct MediaConn {
  std::string Auth;
  int64_t AuthTTL = 0;
  int64_t TTL = 0;
  int64_t MaxBuckets = 0;
  TimePoint FetchedAt{};
  std::vector<MediaConnHost> Hosts;
  TimePoint Expiry() const { return saturatingAdd(FetchedAt, saturatingDuration(TTL, kSecond)); }
};

struct UploadResponse {
  std::string URL, DirectPath, Handle, ObjectID;
  pv::Bytes MediaKey, FileEncSHA256, FileSHA256;
  uint64_t FileLength = 0;
  pv::Bytes StreamingSidecar;
};

// How a transfer's checks run (tandri/media_passes.hpp): its bytes in blocks of `block` bytes, at
// most `inFlight` bytes of blocks alive per transfer (four blocks at least), and the hash passes
// on worker threads of their own once more than `parallelFrom` bytes have passed; a smaller file
// keeps to the transferring thread, where starting threads costs more than it saves (on loopback a
// 64 KiB download is faster inline, a 256 KiB one on workers).
struct MediaPassLimits {
  size_t block = size_t(128) << 10;
  size_t inFlight = size_t(2) << 20;
  uint64_t parallelFrom = uint64_t(128) << 10;
};

// Where a download's plaintext goes. `restart` is called before every attempt after the first
// (a retry or another host): the sink drops what it has.
class MediaSink {
 public:
  virtual ~MediaSink() = default;
  virtual pv::Status write(pv::ByteView chunk) = 0;
  virtual pv::Status restart() = 0;
};

// Reads up to `out.size()` bytes; 0 at the end of the data.
using MediaReader = std::function<pv::Result<size_t>(std::span<uint8_t> out)>;

// The 10-byte chunk MACs of a video's uploaded bytes: HMAC-SHA256(macKey, 16 bytes before the
// chunk (the IV for the first) ‖ chunk)[0:10] for each 65536-byte chunk.
pv::Result<pv::Bytes> makeStreamingSidecar(pv::ByteView iv, pv::ByteView macKey, const MediaReader& reader);

// The first half of an upload whose plaintext arrives piecewise (a request body): every write is
// hashed, AES-256-CBC encrypted and MACed at once, and only the ciphertext goes to an unlinked spool
// file in the client's spool folder; finish() adds the padding and the 10-byte MAC and, for video,
// computes the sidecar over the spool. Client::FinishUpload then sends the spool. Start one with
// Client::StartUpload; the spool file goes with the encryptor. After a failed write or finish the
// encryptor refuses everything.
class MediaEncryptor {
 public:
  static pv::Result<std::unique_ptr<MediaEncryptor>> start(const MediaType& type, const std::string& spoolDir,
                                                             const MediaPassLimits& limits = {});
  ~MediaEncryptor();
  MediaEncryptor(const MediaEncryptor&) = delete;
  MediaEncryptor& operator=(const MediaEncryptor&) = delete;
  pv::Status write(pv::ByteView plaintext);
  pv::Status finish();
  uint64_t length() const;  // plaintext bytes written so far
  const MediaType& mediaType() const;

  struct Impl;

 private:
  friend class Client;
  explicit MediaEncryptor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// --- media retry -----------------------------------------------------------------------------
struct MediaRetryCiphertext {
  pv::Bytes ciphertext;  // sealed ServerErrorReceipt with its 16-byte tag
  pv::Bytes iv;          // the 12-byte nonce
};
pv::Result<MediaRetryCiphertext> encryptMediaRetryReceipt(const std::string& messageID, pv::ByteView mediaKey);
pv::Result<std::shared_ptr<events::MediaRetry>> parseMediaRetryNotification(const Node& node);

// The decoded answer of the phone (the fields of MediaRetryNotification that callers act on).
struct MediaRetryResult {
  std::string StanzaID;
  std::string DirectPath;
  int Result = 0;  // GENERAL_ERROR 0, SUCCESS 1, NOT_FOUND 2, DECRYPTION_ERROR 3
  pv::Bytes MessageSecret;
};
inline constexpr int MediaRetrySuccess = 1;
pv::Result<MediaRetryResult> DecryptMediaRetryNotification(const events::MediaRetry& evt, pv::ByteView mediaKey);

}  // namespace tandri
