/*
 * Builds errors around a shared data block and searches their causes recursively.
 */
#include "common/error.hpp"

namespace pv {

namespace {
// Accessors return references, so an empty Error needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::make(std::string message) {
  Error e;
  e.data_ = std::make_shared<Data>();
  e.data_->message = std::move(message);
  // The block's own address serves as identity; copies share the block and therefore match.
  e.data_->identity = e.data_.get();
  return e;
}

Error Error::named(std::string message) { return make(std::move(message)); }

Error Error::wrap(std::string message, std::vector<Error> causes) {
  Error e = make(std::move(message));
  // Empty causes are dropped, so causes() of a wrapped error holds real errors only.
  std::erase_if(causes, [](const Error& c) { return !c; });
  e.data_->causes = std::move(causes);
  return e;
}

const std::string& Error::message() const { return data_ ? data_->message : kEmpty; }
const std::vector<Error>& Error::causes() const { return data_ ? data_->causes : kNoCauses; }

bool is(const Error& err, const Error& target) {
  if (!err || !target) return false;
  if (err.identity() == target.identity()) return true;
  for (const Error& c : err.causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

}  // namespace pv
