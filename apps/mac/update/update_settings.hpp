// Every duration and size limit of the self-update, in one record so tests can shrink them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>

namespace postvine::update {

struct UpdateSettings {
  std::chrono::milliseconds feedTimeout{30'000};     // whole GET of the feed or its signature
  std::chrono::milliseconds probeTimeout{10'000};    // the online probe (HEAD)
  std::chrono::milliseconds connectTimeout{15'000};  // connection and TLS handshake of any request
  // The archive download ends when no byte arrived for idleTimeout, when fewer than
  // minDownloadBytes arrived in any lowSpeedWindow, or after downloadTimeout in all, so neither a
  // stalled nor a dripping server can leave the updater "downloading" (which skips every check).
  std::chrono::milliseconds idleTimeout{60'000};
  std::chrono::milliseconds lowSpeedWindow{60'000};
  std::uint64_t minDownloadBytes = 60 * 1024;             // per window: 1 KiB/s on average
  std::chrono::milliseconds downloadTimeout{3'600'000};  // one hour
  std::chrono::milliseconds firstCheck{10'000};          // after start
  std::chrono::milliseconds checkInterval{21'600'000};   // six hours, the first one after start
  std::chrono::milliseconds installRetry{60'000};     // while the application is in use
  std::chrono::milliseconds swapDelay{400};          // from a rollback to its swap
  // The bridge watch after an update: "status" calls with this time-out and pauses between them
  // until the window closes; a heartbeat counts from this long before the watch began.
  std::chrono::milliseconds healthWindow{120'000};
  std::chrono::milliseconds statusTimeout{3'000};
  std::chrono::milliseconds healthPause{5'000};
  std::chrono::milliseconds heartbeatSlack{10'000};
  std::size_t maxFeedBytes = std::size_t{1} << 20;           // feed and signature bodies
  // The zip archive: refused at the response header when it says more, cut off when more arrives,
  // and checked again before the downloaded file is mapped for its signature check.
  std::uint64_t maxArchiveBytes = std::uint64_t{1} << 30;
  // What the archive may unpack to, from its directory before unpacking and on the tree after.
  std::uint64_t maxUnpackedBytes = std::uint64_t{2} << 30;
  std::size_t maxArchiveEntries = 20'000;
};

}  // namespace postvine::update
