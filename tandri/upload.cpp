// Upload and deletion. The plaintext is read once, as it arrives: SHA-256, AES-256-CBC and the
// HMAC run over it piece by piece (MediaEncryptor) and the ciphertext with its MAC is spooled to an
// unlinked temporary file (the host's URL needs the encrypted file's hash before the POST starts);
// the video sidecar and the POST then read the spool file. Neither the plaintext nor the
// ciphertext is held in memory whole, and the spool file disappears with its descriptor whatever
// happens.
#include "tandri/client.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/media_crypto.hpp"
#include "tandri/media_http.hpp"
#include "tandri/types/protocol_constants.hpp"
#include "tandri/util/keys.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tandri {
namespace {

constexpr size_t kChunk = 65536;

class SpoolFile {
 public:
  ~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  pv::Status open(const std::string& dir) {
    std::string base = dir.empty() ? std::filesystem::temp_directory_path().string() : dir;
    std::string tmpl = base + "/.media-upload-XXXXXX";
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) return pv::fail(pv::format("failed to create upload spool file: %s", std::strerror(errno)));
    ::unlink(tmpl.c_str());
    return {};
  }
  pv::Status write(pv::ByteView b) {
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return pv::fail(pv::format("failed to write upload spool file: %s", std::strerror(errno)));
      b = b.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  MediaReader reader() {
    ::lseek(fd_, 0, SEEK_SET);
    return [fd = fd_](std::span<uint8_t> out) -> pv::Result<size_t> {
      for (;;) {
        ssize_t n = ::read(fd, out.data(), out.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return pv::fail(pv::format("failed to read upload spool file: %s", std::strerror(errno)));
      }
    };
  }

 private:
  int fd_ = -1;
};

// Form encoding of one query value (keys are fixed words).
std::string formEscape(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

struct MediaEncryptor::Impl {
  MediaType type;
  MediaKeys keys;
  SpoolFile spool;
  media::Sha256 plainSha, encSha;
  media::HmacSha256 mac;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
  std::vector<uint8_t> out = std::vector<uint8_t>(kChunk + 16);
  UploadResponse resp;
  bool finished = false, failed = false;

  // Ciphertext (or the MAC) to the spool, hashed on the way.
  pv::Status emit(pv::ByteView ct, bool macked = true) {
    if (macked) mac.update(ct);
    encSha.update(ct);
    return spool.write(ct);
  }
  pv::Status fail(pv::Error e) {
    failed = true;
    return pv::fail(std::move(e));
  }
};

MediaEncryptor::MediaEncryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaEncryptor::~MediaEncryptor() = default;

pv::Result<std::unique_ptr<MediaEncryptor>> MediaEncryptor::start(const MediaType& mediaType, const std::string& spoolDir) {
  auto m = std::make_unique<Impl>();
  m->type = mediaType;
  m->resp.MediaKey.resize(32);
  randomBytes(m->resp.MediaKey);
  m->keys = getMediaKeys(m->resp.MediaKey, mediaType);
  if (auto st = m->spool.open(spoolDir); !st) return pv::fail(st.error());
  if (!m->cipher ||
      EVP_EncryptInit_ex(m->cipher.get(), EVP_aes_256_cbc(), nullptr, m->keys.cipherKey.data(), m->keys.iv.data()) != 1) {
    return pv::fail(pv::errorf("failed to encrypt file: %w", pv::Error::make("cipher setup failed")));
  }
  m->mac.reset(m->keys.macKey.view());
  m->mac.update(m->keys.iv.view());
  return std::unique_ptr<MediaEncryptor>(new MediaEncryptor(std::move(m)));
}

pv::Status MediaEncryptor::write(pv::ByteView plaintext) {
  Impl& m = *impl_;
  if (m.finished || m.failed) return pv::fail("media encryptor is closed");
  while (!plaintext.empty()) {
    pv::ByteView piece = plaintext.first(std::min(plaintext.size(), kChunk));
    plaintext = plaintext.subspan(piece.size());
    m.plainSha.update(piece);
    int outLen = 0;
    if (EVP_EncryptUpdate(m.cipher.get(), m.out.data(), &outLen, piece.data(), static_cast<int>(piece.size())) != 1) {
      return m.fail(pv::errorf("failed to encrypt file: %w", pv::Error::make("encryption failed")));
    }
    if (auto st = m.emit(pv::ByteView(m.out.data(), static_cast<size_t>(outLen))); !st) return m.fail(st.error());
    m.resp.FileLength += piece.size();
  }
  return {};
}

pv::Status MediaEncryptor::finish() {
  Impl& m = *impl_;
  if (m.finished || m.failed) return pv::fail("media encryptor is closed");
  int outLen = 0;
  if (EVP_EncryptFinal_ex(m.cipher.get(), m.out.data(), &outLen) != 1) {
    return m.fail(pv::errorf("failed to encrypt file: %w", pv::Error::make("padding failed")));
  }
  if (auto st = m.emit(pv::ByteView(m.out.data(), static_cast<size_t>(outLen))); !st) return m.fail(st.error());
  auto full = m.mac.final();
  if (auto st = m.emit(pv::ByteView(full).first(10), false); !st) return m.fail(st.error());
  auto p = m.plainSha.final(), e = m.encSha.final();
  m.resp.FileSHA256.assign(p.begin(), p.end());
  m.resp.FileEncSHA256.assign(e.begin(), e.end());
  if (m.type == MediaVideo) {
    auto sidecar = makeStreamingSidecar(m.keys.iv.view(), m.keys.macKey.view(), m.spool.reader());
    if (!sidecar) return m.fail(sidecar.error());
    m.resp.StreamingSidecar = std::move(*sidecar);
  }
  m.finished = true;
  return {};
}

uint64_t MediaEncryptor::length() const { return impl_->resp.FileLength; }
const MediaType& MediaEncryptor::mediaType() const { return impl_->type; }

pv::Result<std::unique_ptr<MediaEncryptor>> Client::StartUpload(const MediaType& mediaType) {
  return MediaEncryptor::start(mediaType, settings_.mediaSpoolDir);
}

pv::Result<UploadResponse> Client::Upload(const Context& ctx, pv::ByteView plaintext, const MediaType& mediaType) {
  size_t pos = 0;
  MediaReader reader = [&](std::span<uint8_t> out) -> pv::Result<size_t> {
    size_t n = std::min(out.size(), plaintext.size() - pos);
    std::copy_n(plaintext.begin() + static_cast<long>(pos), n, out.begin());
    pos += n;
    return n;
  };
  return UploadFrom(ctx, reader, plaintext.size(), mediaType);
}

pv::Result<UploadResponse> Client::UploadFrom(const Context& ctx, const MediaReader& reader, uint64_t length,
                                              const MediaType& mediaType) {
  auto enc = StartUpload(mediaType);
  if (!enc) return pv::fail(enc.error());
  pv::SecureBytes in(kChunk);
  for (;;) {
    auto n = reader(in.span());
    if (!n) return pv::fail(n.error());
    if (*n == 0) break;
    if (auto st = (*enc)->write(in.view().first(*n)); !st) return pv::fail(st.error());
  }
  if ((*enc)->length() != length) {
    return pv::fail(pv::format("media to upload has %d bytes, expected %d", (*enc)->length(), length));
  }
  if (auto st = (*enc)->finish(); !st) return pv::fail(st.error());
  return FinishUpload(ctx, **enc);
}

pv::Result<UploadResponse> Client::FinishUpload(const Context& ctx, MediaEncryptor& enc) {
  MediaEncryptor::Impl& m = *enc.impl_;
  if (!m.finished) return pv::fail("media to upload is not completely encrypted");
  UploadResponse resp = m.resp;
  const MediaType& mediaType = m.type;
  uint64_t uploadLength = (resp.FileLength / 16 + 1) * 16 + 10;
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return pv::fail(pv::errorf("failed to refresh media connections: %w", conn.error()));
  if ((*conn)->Hosts.empty()) return pv::fail(ErrNoMediaHosts);
  std::string token = pv::base64Encode(resp.FileEncSHA256, pv::B64::Url);
  std::string mmsType = mediaTypeToMMSType(mediaType), prefix = "mms";
  const MediaConnHost* host = &(*conn)->Hosts.front();
  if (Messenger) {
    if (mmsType == "audio") mmsType = "ptt";
    prefix = "wa-msgr/mms";
    host = &(*conn)->Hosts.back();
  }
  media::Request req;
  req.method = "POST";
  req.url = pv::format("https://%s/%s/%s/%s?auth=%s&token=%s", host->Hostname, prefix, mmsType, token,
                       formEscape((*conn)->Auth), formEscape(token));
  req.headers = mediaRequestHeaders();
  req.bodyLength = uploadLength;
  req.body = m.spool.reader();
  auto res = media::perform(ctx, req);
  if (!res) {
    if (pv::as<media::MediaTransportError>(res.error())) {
      return pv::fail(pv::errorf("failed to execute request: %w", res.error()));
    }
    return pv::fail(res.error());
  }
  if (res->status != 200) return pv::fail(pv::format("upload failed with status code %d", res->status));
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return pv::fail(pv::errorf("failed to parse upload response: %w", pv::Error::make("invalid JSON")));
  }
  auto str = [&](const char* key, std::string& into) -> pv::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return pv::fail(pv::errorf("failed to parse upload response: %w", pv::Error::make(pv::format("%s is not a string", key))));
    }
    into = it->get<std::string>();
    return {};
  };
  for (auto [k, f] : {std::pair{"url", &resp.URL}, {"direct_path", &resp.DirectPath}, {"handle", &resp.Handle},
                      {"object_id", &resp.ObjectID}}) {
    if (auto st = str(k, *f); !st) return pv::fail(st.error());
  }
  return resp;
}

