// The one error value of the project and Result<T>.
//
// An Error is an immutable, cheaply copied value: a message, an optional identity, zero or more
// wrapped causes and an optional typed payload. Named errors are constants made once with
// Error::named; `is` compares identities along the whole cause chain (depth first, every cause of
// a "%w: %w" wrap), so wrapping never hides a named error. A typed payload (IQError, an HTTP
// status…) is found with as<T>, which also walks the chain. An empty Error (default constructed)
// means "no error" and is what Result<void> carries on success.
#pragma once

#include <tl/expected.hpp>

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

class Error {
 public:
  Error() = default;

  // A fresh error with its own text and no identity.
  static Error make(std::string message);
  // A named error: its identity is this value; copies compare equal under `is`.
  static Error named(std::string message);
  // A new error whose text is `message` and whose causes are `causes` (the "%w" operands).
  static Error wrap(std::string message, std::vector<Error> causes);
  // An error with a typed payload; the payload type decides how it matches (see `as`).
  template <class T>
  static Error withPayload(std::string message, T payload) {
    auto e = make(std::move(message));
    e.data_->payload = std::move(payload);
    return e;
  }

  explicit operator bool() const { return data_ != nullptr; }
  const std::string& message() const;
  const std::vector<Error>& causes() const;
  const std::any* payload() const { return data_ ? &data_->payload : nullptr; }
  // Identity token: the same for an error and its copies, different for every make/named call.
  const void* identity() const { return data_ ? data_->identity : nullptr; }

 private:
  struct Data {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
    const void* identity = nullptr;
  };
  std::shared_ptr<Data> data_;
};

// True when `err` or any error it wraps has the identity of `target`.
bool is(const Error& err, const Error& target);

// The first payload of type T on the cause chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* p = err.payload(); p && p->has_value()) {
    if (const T* t = std::any_cast<T>(p)) return t;
  }
  for (const Error& c : err.causes()) {
    if (const T* t = as<T>(c)) return t;
  }
  return nullptr;
}

// tl::expected<T, Error>, [[nodiscard]] at the type so that a dropped error does not compile (cast the
// call to void where ignoring it is deliberate). It converts both ways with tl::expected, so the monadic
// operations (and_then, map, ...) compose as they do on the base.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error::make(std::move(message))); }

}  // namespace pv
