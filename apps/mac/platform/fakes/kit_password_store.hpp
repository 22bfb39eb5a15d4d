// A recording password store for tests of the recovery kit's "passwords" branch: it keeps a copy
// of each kit it was handed (test kits only) and the buffer it saw, and answers what the test set.
#pragma once

#include <string>
#include <vector>

#include "apps/mac/core/recovery_kit.hpp"
#include "apps/mac/core/setup_error.hpp"

namespace postvine::fakes {

class RecordingKitPasswordStore : public KitPasswordStore {
 public:
  enum class Answer { store, dismiss, unavailable };
  Answer answer = Answer::store;
  std::vector<std::string> stored;  // the kits handed over, in order
  const uint8_t* lastKit = nullptr;
  size_t lastSize = 0;

  Task<pv::Result<Outcome>> store(pv::ByteView kit) override {
    lastKit = kit.data();
    lastSize = kit.size();
    stored.emplace_back(pv::text(kit));
    if (answer == Answer::unavailable)
      co_return pv::fail(setupError("passwords_unavailable", "No password manager is running to keep the kit."));
    co_return answer == Answer::store ? Outcome::stored : Outcome::dismissed;
  }
};

}  // namespace postvine::fakes
