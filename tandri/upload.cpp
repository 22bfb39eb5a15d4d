// Upload and deletion. The plaintext is read once, as it arrives: SHA-256, AES-256-CBC, the HMAC,
// the stored file's SHA-256 and a video's sidecar run over it block by block (MediaEncryptor) and
// the ciphertext with its MAC is spooled to an unlinked temporary file (the host's URL needs the
// encrypted file's hash before the POST starts); the POST then reads the spool file. Neither the plaintext nor the
// ciphertext is held in memory whole, and the spool file disappears with its descriptor whatever
// happens.
#include "tandri/client.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/media_crypto.hpp"
#include "tandri/media_http.hpp"
#include "tandri/media_passes.hpp"
#include "tandri/types/protocol_constants.hpp"
#include "tandri/util/keys.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace tandri {
namespace {

constexpr size_t kChunk = 65536;  // the plaintext read from a MediaReader at a time

// Owns the descriptor, which is the only way to the file once open has removed its name. Writing
// and reading share one file offset, so all writes must be done before reader is called.
class SpoolFile {
 public:
  ~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  pv::Status open(const std::string& dir) {
    std::string base = dir.empty() ? std::filesystem::temp_directory_path().string() : dir;
    // mkstemp replaces the X characters in place, so the path has to sit in a writable buffer, and
    // the unlink then uses the name it produced.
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
      // The system may take only part of the data, so the loop goes on with the rest: 40000 of
      // 65536 bytes written leaves 25536. A result of 0 counts as failure too, as otherwise the
      // loop might not end.
      if (n <= 0) return pv::fail(pv::format("failed to write upload spool file: %s", std::strerror(errno)));
      b = b.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  MediaReader reader() {
    ::lseek(fd_, 0, SEEK_SET);
    // The lambda copies the descriptor number without owning it, so the SpoolFile must outlive the
    // reader. Rewinding happens once, when the reader is made, and a result of 0 means the end of
    // the file.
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
  // The bytes must be unsigned, since c >> 4 on a negative char would index before the table. 0xE9
  // becomes "%E9" and "=" becomes "%3D".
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

// Passes over the upload: 0 the plaintext's SHA-256, 1 the HMAC over iv ‖ ciphertext, 2 the
// stored file's SHA-256 over the ciphertext and then the MAC, 3 (video) the sidecar over the same.
// The writing thread gathers plaintext into blocks, encrypts each into a ciphertext block and
// spools it; the hashes run as passes (media_passes.hpp), on workers for a large file.
enum : size_t { kPlainSha = 0, kMac = 1, kEncSha = 2, kSidecar = 3 };

// State of one encryption. Between calls to write, `in` is a block with room left; after finish or
// a failure it is empty, and the two flags keep further writes away from it.
struct MediaEncryptor::Impl {
  MediaType type;
  MediaKeys keys;
  MediaPassLimits limits;
  SpoolFile spool;
  media::Sha256 plainSha, encSha;
  media::HmacSha256 mac;
  std::optional<media::SidecarMacs> sidecar;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
  UploadResponse resp;
  bool finished = false, failed = false;
  media::BlockRef in;  // plaintext gathered for the next block
  // Declared last: destroyed first, so its workers are joined before the states they update go.
  std::unique_ptr<media::PassPipeline> passes;

  // The order of the list has to match kPlainSha to kSidecar, because post picks a pass by its
  // index. The optional sidecar comes last so that leaving it out does not shift the others. It
  // must be set up before this runs.
  void startPasses() {
    std::vector<media::PassPipeline::Pass> p;
    p.emplace_back([this](pv::ByteView b) { plainSha.update(b); });
    p.emplace_back([this](pv::ByteView b) { mac.update(b); });
    p.emplace_back([this](pv::ByteView b) { encSha.update(b); });
    if (sidecar) p.emplace_back([this](pv::ByteView b) { sidecar->update(b); });
    passes = std::make_unique<media::PassPipeline>(std::move(p), limits);
    in = passes->acquire();
  }
  // Stored bytes to the spool and to the passes that read them.
  pv::Status emit(const media::BlockRef& b) {
    // The spool write happens on the calling thread, so the file receives the blocks in order
    // whatever the passes are doing.
    if (auto st = spool.write(b->view(0, b->size)); !st) return st;
    passes->post(kMac, b, 0, b->size);
    passes->post(kEncSha, b, 0, b->size);
    if (sidecar) passes->post(kSidecar, b, 0, b->size);
    return {};
  }
  // Encrypts the gathered plaintext; the last time also the padding.
  pv::Status encryptBlock(bool last) {
    media::BlockRef plain = std::move(in);
    media::BlockRef ct = passes->acquire();
    int n = 0, pad = 0;
    // Update writes n bytes and the final step appends the padding behind them. PKCS#7 adds 1 to
    // 16 bytes: a last block of 100 bytes, after blocks that were multiples of 16, gives n = 96
    // and pad = 16, so 112 bytes. The output block needs room for that growth.
    if (EVP_EncryptUpdate(cipher.get(), ct->data(), &n, plain->data(), static_cast<int>(plain->size)) != 1 ||
        (last && EVP_EncryptFinal_ex(cipher.get(), ct->data() + n, &pad) != 1)) {
      return pv::fail(pv::errorf("failed to encrypt file: %w", pv::Error::make(last ? "padding failed" : "encryption failed")));
    }
    ct->size = static_cast<size_t>(n + pad);
    passes->post(kPlainSha, plain, 0, plain->size);
    // Lets go of the plaintext here, before the next block is acquired, so that this method does
    // not hold on to it during the spool write.
    plain.reset();
    if (!last) in = passes->acquire();
    return emit(ct);
  }
  pv::Status fail(pv::Error e) {
    // Closes the encryptor for good: later calls to write or finish return an error. The gathered
    // block is released before the pipeline it came from.
    failed = true;
    in.reset();
    passes.reset();  // drops what is queued and joins the workers now
    return pv::fail(std::move(e));
  }
};

MediaEncryptor::MediaEncryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting Impl through the unique_ptr needs the complete type.
MediaEncryptor::~MediaEncryptor() = default;

// Each encryptor draws its own random 32-byte media key, from which the cipher key, IV and MAC key
// are derived together with the media type. The media key goes into the response, as the derived
// keys cannot be rebuilt without it.
pv::Result<std::unique_ptr<MediaEncryptor>> MediaEncryptor::start(const MediaType& mediaType, const std::string& spoolDir,
                                                                   const MediaPassLimits& limits) {
  auto m = std::make_unique<Impl>();
  m->type = mediaType;
  m->limits = limits;
  m->resp.MediaKey.resize(32);
  randomBytes(m->resp.MediaKey);
  m->keys = getMediaKeys(m->resp.MediaKey, mediaType);
  if (auto st = m->spool.open(spoolDir); !st) return pv::fail(st.error());
  if (!m->cipher ||
      EVP_EncryptInit_ex(m->cipher.get(), EVP_aes_256_cbc(), nullptr, m->keys.cipherKey.data(), m->keys.iv.data()) != 1) {
    return pv::fail(pv::errorf("failed to encrypt file: %w", pv::Error::make("cipher setup failed")));
  }
  // The MAC covers the IV ahead of the ciphertext, so it is fed here, before any pass can add a
  // block.
  m->mac.reset(m->keys.macKey.view());
  m->mac.update(m->keys.iv.view());
  if (mediaType == MediaVideo) m->sidecar.emplace(m->keys.iv.view(), m->keys.macKey.view());
  m->startPasses();
  return std::unique_ptr<MediaEncryptor>(new MediaEncryptor(std::move(m)));
}

// Accepts pieces of any size and encrypts whenever a block is full. With a fill of 1000 and 900
// bytes gathered, a piece of 250 first adds 100, sends the block off, and puts 150 in the next
// one.
pv::Status MediaEncryptor::write(pv::ByteView plaintext) {
  Impl& m = *impl_;
  if (m.finished || m.failed) return pv::fail("media encryptor is closed");
  const size_t fill = m.passes->blockFill();
  while (!plaintext.empty()) {
    size_t n = std::min(fill - m.in->size, plaintext.size());
    std::memcpy(m.in->data() + m.in->size, plaintext.data(), n);
    m.in->size += n;
    m.resp.FileLength += n;
    plaintext = plaintext.subspan(n);
    // Sending a full block off at once keeps room in the current one, so every round of the loop
    // copies at least one byte.
    if (m.in->size == fill) {
      if (auto st = m.encryptBlock(false); !st) return m.fail(st.error());
    }
  }
  return {};
}

// Must be called once after the last write. It encrypts what is left, waits for the passes, and
// then appends the MAC to the spool and to the hashes that cover the stored file. Without any
// plaintext the last block still yields 16 bytes of padding.
pv::Status MediaEncryptor::finish() {
  Impl& m = *impl_;
  if (m.finished || m.failed) return pv::fail("media encryptor is closed");
  if (auto st = m.encryptBlock(true); !st) return m.fail(st.error());
  m.passes->drain();
  // Every pass has run: the states are the writing thread's again.
  auto full = m.mac.final();
  // Only the first 10 bytes of the HMAC are stored. They enter encSha and the sidecar after all
  // the ciphertext, in the same order as in the file.
  pv::ByteView tag = pv::ByteView(full).first(10);
  if (auto st = m.spool.write(tag); !st) return m.fail(st.error());
  m.encSha.update(tag);
  if (m.sidecar) {
    m.sidecar->update(tag);
    m.resp.StreamingSidecar = m.sidecar->final();
  }
  m.passes.reset();
  auto p = m.plainSha.final(), e = m.encSha.final();
  m.resp.FileSHA256.assign(p.begin(), p.end());
  m.resp.FileEncSHA256.assign(e.begin(), e.end());
  // Set only after the digests are in the response, since FinishUpload relies on this flag.
  m.finished = true;
  return {};
}

uint64_t MediaEncryptor::length() const { return impl_->resp.FileLength; }
const MediaType& MediaEncryptor::mediaType() const { return impl_->type; }

pv::Result<std::unique_ptr<MediaEncryptor>> Client::StartUpload(const MediaType& mediaType) {
  return MediaEncryptor::start(mediaType, settings_.mediaSpoolDir, settings_.mediaPasses);
}

pv::Result<UploadResponse> Client::Upload(const Context& ctx, pv::ByteView plaintext, const MediaType& mediaType) {
  size_t pos = 0;
  // Hands out the buffer piece by piece and returns 0 once pos reaches its end, which is how
  // UploadFrom recognises the end. The captured locals outlive the reader's use, as UploadFrom
  // finishes with it before returning.
  MediaReader reader = [&](std::span<uint8_t> out) -> pv::Result<size_t> {
    size_t n = std::min(out.size(), plaintext.size() - pos);
    std::copy_n(plaintext.begin() + static_cast<long>(pos), n, out.begin());
    pos += n;
    return n;
  };
  return UploadFrom(ctx, reader, plaintext.size(), mediaType);
}

// Reads until the reader returns 0; shorter pieces are fine. A reader error or a wrong total
// length ends the upload before any host is contacted.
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

// Sends the spooled file of a finished encryptor. It works on a copy of the response and rewinds
// the spool, so the encryptor's own state stays usable for another call.
pv::Result<UploadResponse> Client::FinishUpload(const Context& ctx, MediaEncryptor& enc) {
  MediaEncryptor::Impl& m = *enc.impl_;
  if (!m.finished) return pv::fail("media to upload is not completely encrypted");
  UploadResponse resp = m.resp;
  const MediaType& mediaType = m.type;
  // Size of the ciphertext with its padding plus the 10-byte MAC. Both 96 and 100 bytes of
  // plaintext give 7 * 16 + 10 = 122, and an empty file gives 26. It has to equal what the spool
  // holds, because it is announced as the body length.
  uint64_t uploadLength = (resp.FileLength / 16 + 1) * 16 + 10;
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return pv::fail(pv::errorf("failed to refresh media connections: %w", conn.error()));
  if ((*conn)->Hosts.empty()) return pv::fail(ErrNoMediaHosts);
  std::string token = pv::base64Encode(resp.FileEncSHA256, pv::B64::Url);
  std::string mmsType = mediaTypeToMMSType(mediaType), prefix = "mms";
  // Points into the connection's host list, which was checked to be non-empty and is kept alive by
  // conn.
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
    // Only transport errors get the extra text; other errors reach the caller unchanged.
    if (pv::as<media::MediaTransportError>(res.error())) {
      return pv::fail(pv::errorf("failed to execute request: %w", res.error()));
    }
    return pv::fail(res.error());
  }
  if (res->status != 200) return pv::fail(pv::format("upload failed with status code %d", res->status));
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // check catches.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return pv::fail(pv::errorf("failed to parse upload response: %w", pv::Error::make("invalid JSON")));
  }
  auto str = [&](const char* key, std::string& into) -> pv::Status {
    auto it = j.find(key);
    // A missing or null key leaves the field as it was, while a value of another type fails the
    // upload call.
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
  // Without a path there is nothing to delete, so this counts as success and sends no request.
  if (directPath.empty()) return {};
  if (!media::safePath(directPath)) return pv::fail(ErrInvalidMediaPath);
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return pv::fail(pv::errorf("failed to refresh media connections: %w", conn.error()));
  if ((*conn)->Hosts.empty()) return pv::fail(ErrNoMediaHosts);
  std::string cut = directPath;
  // The query part is cut off before encoding: "/a/b?x=1" becomes "/a/b". A path that starts with
  // "?" is left whole, so cut does not become empty.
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
  // The secret is sent only along with a handle, and only if the store has one.
  if (!Store->CompanionMetaNonce.empty() && !encHandle.empty()) {
    req.headers.emplace_back("Companion_User_Secret", Store->CompanionMetaNonce);
  }
  auto res = media::perform(ctx, req);
  if (!res) {
    if (pv::as<media::MediaTransportError>(res.error())) return pv::fail(pv::errorf("failed to execute request: %w", res.error()));
    return pv::fail(res.error());
  }
  // Any 2xx status is a success here, whereas the upload insists on 200.
  if (res->status < 200 || res->status > 299) return pv::fail(pv::format("media delete failed with status code %d", res->status));
  return {};
}

}  // namespace tandri
