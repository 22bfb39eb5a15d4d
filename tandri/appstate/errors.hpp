// Named errors of the app-state package, compared by identity (pv::is); callers wrap them.
#pragma once

#include "common/error.hpp"

namespace tandri::appstate {

extern const pv::Error ErrMissingPreviousSetValueOperation;  // "missing value MAC of previous SET operation"
extern const pv::Error ErrMismatchingLTHash;                 // "mismatching LTHash"
extern const pv::Error ErrMismatchingPatchMAC;               // "mismatching patch MAC"
extern const pv::Error ErrMismatchingContentMAC;             // "mismatching content MAC"
extern const pv::Error ErrMismatchingIndexMAC;               // "mismatching index MAC"
extern const pv::Error ErrKeyNotFound;                       // "didn't find app state key"

}  // namespace tandri::appstate
