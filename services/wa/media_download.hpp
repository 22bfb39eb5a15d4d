// Media download for the parent ("POST /v1/media"): the stored media message of (chat, id) is
// downloaded and decrypted through the protocol client; when the media hosts say it has expired
// (403, 404, 410, or no direct path) and the parent asked for it, the phone that owns the message
// is asked to upload it again (media-retry receipt), its answer awaited up to `retryWait`, the new
// direct path stored and the download repeated.
//
// Answers: errNotFound (no row, or no media record in it), errMediaExpired (expired, askPhone
// false), errNotConnected (expired, askPhone, not logged in), errPhoneTimeout (no answer in time),
// errMediaGone (answer not decryptable, not SUCCESS, or without a path); anything else unchanged.
//
// The phone's MediaRetry events come in through `handle` (from the client's event task, which only
// offers them and never waits); each waiting request holds its own registration (MediaRetries).
#pragma once

#include "services/wa/api.hpp"
#include "services/wa/media_retries.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/types/events/event.hpp"
#include "tandri/util/clock.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace tandri {
class Client;
}

namespace pv::wa {

struct MediaDownloadSettings {
  tandri::Duration retryWait = std::chrono::seconds(90);  // the longest wait for the phone's answer
};

class MediaDownloads {
 public:
  using ClientFn = std::function<std::shared_ptr<tandri::Client>()>;
  MediaDownloads(tandri::sqldb::DB& db, ClientFn client, tandri::Clock& clock, MediaDownloadSettings s = {})
      : db_(db), client_(std::move(client)), clock_(clock), settings_(s) {}

  pv::Result<MediaBytes> Media(const Context& ctx, const std::string& chat, const std::string& id, bool askPhone);
  // True for a MediaRetry event (handed to its waiters, if any); false for any other event.
  bool handle(const tandri::events::EventPtr& evt);
  size_t waiting(const std::string& id) const { return retries_.waiting(id); }
  // Whether the connection is up now (the service's state); unset, the client's login decides
  // alone. Asking the phone needs the connection.
  std::function<bool()> connected;

 private:
  std::string altString(const std::shared_ptr<tandri::Client>& cli, const std::string& chat);

  tandri::sqldb::DB& db_;
  ClientFn client_;
  tandri::Clock& clock_;
  MediaDownloadSettings settings_;
  MediaRetries retries_;
};

// True when `err` is or wraps a download failure with status 403, 404 or 410, or ErrNoURLPresent.
bool isExpired(const pv::Error& err);

}  // namespace pv::wa
