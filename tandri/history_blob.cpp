// HistoryBlob: the zlib stream behind a ZeroCopyInputStream, and the field-by-field reader of the
// HistorySync record on top of it (see history_blob.hpp for the contract).
#include "tandri/history_blob.hpp"

#include "common/format.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/types/events/events.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace tandri {

namespace {

namespace pio = google::protobuf::io;
using google::protobuf::internal::WireFormatLite;
using WAWebProtobufsHistorySync::Conversation;
using WAWebProtobufsHistorySync::HistorySync;

// walk splits the record on this field number: these fields are decoded one at a time, and all
// others are gathered into the header.
constexpr int kConversationsField = 2;
constexpr size_t kWindow = 64 * 1024;

pv::Error decompressError(pv::Error cause) { return pv::errorf("failed to decompress: %w", cause); }
pv::Error unmarshalError(pv::Error cause) { return pv::errorf("failed to unmarshal: %w", cause); }
pv::Error invalidData(const char* what) {
  return pv::errorf("%w in %s: %s", proto::ErrInvalidData, HistorySync::descriptor()->full_name(), what);
}

// The inflated bytes of the blob, a window at a time. The first error sticks; Next then reports
// the end of the stream, and the reader asks error() to tell a cut from an end.
class InflateStream final : public pio::ZeroCopyInputStream {
 public:
  InflateStream(pv::ByteView in, size_t limit) : limit_(limit) {
    // The cast is there because zlib declares its input pointer non-const; inflate only reads
    // through it. The input is not copied, so it must outlive the stream.
    zs_.next_in = const_cast<Bytef*>(in.data());
    zs_.avail_in = static_cast<uInt>(in.size());
    // A failed init stays in err_, so Next gives nothing and walk can report it before reading.
    if (inflateInit(&zs_) != Z_OK) err_ = pv::Error::make("zlib: out of memory");
  }
  ~InflateStream() override { inflateEnd(&zs_); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  bool Next(const void** data, int* size) override {
    // Bytes given back are the tail of the last window and go out again before more is inflated:
    // with filled_ 100 and backed_ 30, the caller gets 30 bytes from offset 70.
    if (backed_ > 0) {
      *data = window_.data() + (filled_ - backed_);
      *size = static_cast<int>(backed_);
      backed_ = 0;
      return true;
    }
    while (!ended_ && !err_) {
      zs_.next_out = window_.data();
      zs_.avail_out = static_cast<uInt>(window_.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        // The output window is empty at each call, so Z_BUF_ERROR can only mean that the input ran
        // out before the end of the zlib stream.
        err_ = pv::Error::make(rc == Z_BUF_ERROR ? "unexpected EOF" : pv::format("zlib: %s", zs_.msg ? zs_.msg : "invalid data"));
        return false;
      }
      ended_ = rc == Z_STREAM_END;
      const size_t got = window_.size() - zs_.avail_out;
      // total_ never passes limit_, so the subtraction cannot wrap. With a limit of 100000, a
      // first full window of 65536 leaves 34464, and a second full window is refused whole.
      // Reaching the limit exactly is allowed.
      if (got > limit_ - total_) {
        err_ = pv::Error::make(pv::format("inflated history sync blob exceeds %d bytes", limit_));
        return false;
      }
      total_ += got;
      // A call may yield no bytes, for instance when it only meets the end of the stream; the loop
      // condition then decides whether to go on.
      if (got == 0) continue;
      filled_ = got;
      *data = window_.data();
      *size = static_cast<int>(got);
      return true;
    }
    return false;
  }
  void BackUp(int count) override { backed_ = static_cast<size_t>(count); }
  bool Skip(int count) override {
    const void* p;
    int n;
    while (count > 0) {
      if (!Next(&p, &n)) return false;
      // The window reaches past the skipped range, so its unread rest is given back for the
      // following Next.
      if (n > count) {
        BackUp(n - count);
        return true;
      }
      count -= n;
    }
    return true;
  }
  int64_t ByteCount() const override { return static_cast<int64_t>(total_ - backed_); }

  // Reads to the end of the stream, for the error that a decoding failure may have hidden.
  const pv::Error& drain() {
    const void* p;
    int n;
    while (Next(&p, &n)) {
    }
    return err_;
  }
  const pv::Error& error() const { return err_; }

 private:
  z_stream zs_{};
  std::vector<uint8_t> window_ = std::vector<uint8_t>(kWindow);
  // total_ counts each inflated window in full, including the backed_ bytes that are to be read
  // again; ByteCount subtracts those.
  size_t filled_ = 0, backed_ = 0, total_ = 0;
  const size_t limit_;
  bool ended_ = false;
  pv::Error err_;
};

// `n` bytes of the stream appended to `out`, copied a window at a time: the memory follows the
// bytes that are there, not a length that the input claims.
bool copyRaw(pio::CodedInputStream& in, uint32_t n, std::string& out) {
  while (n > 0) {
    const void* p;
    int avail;
    // Fails when the stream ends before n bytes came, which walk reports as a field cut short.
    if (!in.GetDirectBufferPointer(&p, &avail)) return false;
    const uint32_t take = std::min<uint32_t>(n, static_cast<uint32_t>(avail));
    out.append(static_cast<const char*>(p), take);
    in.Skip(static_cast<int>(take));
    n -= take;
  }
  return true;
}

// A conversation without a required field, named as the whole record's decode names it.
pv::Error missingField(size_t index, const Conversation& conv) {
  std::vector<std::string> missing;
  conv.FindInitializationErrors(&missing);
  std::string paths;
  for (const auto& m : missing) {
    if (!paths.empty()) paths += ", ";
    // The paths found are relative to the conversation, so a path m in the fourth one becomes
    // conversations[3].m.
    paths += pv::format("conversations[%d].%s", index, m);
  }
  return pv::errorf("%w in %s: %s", proto::ErrRequiredNotSet, HistorySync::descriptor()->full_name(), paths);
}

}  // namespace

HistoryBlob::HistoryBlob(pv::Bytes compressed, size_t maxInflated)
    : compressed_(std::move(compressed)), maxInflated_(maxInflated) {}

// Each call inflates compressed_ from the start, so passes are independent and repeatable. Without
// a sink the conversations are still decoded, as a check, and then dropped; without a header the
// other fields are checked the same way.
pv::Status HistoryBlob::walk(HistorySync* header, const Sink* sink) const {
  const pv::ByteView data(compressed_.data(), compressed_.size());
  if (data.size() < 2) {
    return pv::fail(pv::errorf("failed to prepare to decompress: %w", pv::Error::make(data.empty() ? "EOF" : "unexpected EOF")));
  }
  const unsigned cmf = data[0], flg = data[1];
  // The zlib header must name deflate (low four bits 8) with a window of at most 32 KiB, form a
  // multiple of 31, and ask for no preset dictionary. For example 78 9c passes: 0x789c is 30876,
  // which is 31 * 996.
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0) {
    return pv::fail(pv::errorf("failed to prepare to decompress: %w", pv::Error::make("zlib: invalid header")));
  }
  InflateStream stream(data, maxInflated_);
  if (stream.error()) return pv::fail(pv::errorf("failed to prepare to decompress: %w", stream.error()));