pv::Status Client::DeleteMedia(const Context& ctx, const MediaType& mediaType, const std::string& directPath,
                               pv::ByteView encFileHash, const std::string& encHandle) {
  if (directPath.empty()) return {};
  if (!media::safePath(directPath)) return pv::fail(ErrInvalidMediaPath);
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return pv::fail(pv::errorf("failed to refresh media connections: %w", conn.error()));
  if ((*conn)->Hosts.empty()) return pv::fail(ErrNoMediaHosts);
  std::string cut = directPath;
  if (size_t q = cut.find('?'); q != std::string::npos && q > 0) cut.resize(q);
  std::string token = pv::base64Encode(encFileHash, pv::B64::Url);
  std::string query = "auth=" + formEscape((*conn)->Auth) + "&d_md=" + formEscape(pv::base64Encode(cut, pv::B64::UrlRaw));
  if (!encHandle.empty()) query += "&e_handle=" + formEscape(encHandle);
  query += "&token=" + formEscape(token);
  media::Request req;
  req.method = "DELETE";
  req.url = pv::format("https://%s/mms/%s/%s?%s", (*conn)->Hosts.front().Hostname, mediaTypeToMMSType(mediaType), token, query);
  std::string origin(ChatOrigin);
  req.headers = {{"Origin", origin}, {"Referer", origin + "/"}};
  if (!Store->CompanionMetaNonce.empty() && !encHandle.empty()) {
    req.headers.emplace_back("Companion_User_Secret", Store->CompanionMetaNonce);
  }
  auto res = media::perform(ctx, req);
  if (!res) {
    if (pv::as<media::MediaTransportError>(res.error())) return pv::fail(pv::errorf("failed to execute request: %w", res.error()));
    return pv::fail(res.error());
  }
  if (res->status < 200 || res->status > 299) return pv::fail(pv::format("media delete failed with status code %d", res->status));
  return {};
}

}  // namespace tandri
