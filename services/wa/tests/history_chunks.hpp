// History chunks for the service's tests and benchmarks in both forms the client hands out: the
// whole record in memory, and streamed (the record without conversations, its compressed blob and
// the notification it came with), as the history worker delivers it.
#pragma once

#include "tandri/history_blob.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/types/events/events.hpp"

#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace pv::wa::test {

inline pv::Bytes zlibOf(const std::string& raw) {
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  pv::Bytes out(len);
  if (compress2(out.data(), &len, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    throw std::runtime_error("compress2");
  }
  out.resize(len);
  return out;
}

inline std::shared_ptr<tandri::events::HistorySync> wholeChunk(const WAWebProtobufsHistorySync::HistorySync& hs) {
  auto e = std::make_shared<tandri::events::HistorySync>();
  e->Data = std::make_shared<const WAWebProtobufsHistorySync::HistorySync>(hs);
  return e;
}

// `directPath` tells notifications, and so the chunks' resume positions, apart.
inline std::shared_ptr<tandri::events::HistorySync> streamedChunk(pv::Bytes compressed, const std::string& directPath,
                                                                  size_t maxInflated = size_t(1) << 30) {
  auto blob = std::make_shared<const tandri::HistoryBlob>(std::move(compressed), maxInflated);
  auto header = blob->scan();
  if (!header) throw std::runtime_error(header.error().message());
  auto notif = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>();
  notif->set_directpath(directPath);
  auto e = std::make_shared<tandri::events::HistorySync>();
  e->Data = *header;
  e->Blob = std::move(blob);
  e->Notification = std::move(notif);
  return e;
}

inline std::shared_ptr<tandri::events::HistorySync> streamedChunk(const WAWebProtobufsHistorySync::HistorySync& hs,
                                                                  const std::string& directPath) {
  return streamedChunk(zlibOf(hs.SerializeAsString()), directPath);
}

}  // namespace pv::wa::test
