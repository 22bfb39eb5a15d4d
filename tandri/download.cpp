// Download: URL per host, retries on one host, fallback to the next, and the checks, all while the
// body streams in: per attempt a MediaVerifier (media_verifier.hpp) hashes, MACs and decrypts
// the body as it arrives and gives the verdict at its end.
#include "tandri/client.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/media_http.hpp"
#include "tandri/media_verifier.hpp"
#include "tandri/types/protocol_constants.hpp"
#include "tandri/util/duration_text.hpp"
#include "tandri/util/unix_time.hpp"

#include <ctime>
#include <memory>

namespace tandri {
namespace {

// Length of the MAC that follows the ciphertext in a stored file; it enters the size computed from
// the file length.
constexpr size_t kMacSize = 10;
// Counted per host and including the first try, so one host sees at most four waits.
constexpr int kAttempts = 5;

// Restarts the caller's sink before an attempt only when an earlier one wrote to it.
class AttemptSink final : public MediaSink {
 public:
  explicit AttemptSink(MediaSink& inner) : inner_(inner) {}
  pv::Status write(pv::ByteView chunk) override {
    // Set before the inner write, so a write that fails halfway still leads to a restart. Empty
    // chunks leave the sink untouched and do not count.
    dirty_ = dirty_ || !chunk.empty();
    return inner_.write(chunk);
  }
  pv::Status restart() override {
    // One AttemptSink serves all hosts of a download, so the first attempt on the second host also
    // clears what the first host delivered.
    if (!dirty_) return {};
    dirty_ = false;
    return inner_.restart();
  }

