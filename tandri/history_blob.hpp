// HistoryBlob: one history-sync chunk as the phone compressed it, read without ever holding its
// inflated form or all of its decoded conversations.
//
// The blob is an RFC 1950 zlib stream (no preset dictionary) of one encoded HistorySync record.
// Its size after inflating is bounded (`maxInflated`), but a bound on the inflated bytes is no
// bound on what decoding them takes: half a gigabyte of small conversations decodes into several
// gigabytes of records. So every reader here inflates the stream again into a 64 KiB window and
// reads the record's top-level fields one by one: each `conversations` field (number 2) is
// decoded on its own and handed to the caller, who lets it go before the next one; every other
// field is copied into a header record (sync type, chunk order, progress, push names, phone-number
// to LID pairs, settings, ...), which is small next to the conversations it comes with. Memory is
// the compressed blob, the inflate state and window, one conversation's bytes and record, and the
// header.
//
// Errors, as DownloadHistorySync reports them: "failed to prepare to decompress: %w" for a missing
// or wrong zlib header; "failed to decompress: %w" for a stream that is cut short, corrupt or
// inflates past the bound; "failed to unmarshal: %w" for a record that does not decode or lacks a
// required field (named as a path of the whole record, "conversations[3].ID"). A stream error
// wins over a decoding error that it caused or that comes before it. Nothing is handed out before
// `scan` has read the whole stream once: a caller that scans first either sees the whole chunk or
// an error before its first conversation. The blob never changes, so every pass gives the same
// conversations in the same order, and passes may run at the same time on different threads.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace WAWebProtobufsHistorySync {
class HistorySync;
class Conversation;
}  // namespace WAWebProtobufsHistorySync

namespace tandri {

namespace events {
struct HistorySync;
}

class HistoryBlob {
 public:
  using Conversation = WAWebProtobufsHistorySync::Conversation;
  // Called with each conversation in stream order; the record lives until the call returns. A
  // failure stops the pass and is returned as it is.
  using ConversationFn = std::function<pv::Status(const Conversation&)>;

  HistoryBlob(pv::Bytes compressed, size_t maxInflated);

  // One pass over the whole blob: checks that it inflates within the bound and that it and every
  // conversation decode; the record without its conversations.
  pv::Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> scan() const;
  // Each conversation, decoded one at a time. The stream's own errors as `scan` reports them.
  pv::Status forEachConversation(const ConversationFn& fn) const;
  // The whole record, conversations included (what a caller that wants it all in memory asks).
  pv::Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> decodeAll() const;

  size_t compressedSize() const { return compressed_.size(); }

 private:
  // The one reader behind the three: the header fields into `header` when given, each
  // conversation to `sink` when given.
  using Sink = std::function<pv::Status(Conversation&)>;
  pv::Status walk(WAWebProtobufsHistorySync::HistorySync* header, const Sink* sink) const;

  pv::Bytes compressed_;
  size_t maxInflated_;
};

// The conversations of a chunk: streamed from its blob when the event has one, else those of its
// record. A failure of `fn` stops the pass and is returned.
pv::Status forEachConversation(const events::HistorySync& chunk, const HistoryBlob::ConversationFn& fn);

}  // namespace tandri
