// The received-media rows of pv_media: for every media message the whole content record (with
// the media's location, keys and hashes) under (chat, id), so the media can be downloaded when
// the parent asks. A second save of the same chat and id replaces info and content.
//
// info is the `mediaInfo` JSON {"chat","sender","fromMe","isGroup","ts"} in that order, all always
// written. message is the content record's Protocol Buffers encoding.
#pragma once

#include "common/error.hpp"
#include "services/wa/msg.hpp"
#include "tandri/store/sqldb/sqldb.hpp"

namespace pv::wa {

// Stores the content that m.media holds; the encoding's or the statement's error, nothing stored.
pv::Status saveMedia(tandri::sqldb::DB& db, const Msg& m);

// The mediaInfo text of m.
std::string mediaInfo(const Msg& m);

}  // namespace pv::wa