  std::string headerBytes;
  pv::Error decodeErr;
  size_t index = 0;
  {
    // The inner scope is needed: when it closes, out trims headerBytes to what was written and in
    // returns its unread bytes to stream, both before drain and the header decode.
    pio::CodedInputStream in(&stream);
    in.SetTotalBytesLimit(INT_MAX);
    pio::StringOutputStream headerOut(&headerBytes);
    pio::CodedOutputStream out(&headerOut);
    std::string raw;
    Conversation conv;
    while (!decodeErr) {
      const uint32_t tag = in.ReadTag();
      if (tag == 0) {
        // ReadTag gives 0 at a proper end but also for a tag it cannot accept; only the first
        // counts as a consumed message. An inflate error can look like a proper end here, and is
        // caught by drain.
        if (!in.ConsumedEntireMessage()) decodeErr = invalidData("end-group tag at the top level");
        break;
      }
      const int field = WireFormatLite::GetTagFieldNumber(tag);
      if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        uint32_t len = 0;
        raw.clear();
        if (!in.ReadVarint32(&len) || !copyRaw(in, len, raw)) {
          decodeErr = invalidData("field cut short");
          break;
        }
        if (field != kConversationsField) {
          // The field is copied with its tag and length unchanged, so headerBytes is itself a
          // valid record, just without conversations.
          out.WriteTag(tag);
          out.WriteVarint32(len);
          out.WriteRaw(raw.data(), static_cast<int>(raw.size()));
          continue;
        }
        if (auto st = proto::decode(pv::view(raw), conv); !st) {
          decodeErr = pv::is(st.error(), proto::ErrRequiredNotSet) ? missingField(index, conv) : st.error();
          break;
        }
        ++index;
        if (sink) {
          raw = std::string();  // the conversation's bytes go before the callee's work starts
          // The callee's failure ends the pass at once and is returned as it is, without the
          // decompress or unmarshal prefix.
          if (auto st = (*sink)(conv); !st) return st;
        }
        continue;
      }
      // Conversations in another wire type are refused instead of slipping into the header;
      // SkipField copies other fields to out.
      if (field == kConversationsField || !WireFormatLite::SkipField(&in, tag, &out)) {
        decodeErr = invalidData("malformed field");
      }
    }
  }
  // A stream error explains (or comes after) a decoding one: it is the one reported.
  if (const pv::Error& err = stream.drain()) return pv::fail(decompressError(err));
  if (decodeErr) return pv::fail(unmarshalError(decodeErr));
  // Decoded on every pass, so that every pass refuses what the checking pass refuses.
  HistorySync unused;
  if (auto st = proto::decode(pv::view(headerBytes), header ? *header : unused); !st) return pv::fail(unmarshalError(st.error()));
  return {};
}

