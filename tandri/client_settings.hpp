// Every duration and size of the protocol client, in one record, and the chat endpoint it dials.
//
// The defaults are the protocol's. Tests shrink the durations (with the client's Clock replaced by
// a ManualClock or left real) so that minutes of protocol time take milliseconds.
//
// The endpoint (WebSocket URL, "Origin", the certificate chain's root key and the TLS trust of the
// dial) is the product's constant. Only a test build replaces it, through
// `ChatEndpoint::useForTesting` before the first client is made; nothing in the service's
// configuration, environment or command line reaches it.
#pragma once

#include "tandri/media.hpp"
#include "tandri/socket/http_client.hpp"
#include "tandri/util/clock.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace tandri {

using namespace std::chrono_literals;

struct ClientSettings {
  Duration requestTimeout = 75s;         // an info query without its own time-out
  Duration connectTimeout = 20s;         // one dial: TCP connect, TLS and the WebSocket upgrade
  Duration handshakeTimeout = 20s;       // wait for the server hello
  Duration keepAliveResponseDeadline = 10s;
  Duration keepAliveIntervalMin = 20s;   // pause between keep-alives: [min, max) in whole ms
  Duration keepAliveIntervalMax = 30s;
  Duration keepAliveMaxFailTime = 180s;  // no answer for longer than this: reset the connection
  Duration handlerSlowLog = 5s;          // a handler slower than this is logged
  Duration handlerWatchTick = 30s;       // "taking long" warning period
  int handlerWatchTicks = 10;            // ticks before the loop goes on without the handler
  // A batch the loop no longer watches (past the watchdog, or its connection ended) holds its
  // chats this long more; then the chat's later batches go on without it (one watchdog period).
  Duration handlerChatHold = 300s;
  Duration handlerQueueCloseWait = 5s;   // disconnect waits this long for the handler loop
  Duration reconnectStep = 2s;           // reconnect delay = attempts since login × step
  Duration retryReconnectWait = 5s;      // a cut-off request waits this long for the reconnect
  Duration preKeyRepeatGuard = 10min;
  Duration frameCloseTimeout = 5s;       // closing handshake of the WebSocket
  // sending
  Duration messageSendTimeout = 75s;     // wait for the ack of a sent message
  Duration tcTokenDBPruneInterval = 24h; // least time between prunes of stored privacy tokens
  size_t handlerQueueSize = 2048;
  size_t handlerOverflowLimit = 65536;  // stanzas waiting for room on a full handler queue
  size_t handlerBatchMax = 64;          // waiting message stanzas taken together by the batch handler
  Duration handlerBatchBudget = 5ms;    // a batch's transaction commits once its stanzas took this long
  // A receive batch whose transaction cannot even begin (the write lock stayed busy past the
  // database's time-out) tries again after these pauses, doubling from the first up to the
  // last; then it ends the connection, so that the server sends the rest again at once.
  Duration handlerBatchBeginRetryPause = 100ms;
  Duration handlerBatchBeginRetryMaxPause = 1s;
  int handlerBatchBeginRetries = 3;
  // history sync
  Duration historySyncIdle = 60s;        // the worker ends after this long without a notification
  Duration historySyncRetryDelay = 30s;  // a notification that failed is tried again after this
  int historySyncMaxAttempts = 3;        // tries before a notification is given up
  size_t historySyncMaxInflated = size_t(512) << 20;  // bytes of one inflated history blob
  // QR channel: how long a code is shown (the first of six, then each other)
  Duration qrFirstCodeTimeout = 60s;
  Duration qrCodeTimeout = 20s;
  // receiving
  Duration requestFromPhoneDelay = 5s;         // a failed message is asked of the phone after this
  Duration decryptedBufferSweepEvery = 12h;    // old hashes of the decrypted-event buffer
  Duration recreateSessionTimeout = 1h;        // a retry rebuilds one device's session at most this often
  Duration retryStoreClearEvery = 12h;         // least time between clean-ups of the kept sent messages
  // The retry tables (retry receipts sent per chat, sender and message id, retry receipts
  // answered per device and message id): an entry is kept this long from its first count, and no
  // more than this many entries per table, the oldest going first.
  Duration retryCountLifetime = 24h;
  size_t retryCountCap = 4096;
  // Devices whose unused one-time pre-key from a retry receipt is remembered and handed out
  // again; the oldest device's key is dropped past this (retry_prekeys.hpp).
  size_t retryPreKeyCap = 256;
  // media transfers
  Duration mediaRetryStep = 1s;  // after failed download attempt n (1-4) wait n × step, unless "Retry-After"
  Duration mediaRetryAfterMax = 60s;  // the longest wait a host's "Retry-After" gets
  std::string mediaSpoolDir;     // folder of an upload's spooled ciphertext; empty: the system's temp folder
  MediaPassLimits mediaPasses;   // blocks, bytes in flight and threads of a transfer's checks
  // app state: an event a handler failed is offered again after this pause, doubled up to the cap
  Duration appStateEventRetryPause = 250ms;
  Duration appStateEventRetryMaxPause = 5s;
  // The names that received messages carry wait in one queue to be stored (names.cpp): at most
  // nameQueueMax of them; a committing receive batch then waits up to nameQueueWait for room
  // (queueing anyway after that, or at once when the client stops). A stop stores what is
  // queued for at most nameFlushWait.
  size_t nameQueueMax = 1024;
  Duration nameQueueWait = 10s;
  Duration nameFlushWait = 10s;
  // Shutdown: how long the owner waits for the client's tasks to end
  Duration shutdownWait = 5s;
};

struct ChatEndpoint {
  std::string URL;
  std::string Origin;
  std::array<uint8_t, 32> RootKey{};
  HTTPClient HTTP;  // trust anchors of the dial

  // The product's endpoint, or the one a test build installed.
  static ChatEndpoint current();
  // Test builds only (testing/): replaces the endpoint for every client made afterwards.
  static void useForTesting(ChatEndpoint e);
};

}  // namespace tandri
