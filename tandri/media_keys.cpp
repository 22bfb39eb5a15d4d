// The media type tables, the key expansion, the record view and the streaming sidecar.
#include "tandri/media.hpp"

#include "common/format.hpp"
#include "tandri/media_crypto.hpp"
#include "tandri/util/hkdfutil.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>

namespace tandri {

// Turns a protobuf media record into what a transfer needs. RecordView reads the record's fields
// by reflection, the record's full name selects a media type, and that type steers the expansion
// of the media key into separate keys. A lookup that finds nothing gives an empty or zero value,
// not an error, so callers have to check for it. The sidecar function stands apart: it reads an
// already encrypted stream and feeds it to the MAC builder.
const pv::Error ErrNoMediaHosts = pv::Error::named("no media hosts");
const pv::Error ErrInvalidMediaPath = pv::Error::named("media path contains characters not allowed in a request");

namespace {

// Built on the first call and only read afterwards, so threads can share it. std::less<> lets a
// string_view be looked up without building a string.
const std::map<std::string, MediaType, std::less<>>& classTable() {
  static const std::map<std::string, MediaType, std::less<>> t{
      {"WAWebProtobufsE2E.ImageMessage", MediaImage},
      {"WAWebProtobufsE2E.StickerMessage", MediaImage},
      {"WAWebProtobufsHistorySync.StickerMetadata", MediaImage},
      {"WAWebProtobufsE2E.AudioMessage", MediaAudio},
      {"WAWebProtobufsE2E.VideoMessage", MediaVideo},
      {"WAWebProtobufsE2E.DocumentMessage", MediaDocument},
      {"WAWebProtobufsE2E.StickerPackMessage", MediaStickerPack},
      {"WAWebProtobufsE2E.HistorySyncNotification", MediaHistory},
      {"WAWebProtobufsE2E.MessageHistoryBundle", MediaGroupHistory},
      {"WAWebProtobufsServerSync.ExternalBlobReference", MediaAppState},
  };
  return t;
}

// A sticker of a sticker pack downloads with the image keys.
constexpr std::string_view kStickerPackItem = "WAWebProtobufsE2E.StickerPackMessage.Sticker";

// Keeps a reference, not a copy: the record must outlive the view, and so the pointer
// downloadableRecord returns.
class RecordView final : public DownloadableMessage {
 public:
  explicit RecordView(const google::protobuf::Message& m) : m_(m) {}
  std::string GetDirectPath() const override { return field("directPath"); }
  pv::Bytes GetFileEncSHA256() const override { return pv::toBytes(field("fileEncSHA256")); }
  pv::Bytes GetFileSHA256() const override { return pv::toBytes(field("fileSHA256")); }
  pv::Bytes GetMediaKey() const override { return pv::toBytes(field("mediaKey")); }
  std::string RecordName() const override { return m_.GetDescriptor()->full_name(); }
  uint64_t GetFileLength() const override {
    const auto* f = m_.GetDescriptor()->FindFieldByName("fileLength");
    // The type is checked first because the reflection getter aborts the process on a mismatched
    // field; an unsuitable field reads as length 0.
    if (!f || f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_UINT64) return 0;
    return m_.GetReflection()->GetUInt64(m_, f);
  }

 private:
  std::string field(const char* name) const {
    const auto* f = m_.GetDescriptor()->FindFieldByName(name);
    // CPPTYPE_STRING covers both string and bytes fields, so this one reader serves the path, the
    // hashes and the key.
    if (!f || f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) return {};
    return m_.GetReflection()->GetString(m_, f);
  }
  const google::protobuf::Message& m_;
};

}  // namespace

MediaType classToMediaType(std::string_view recordName) {
  auto it = classTable().find(recordName);
  return it == classTable().end() ? MediaType{} : it->second;
}

std::string mediaTypeToMMSType(const MediaType& t) {
  static const std::map<MediaType, std::string> words{
      {MediaImage, "image"},         {MediaAudio, "audio"},           {MediaVideo, "video"},
      {MediaDocument, "document"},   {MediaStickerPack, "sticker-pack"}, {MediaHistory, "md-msg-hist"},
      {MediaGroupHistory, "group-history"}, {MediaAppState, "md-app-state"}, {MediaLinkThumbnail, "thumbnail-link"},
  };
  auto it = words.find(t);
  return it == words.end() ? std::string{} : it->second;
}

std::unique_ptr<DownloadableMessage> downloadableRecord(const google::protobuf::Message& record) {
  return std::make_unique<RecordView>(record);
}

MediaType GetMediaType(const DownloadableMessage& item) {
  std::string name = item.RecordName();
  // Must precede the table lookup: classTable has no entry for this nested name, which would end
  // as an empty type.
  if (name == kStickerPackItem) return MediaImage;
  if (!name.empty()) return classToMediaType(name);
  return item.OwnMediaType();
}

MediaKeys getMediaKeys(pv::ByteView mediaKey, const MediaType& type) {
  // The 112 bytes are cut in a fixed order: 0-15, 16-47, 48-79 and 80-111 (16 + 3 * 32 = 112).
  // Moving an offset or changing a type's string yields other keys, and files already stored would
  // no longer decrypt.
  pv::SecureBytes out = hkdfutil::sha256(mediaKey, {}, pv::view(type), 112);
  MediaKeys k;
  k.iv = pv::SecureBytes(out.view().subspan(0, 16));
  k.cipherKey = pv::SecureBytes(out.view().subspan(16, 32));
  k.macKey = pv::SecureBytes(out.view().subspan(48, 32));
  k.refKey = pv::SecureBytes(out.view().subspan(80, 32));
  return k;
}

pv::Result<pv::Bytes> makeStreamingSidecar(pv::ByteView iv, pv::ByteView macKey, const MediaReader& reader) {
  media::SidecarMacs macs(iv, macKey);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = reader(std::span<uint8_t>(buf));
    if (!n) return pv::fail(pv::errorf("failed to read encrypted file for sidecar: %w", n.error()));
    if (*n == 0) break;
    // A read may be short, so only the *n bytes just filled count; the rest of buf is left from
    // earlier reads.
    macs.update(pv::ByteView(buf.data(), *n));
  }
  return macs.final();
}

}  // namespace tandri
