// The service's version text. The build may set PV_WA_VERSION; without it the version is "0.0.0".
#pragma once

#ifndef PV_WA_VERSION
#define PV_WA_VERSION "0.0.0"
#endif

namespace pv::wa {
inline constexpr const char* Version = PV_WA_VERSION;
}  // namespace pv::wa
