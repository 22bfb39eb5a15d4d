// Named errors of the app-state package.
#include "tandri/appstate/errors.hpp"

namespace tandri::appstate {

// Gives the state update and its callers fixed error values to wrap with %w, so the kind can still
// be told by identity once details such as an index MAC surround the text.
const pv::Error ErrMissingPreviousSetValueOperation = pv::Error::named("missing value MAC of previous SET operation");
const pv::Error ErrMismatchingLTHash = pv::Error::named("mismatching LTHash");
const pv::Error ErrMismatchingPatchMAC = pv::Error::named("mismatching patch MAC");
const pv::Error ErrMismatchingContentMAC = pv::Error::named("mismatching content MAC");
const pv::Error ErrMismatchingIndexMAC = pv::Error::named("mismatching index MAC");
const pv::Error ErrKeyNotFound = pv::Error::named("didn't find app state key");

}  // namespace tandri::appstate