 private:
  MediaSink& inner_;
  bool dirty_ = false;
};

using media::BytesSink;

bool isContextError(const Context& ctx, const pv::Error& err) {
  // The last test catches a context that ended with some other error of its own; it counts only
  // once the context is done.
  return pv::is(err, ErrCanceled) || pv::is(err, ErrDeadlineExceeded) || (ctx.done() && pv::is(err, ctx.err()));
}

// Decides about another try on the same host. Cancellation is tested first, so it wins even if the
// error also fits a later case. An error that fits no case, such as status 404, ends the attempts
// on this host.
bool shouldRetryMediaDownload(const Context& ctx, const pv::Error& err) {
  if (isContextError(ctx, err)) return false;
  if (pv::as<media::MediaTransportError>(err)) return true;
  // Only a message that begins with this text matches; a prefix added by wrapping would hide it.
  if (err.message().rfind("stream error:", 0) == 0) return true;
  if (const auto* h = pv::as<DownloadHTTPError>(err)) {
    int s = h->StatusCode;
    return s == 429 || s == 502 || s == 503 || s == 504;
  }
  return false;
}

// "Retry-After" as an HTTP date (IMF-fixdate, GMT) or whole seconds; nullopt for anything else.
std::optional<Duration> parseRetryAfter(const std::string& v, TimePoint now) {
  if (v.empty()) return std::nullopt;
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    // Nine digits at most keeps stoll within range, so it cannot throw. "120" gives two minutes.
    if (v.size() > 9) return std::nullopt;
    return std::chrono::seconds(std::stoll(v));
  }
  std::tm tm{};
  const char* end = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole value must be consumed; text after "GMT" makes it invalid.
  if (!end || *end != '\0') return std::nullopt;
  // A year up to 9999 is past the clock's range.
  TimePoint at = unixTime(static_cast<int64_t>(timegm(&tm)), kSecond);
  // A date already past means retry at once, unlike nullopt, which leaves the caller's own wait in
  // force.
  return at > now ? saturatingDifference(at, now) : Duration::zero();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Client::mediaRequestHeaders() const {
  std::string origin = Messenger ? Messenger->BaseURL : std::string(ChatOrigin);
  std::vector<std::pair<std::string, std::string>> h{{"Origin", origin}, {"Referer", origin + "/"}};
  // A Messenger configuration without a user agent falls back to the client's, and if that is
  // empty too the header is left out.
  std::string ua = Messenger && !Messenger->UserAgent.empty() ? Messenger->UserAgent : UserAgent;
  if (!ua.empty()) h.emplace_back("User-Agent", ua);
  return h;
}

// Holds the whole file in memory. On failure the partly filled sink is dropped, so the caller gets
// either the complete data or an error.
pv::Result<pv::Bytes> Client::Download(const Context& ctx, const DownloadableMessage& item) {
  BytesSink sink;
  if (auto st = DownloadTo(ctx, item, sink); !st) return pv::fail(st.error());
  return std::move(sink.data);
}

pv::Status Client::DownloadTo(const Context& ctx, const DownloadableMessage& item, MediaSink& sink) {
  MediaType type = GetMediaType(item);
  if (type.empty()) {
    std::string name = item.RecordName().empty() ? "DownloadableMessage" : item.RecordName();
    return pv::fail(pv::errorf("%w %s", ErrUnknownMediaType, name));
  }
  std::string path = item.GetDirectPath();
  if (path.empty()) return pv::fail(ErrNoURLPresent);
  pv::Bytes encHash = item.GetFileEncSHA256(), fileHash = item.GetFileSHA256(), key = item.GetMediaKey();
  // Equal hashes of the stored and the plain file mean nothing was encrypted. Clearing both values
  // selects the plaintext path further down, where the body size is the file length itself.
  if (encHash.empty() || encHash == fileHash) {
    encHash.clear();
    key.clear();
  }
  return DownloadMediaWithPathTo(ctx, path, encHash, fileHash, key, type, mediaTypeToMMSType(type), false, sink,
                                 item.GetFileLength());
}

pv::Result<pv::Bytes> Client::DownloadMediaWithPath(const Context& ctx, const std::string& directPath,
                                                    pv::ByteView encFileHash, pv::ByteView fileHash,
                                                    pv::ByteView mediaKey, const MediaType& mediaType,
                                                    std::string mmsType, bool allowNoHash) {
  BytesSink sink;
  auto st = DownloadMediaWithPathTo(ctx, directPath, encFileHash, fileHash, mediaKey, mediaType, std::move(mmsType),
                                    allowNoHash, sink);
  if (!st) return pv::fail(st.error());
  return std::move(sink.data);
}

// Tries the hosts in order, each with the retries of downloadAndDecrypt, and stops at the first
// success or at an error that another host is not asked to cure.
pv::Status Client::DownloadMediaWithPathTo(const Context& ctx, const std::string& directPath, pv::ByteView encFileHash,
                                           pv::ByteView fileHash, pv::ByteView mediaKey, const MediaType& mediaType,
                                           std::string mmsType, bool allowNoHash, MediaSink& sink,
                                           uint64_t fileLength) {
  // Static because fileHash is only a view, and the bytes behind it must outlive this statement.
  // The substitute gives the verifier a hash to compare with when the caller has none and did not
  // allow that.
  static const pv::Bytes kZeroHash(32, 0);
  if (fileHash.empty() && !allowNoHash) fileHash = kZeroHash;
  if (directPath.empty() || directPath[0] != '/') {
    return pv::fail(pv::format("media download path does not start with slash: %s", directPath));
  }
  if (!media::safePath(directPath)) return pv::fail(ErrInvalidMediaPath);
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return pv::fail(pv::errorf("failed to refresh media connections: %w", conn.error()));
  if ((*conn)->Hosts.empty()) return pv::fail(ErrNoMediaHosts);
  if (mmsType.empty()) mmsType = mediaTypeToMMSType(mediaType);
  std::string hash = encFileHash.empty() ? "" : pv::base64Encode(encFileHash, pv::B64::Url);
  AttemptSink attempts(sink);
  // The stored file of `fileLength` plaintext bytes: CBC with PKCS#7 padding (1 to 16 bytes) and
  // the MAC, or the plaintext alone when nothing is encrypted.
  uint64_t maxBody = 0;
  // The upper bound keeps the padding arithmetic from overflowing. A length of zero or beyond the
  // bound leaves maxBody at 0.
  if (fileLength > 0 && fileLength < (uint64_t(1) << 62)) {
    // For 100 bytes this is (6 + 1) * 16 + 10 = 122. For 96 bytes it is 122 as well, since a full
    // last block is followed by a whole block of padding.
    maxBody = mediaKey.empty() && encFileHash.empty() ? fileLength : (fileLength / 16 + 1) * 16 + kMacSize;
  }
  const auto& hosts = (*conn)->Hosts;
  for (size_t i = 0; i < hosts.size(); ++i) {
    // The parameters are joined with '&', so directPath has to bring its own '?' part. For
    // unencrypted media the hash parameter stays in the URL with an empty value.
    std::string url = pv::format("https://%s%s&hash=%s&mms-type=%s&__wa-mms=", hosts[i].Hostname, directPath, hash, mmsType);
    auto st = downloadAndDecrypt(ctx, url, mediaKey, mediaType, encFileHash, fileHash, attempts, maxBody);
    if (st) return st;
    const pv::Error& err = st.error();
    // A failed check, a 403, 404 or 410 status, or an ended context finishes the download here,
    // with the error returned unwrapped.
    if (pv::is(err, ErrInvalidMediaSHA256) || pv::is(err, ErrInvalidMediaEncSHA256) || pv::is(err, ErrInvalidMediaHMAC) ||
        matches(err, ErrMediaDownloadFailedWith403) || matches(err, ErrMediaDownloadFailedWith404) ||
        matches(err, ErrMediaDownloadFailedWith410) || isContextError(ctx, err)) {
      return st;
    }
    if (i + 1 == hosts.size()) return pv::fail(pv::errorf("failed to download media from last host: %w", err));
    Log->Warnf("Failed to download media: %s, trying with next host...", err.message());
  }
  return pv::fail(ErrNoMediaHosts);
}

pv::Status Client::downloadAndDecrypt(const Context& ctx, const std::string& url, pv::ByteView mediaKey,
                                      const MediaType& type, pv::ByteView encFileHash, pv::ByteView fileHash,
                                      MediaSink& sink, uint64_t maxBody) {
  media::MediaVerifier verifier(mediaKey, type, encFileHash, fileHash, settings_.mediaPasses);
  // Rejected before the first request, since a SHA-256 checksum has 32 bytes and no body could
  // match another length.
  if (verifier.splitsMac() && encFileHash.size() != 32) {
    return pv::fail(pv::format("invalid checksum length: expected 32, got %d", encFileHash.size()));
  }
  media::Request req;
  req.url = url;
  req.headers = mediaRequestHeaders();
  req.maxBody = maxBody;
  for (int attempt = 1;; ++attempt) {
    // The sink and the verifier go back to their start together; otherwise bytes and hash state of
    // a broken attempt would mix with the next one.
    if (auto st = sink.restart(); !st) return st;
    verifier.reset();
    std::string retryAfter;
    // The lambda gathers transport failure, HTTP status and the verifier's verdict into one
    // status, so the abort below runs whichever way the attempt ended.
    pv::Status st = [&]() -> pv::Status {
      auto res = media::perform(ctx, req, [&](pv::ByteView chunk) { return verifier.feed(chunk, sink); });
      if (!res) return pv::fail(res.error());
      if (res->status != 200) {
        if (auto it = res->headers.find("retry-after"); it != res->headers.end()) retryAfter = it->second;
        return pv::fail(makeDownloadHTTPError(static_cast<int>(res->status)));
      }
      return verifier.finish(sink);
    }();
    verifier.abort();  // a failed attempt keeps no worker or block through the wait below
    if (st || attempt == kAttempts || !shouldRetryMediaDownload(ctx, st.error())) return st;
    // The wait grows linearly: one, two, three, then four steps. The fifth failure returns above
    // without waiting.
    Duration wait = settings_.mediaRetryStep * attempt;
    // A readable Retry-After replaces the linear wait even when it is shorter; a missing or
    // unreadable one leaves it as computed.
    if (pv::as<DownloadHTTPError>(st.error())) {
      // The host names the wait; the client bounds it, as every wait it makes.
      if (auto ra = parseRetryAfter(retryAfter, clock_.now())) wait = std::min(*ra, settings_.mediaRetryAfterMax);
    }
    Log->Warnf("Failed to download media due to network error: %v, retrying in %s...", st.error(), durationText(wait));
    // A true result means the context ended during the wait, so its error is returned rather than
    // that of the last attempt.
    if (ctx.waitFor(wait, clock_)) return pv::fail(ctx.err());
  }
}

}  // namespace tandri
