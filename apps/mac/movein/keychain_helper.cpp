/*
 * Turns each keychain operation into one child run: args builds the command line, run starts the
 * program, and the exit status becomes the result.
 */
#include "apps/mac/movein/keychain_helper.hpp"

#include <algorithm>

namespace postvine::movein {

bool sameBytes(const pv::SecureBytes& a, const pv::SecureBytes& b) {
  // The size test must come first, since std::equal reads as many bytes from b as a has.
  return a.size() == b.size() && std::equal(a.view().begin(), a.view().end(), b.view().begin());
}

const pv::Error& Helper::failed() {
  static const pv::Error e = pv::Error::named("the keychain helper failed");
  return e;
}

std::vector<std::string> Helper::args(const char* verb, std::string service, std::string account) const {
  return {"keychain", verb, "--service", std::move(service), "--account", std::move(account)};
}

Task<SetupProcess::Result> Helper::run(std::vector<std::string> args, std::optional<pv::SecureBytes> input) const {
  // With an opened program the descriptor is what runs; path_ then only serves path().
  if (opened_) co_return co_await programs_->runOpened(*opened_, std::move(args), std::move(input));
  co_return co_await programs_->run(path_, std::move(args), std::move(input));
}

Task<pv::Result<std::optional<pv::SecureBytes>>> Helper::get(std::string service, std::string account) const {
  auto r = co_await run(args("get", std::move(service), std::move(account)), std::nullopt);
  if (r.code == 0) co_return std::optional<pv::SecureBytes>(std::move(r.out));
  // A missing item is a success holding an empty optional, so callers test twice: first the
  // result, then the optional inside.
  if (r.code == 3) co_return std::optional<pv::SecureBytes>();
  co_return pv::fail(failed());
}

Task<pv::Status> Helper::set(std::string service, std::string account, const pv::SecureBytes& value) const {
  // run takes ownership of its input, so the value is copied; moveForward still needs its own to
  // compare with what it reads back.
  auto r = co_await run(args("set", std::move(service), std::move(account)), pv::SecureBytes(value.view()));
  if (r.code == 0) co_return pv::Status{};
  co_return pv::fail(failed());
}

Task<pv::Status> Helper::remove(std::string service, std::string account) const {
  auto r = co_await run(args("delete", std::move(service), std::move(account)), std::nullopt);
  if (r.code == 0) co_return pv::Status{};
  co_return pv::fail(failed());
}

}  // namespace postvine::movein
