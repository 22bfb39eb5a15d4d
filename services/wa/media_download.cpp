#include "services/wa/media_download.hpp"

#include "services/wa/media_store.hpp"
#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

#include <algorithm>

namespace pv::wa {
namespace {

namespace e2e = WAWebProtobufsE2E;

// The downloadable part of a message: the first present of image, video, ptv, audio, document,
// sticker; its record (mutable, for a new direct path) and mime type.
struct Part {
  google::protobuf::Message* record = nullptr;
  std::string mime;
  std::string mediaKey;
};

Part downloadable(e2e::Message& m) {
  auto part = [](auto* rec) { return Part{rec, rec->mimetype(), rec->mediakey()}; };
  if (m.has_imagemessage()) return part(m.mutable_imagemessage());
  if (m.has_videomessage()) return part(m.mutable_videomessage());
  if (m.has_ptvmessage()) return part(m.mutable_ptvmessage());
  if (m.has_audiomessage()) return part(m.mutable_audiomessage());
  if (m.has_documentmessage()) return part(m.mutable_documentmessage());
  if (m.has_stickermessage()) return part(m.mutable_stickermessage());
  return {};
}

// The answer's Content-Type comes from a peer's message: a type that a header cannot carry as it
// is (a control character, a byte outside ASCII, more than 255 bytes) is sent as plain bytes.
std::string answerType(const std::string& mime) {
  bool fits = !mime.empty() && mime.size() <= 255;
  for (unsigned char c : mime) fits = fits && c >= 0x20 && c < 0x7f;
  return fits ? mime : "application/octet-stream";
}

// Collects the plaintext in one buffer, sized up front from the message's stated length (the
// transport refuses a host that sends more), so it is never copied on the way to the answer.
class StringSink final : public tandri::MediaSink {
 public:
  explicit StringSink(uint64_t expected) {
    constexpr uint64_t kMaxReserve = 256u << 20;
    data.reserve(static_cast<size_t>(std::min(expected, kMaxReserve)));
  }
  pv::Status write(pv::ByteView chunk) override {
    data.append(pv::text(chunk));
    return {};
  }
  pv::Status restart() override {
    data.clear();
    return {};
  }
  std::string data;
};

void setDirectPath(google::protobuf::Message* rec, const std::string& path) {
  const auto* f = rec->GetDescriptor()->FindFieldByName("directPath");
  rec->GetReflection()->SetString(rec, f, path);
}

}  // namespace

bool isExpired(const pv::Error& err) {
  return tandri::matches(err, tandri::ErrMediaDownloadFailedWith403) ||
         tandri::matches(err, tandri::ErrMediaDownloadFailedWith404) ||
         tandri::matches(err, tandri::ErrMediaDownloadFailedWith410) || pv::is(err, tandri::ErrNoURLPresent);
}

std::string MediaDownloads::altString(const std::shared_ptr<tandri::Client>& cli, const std::string& chat) {
  if (!cli || chat.empty()) return {};
  auto jid = tandri::ParseJID(chat);
  if (!jid || !cli->Store->LIDs) return {};
  auto bg = tandri::Context::background();
  pv::Result<tandri::JID> alt = pv::fail("no other address");
  if (jid->Server == tandri::HiddenUserServer) alt = cli->Store->LIDs->GetPNForLID(bg, *jid);
  if (jid->Server == tandri::DefaultUserServer) alt = cli->Store->LIDs->GetLIDForPN(bg, *jid);
  return alt && !alt->isEmpty() ? alt->toString() : std::string{};
}

pv::Result<MediaBytes> MediaDownloads::Media(const Context& ctx, const std::string& chat, const std::string& id,
                                             bool askPhone) {
  auto cli = client_();
  auto stored = loadMedia(ctx, db_, chat, altString(cli, chat), id);
  if (!stored) return pv::fail(stored.error());
  Part part = downloadable(*stored->message);
  if (!part.record) return pv::fail(errNotFound);
  std::string mime = answerType(part.mime);
  if (!cli) return pv::fail(errNotConnected);
  auto download = [&]() -> pv::Result<MediaBytes> {
    auto item = tandri::downloadableRecord(*part.record);
    StringSink sink(item->GetFileLength());
    if (auto st = cli->DownloadTo(ctx, *item, sink); !st) return pv::fail(st.error());
    return MediaBytes{std::move(sink.data), mime};
  };
  auto first = download();
  if (first || !isExpired(first.error())) return first;
  if (!askPhone) return pv::fail(errMediaExpired);
  if (!cli->IsLoggedIn() || (connected && !connected())) return pv::fail(errNotConnected);

  auto waiter = retries_.add(id);  // removed on every way out, this request's own entry only
  tandri::MessageInfo info;
  info.ID = id;
  info.Chat = tandri::ParseJID(stored->info.Chat).value_or(tandri::JID{});
  info.Sender = tandri::ParseJID(stored->info.Sender).value_or(tandri::JID{});
  info.IsFromMe = stored->info.FromMe;
  info.IsGroup = stored->info.IsGroup;
  pv::Bytes key(part.mediaKey.begin(), part.mediaKey.end());
  if (auto st = cli->SendMediaRetryReceipt(ctx, info, key); !st) return pv::fail(st.error());

  auto [waitCtx, cancel] = ctx.withTimeout(settings_.retryWait, clock_);
  auto answer = waiter->channel().recv(waitCtx);
  cancel();
  if (!answer) return pv::fail(ctx.done() ? ctx.err() : errPhoneTimeout);
  auto result = tandri::DecryptMediaRetryNotification(**answer, key);
  if (!result || result->Result != tandri::MediaRetrySuccess || result->DirectPath.empty()) {
    return pv::fail(errMediaGone);
  }
  setDirectPath(part.record, result->DirectPath);
  (void)saveMedia(db_, id, stored->info, *stored->message);  // the download goes on without the row
  return download();
}

bool MediaDownloads::handle(const tandri::events::EventPtr& evt) {
  if (evt->kind() != tandri::events::Kind::MediaRetry) return false;
  auto retry = std::static_pointer_cast<const tandri::events::MediaRetry>(evt);
  (void)retries_.deliver(retry);
  return true;
}

}  // namespace pv::wa
