// The life of the service: configuration from standard input, lock, database, queue, WhatsApp
// side, HTTP API, the listening line, then serving until SIGTERM, SIGINT or the end of standard
// input, and an orderly stop.
//
// Exit statuses: 0 after an orderly stop, 1 (exitFailed) for lock, database, WhatsApp set-up and
// listen failures, 64 (exitBadConfig), 65 (exitWrongKey), 66 (exitLocked). Every failed start
// writes exactly one error line; standard output carries only the listening line
// {"listening":<port>,"version":"<version>"}.
#pragma once

#include "services/wa/settings.hpp"

namespace pv::wa {

inline constexpr int exitFailed = 1;
inline constexpr int exitBadConfig = 64;
inline constexpr int exitWrongKey = 65;
inline constexpr int exitLocked = 66;

int run(int in, int out, int err, Settings settings = {});

}  // namespace pv::wa
