// Upload and deletion. The plaintext is read once: SHA-256, AES-256-CBC and the HMAC run over it
// chunk by chunk and the ciphertext with its MAC is spooled to an unlinked temporary file (the
// host's URL needs the encrypted file's hash before the POST starts); the video sidecar and the
// POST then read the spool file. Neither the plaintext nor the ciphertext is held in memory whole,
// and the spool file disappears with its descriptor whatever happens.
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

// Encrypts the plaintext into `spool`; fills FileSHA256, FileEncSHA256 and FileLength.
pv::Status encryptToSpool(const MediaReader& reader, uint64_t length, const MediaKeys& keys, SpoolFile& spool,
                          UploadResponse& resp) {
  media::Sha256 plainSha, encSha;
  media::HmacSha256 mac;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, keys.cipherKey.data(), keys.iv.data()) != 1) {
    return pv::fail(pv::errorf("failed to encrypt file: %w", pv::Error::make("cipher setup failed")));
  }
  mac.reset(keys.macKey.view());
  mac.update(keys.iv.view());

  pv::SecureBytes in(kChunk);
  std::vector<uint8_t> out(kChunk + 16);
  auto emit = [&](size_t n) -> pv::Status {
    pv::ByteView ct(out.data(), n);
    mac.update(ct);
    encSha.update(ct);
    return spool.write(ct);
  };
  uint64_t seen = 0;
  for (;;) {
    auto n = reader(in.span());
    if (!n) return pv::fail(n.error());
    if (*n == 0) break;
    seen += *n;
    plainSha.update(in.view().first(*n));
    int outLen = 0;
    if (EVP_EncryptUpdate(cipher.get(), out.data(), &outLen, in.data(), static_cast<int>(*n)) != 1) {
      return pv::fail(pv::errorf("failed to encrypt file: %w", pv::Error::make("encryption failed")));
    }
    if (auto st = emit(static_cast<size_t>(outLen)); !st) return st;
  }
  if (seen != length) return pv::fail(pv::format("media to upload has %d bytes, expected %d", seen, length));
  int outLen = 0;
  if (EVP_EncryptFinal_ex(cipher.get(), out.data(), &outLen) != 1) {
    return pv::fail(pv::errorf("failed to encrypt file: %w", pv::Error::make("padding failed")));
  }
  if (auto st = emit(static_cast<size_t>(outLen)); !st) return st;
  auto full = mac.final();
  pv::ByteView tag = pv::ByteView(full).first(10);
  encSha.update(tag);
  if (auto st = spool.write(tag); !st) return st;
  auto p = plainSha.final(), e = encSha.final();
  resp.FileSHA256.assign(p.begin(), p.end());
  resp.FileEncSHA256.assign(e.begin(), e.end());
  resp.FileLength = length;
  return {};
}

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
  UploadResponse resp;
  resp.MediaKey.resize(32);
  randomBytes(resp.MediaKey);
  MediaKeys keys = getMediaKeys(resp.MediaKey, mediaType);
  SpoolFile spool;
  if (auto st = spool.open(settings_.mediaSpoolDir); !st) return pv::fail(st.error());
  if (auto st = encryptToSpool(reader, length, keys, spool, resp); !st) return pv::fail(st.error());
  uint64_t uploadLength = (length / 16 + 1) * 16 + 10;
  if (mediaType == MediaVideo) {
    auto sidecar = makeStreamingSidecar(keys.iv.view(), keys.macKey.view(), spool.reader());
    if (!sidecar) return pv::fail(sidecar.error());
    resp.StreamingSidecar = std::move(*sidecar);
  }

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
  req.body = spool.reader();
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
