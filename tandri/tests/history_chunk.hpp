// A history chunk as the phone sends it inline: the encoded HistorySync of one push name,
// zlib-compressed. For the receiving tests' history notices.
#pragma once

#include "common/bytes.hpp"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace tandri::recvtest {

inline pv::Bytes compressedPushNameChunk(const std::string& pushName) {
  WAWebProtobufsHistorySync::HistorySync hs;
  hs.set_synctype(WAWebProtobufsHistorySync::HistorySync::PUSH_NAME);
  auto* p = hs.add_pushnames();
  p->set_id("5550070@s.whatsapp.net");
  p->set_pushname(pushName);
  std::string raw = hs.SerializeAsString();
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  pv::Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6),
            Z_OK);
  out.resize(size);
  return out;
}

}  // namespace tandri::recvtest
