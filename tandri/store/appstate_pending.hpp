// AppStatePendingStore: app-state mutations whose events the program has not taken yet. Each
// one is put before its collection's new version is stored and deleted once a handler took every
// event of the fetch that gave it, so that an event no handler could take comes again after a
// restart: the collection's version is past it, a fetch would never give it again. A stop between
// the put and the version's store gives the mutation twice, from here and from the next fetch.
//
// The store keeps the mutation as the client encodes it and does not read it. The caller owns
// what it passes; the store owns nothing it returns.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/util/context.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tandri::store {

struct PendingAppStateMutation {
  int64_t id = 0;  // given by the store
  std::string collection;
  bool fullSync = false;
  pv::Bytes mutation;
};

class AppStatePendingStore {
 public:
  virtual ~AppStatePendingStore() = default;
  // The ids given to `rows`, in their order (their own ids are ignored).
  virtual pv::Result<std::vector<int64_t>> PutPendingAppState(const Context&,
                                                              const std::vector<PendingAppStateMutation>& rows) = 0;
  // Oldest first.
  virtual pv::Result<std::vector<PendingAppStateMutation>> GetPendingAppState(const Context&) = 0;
  virtual pv::Status DeletePendingAppState(const Context&, const std::vector<int64_t>& ids) = 0;
};

}  // namespace tandri::store