pv::Result<std::shared_ptr<HistorySync>> HistoryBlob::scan() const {
  auto hs = std::make_shared<HistorySync>();
  if (auto st = walk(hs.get(), nullptr); !st) return pv::fail(st.error());
  return hs;
}

// fn may already have run for earlier conversations when a later one fails. The object it gets is
// reused for the next conversation, so fn must copy what it keeps.
pv::Status HistoryBlob::forEachConversation(const ConversationFn& fn) const {
  const Sink sink = [&](Conversation& c) { return fn(c); };
  return walk(nullptr, &sink);
}

pv::Result<std::shared_ptr<HistorySync>> HistoryBlob::decodeAll() const {
  auto hs = std::make_shared<HistorySync>();
  // walk fills the header only after the last conversation, so they wait here and are added
  // afterwards in their order.
  std::vector<Conversation> convs;
  const Sink sink = [&](Conversation& c) {
    // Swap moves the content out without a copy and leaves an empty conversation for the next
    // decode.
    convs.emplace_back().Swap(&c);
    return pv::Status{};
  };
  if (auto st = walk(hs.get(), &sink); !st) return pv::fail(st.error());
  hs->mutable_conversations()->Reserve(static_cast<int>(convs.size()));
  for (auto& c : convs) hs->add_conversations()->Swap(&c);
  return hs;
}

pv::Status forEachConversation(const events::HistorySync& chunk, const HistoryBlob::ConversationFn& fn) {
  // The blob comes first because the Data that goes with it was made by scan and holds no
  // conversations. With neither, fn is not called and the result is success.
  if (chunk.Blob) return chunk.Blob->forEachConversation(fn);
  if (!chunk.Data) return {};
  for (const auto& conv : chunk.Data->conversations()) {
    if (auto st = fn(conv); !st) return st;
  }
  return {};
}

}  // namespace tandri
