// Shared read operations that several kinds of record offer.
//
// downloadable media: GetDirectPath, GetFileEncSHA256, GetFileSHA256, GetMediaKey, offered by every
//   record with the fields directPath (string) and fileEncSHA256, fileSHA256, mediaKey (bytes): the
//   image, video, audio, document, sticker and sticker-pack messages, history-sync notifications,
//   chat wallpapers, message history bundles, payment background media, flow-response CSV bundles,
//   app-state external blob references and history-sync sticker metadata. The media download reads
//   any of them through these four operations.
// encrypted add-on: GetEncIV, GetEncPayload, offered by the records sealed with a message secret
//   (conditional reveal, secret-encrypted, encrypted event response, comment and reaction, poll
//   values and message secret messages).
//
// Each operation returns the field's value, or its default (empty) when the field is unset. Records
// that have only some of these fields answer the same-named single operations (GetDirectPath of
// ProcessedVideo, say) without offering the capability. `DownloadableMedia::of` gives the same four
// values for a record known only as a Record, and nothing for a record that does not offer them.
#pragma once

#include "common/bytes.hpp"
#include "tandri/proto/runtime.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tandri::proto {

template <class T>
concept HasDirectPath = requires(const T& r) {
  { r.directpath() } -> std::convertible_to<const std::string&>;
};
template <class T>
concept HasFileEncSHA256 = requires(const T& r) {
  { r.fileencsha256() } -> std::convertible_to<const std::string&>;
};
template <class T>
concept HasFileSHA256 = requires(const T& r) {
  { r.filesha256() } -> std::convertible_to<const std::string&>;
};
template <class T>
concept HasMediaKey = requires(const T& r) {
  { r.mediakey() } -> std::convertible_to<const std::string&>;
};
template <class T>
concept HasEncIV = requires(const T& r) {
  { r.enciv() } -> std::convertible_to<const std::string&>;
};
template <class T>
concept HasEncPayload = requires(const T& r) {
  { r.encpayload() } -> std::convertible_to<const std::string&>;
};

template <class T>
concept DownloadableMessage = HasDirectPath<T> && HasFileEncSHA256<T> && HasFileSHA256<T> && HasMediaKey<T>;
template <class T>
concept EncryptedAddOn = HasEncIV<T> && HasEncPayload<T>;

template <HasDirectPath T>
std::string_view GetDirectPath(const T& r) {
  return r.directpath();
}
template <HasFileEncSHA256 T>
pv::ByteView GetFileEncSHA256(const T& r) {
  return pv::view(r.fileencsha256());
}
template <HasFileSHA256 T>
pv::ByteView GetFileSHA256(const T& r) {
  return pv::view(r.filesha256());
}
template <HasMediaKey T>
pv::ByteView GetMediaKey(const T& r) {
  return pv::view(r.mediakey());
}
template <HasEncIV T>
pv::ByteView GetEncIV(const T& r) {
  return pv::view(r.enciv());
}
template <HasEncPayload T>
pv::ByteView GetEncPayload(const T& r) {
  return pv::view(r.encpayload());
}

// The four downloadable-media values of a record, viewed in place (valid while the record lives
// unchanged).
struct DownloadableMedia {
  std::string_view directPath;
  pv::ByteView fileEncSHA256;
  pv::ByteView fileSHA256;
  pv::ByteView MediaKey;

  template <DownloadableMessage T>
  static DownloadableMedia of(const T& r) {
    return {GetDirectPath(r), GetFileEncSHA256(r), GetFileSHA256(r), GetMediaKey(r)};
  }
  // Through reflection: nothing when the record lacks one of the four fields with its type.
  static std::optional<DownloadableMedia> of(const Record& r);
};

}  // namespace tandri::proto
