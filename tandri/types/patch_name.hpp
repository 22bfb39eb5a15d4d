// WAPatchName: the name of one app-state collection.
#pragma once

#include "tandri/types/textkind.hpp"

namespace tandri {

using WAPatchName = TextKind<struct WAPatchNameTag>;
// Each inline constant is a single object shared by the including files. The quoted text is the
// value itself, so respelling it changes the name.
inline const WAPatchName WAPatchCriticalBlock{"critical_block"};
inline const WAPatchName WAPatchCriticalUnblockLow{"critical_unblock_low"};
inline const WAPatchName WAPatchRegularHigh{"regular_high"};
inline const WAPatchName WAPatchRegular{"regular"};
inline const WAPatchName WAPatchRegularLow{"regular_low"};

}  // namespace tandri
