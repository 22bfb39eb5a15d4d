// The move-in's readers of outside input: the notes file, the old agent's property list (XML or
// binary) and the e-mail accounts' JSON. The first byte picks the reader; nothing may crash or
// leak, and a notes file that reads back must encode to a text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apps/mac/movein/move_in_state.hpp"
#include "apps/mac/movein/old_install.hpp"
#include "apps/mac/movein/email_accounts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto s = postvine::movein::decodeNotes(input)) {
        auto again = postvine::movein::decodeNotes(postvine::movein::encodeNotes(*s));
        if (!again || !(*again == *s)) abort();
      }
      break;
    case 1:
      (void)postvine::movein::parseOldAgentPlist(input);
      break;
    default:
      (void)postvine::movein::emailAddresses(pv::view(input));
  }
  return 0;
}
