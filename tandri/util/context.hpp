// Cancellable request context, as every blocking call of the module takes it.
//
// A Context is a cheap copyable handle. Derived contexts are cancelled when their parent is
// (cancellation flows down, never up); a deadline is the earlier of the parent's and its own and is
// measured on the Clock it was given; values are looked up from the context towards the root, so a
// child sees its ancestors' values. `withoutCancel` keeps the values but is never done — for work
// that must finish even when the caller gives up (writing a frame that is already queued, a
// rollback). Cancelling releases the context's timer and its registration with the parent, so
// short-lived children of a long-lived context do not accumulate.
#pragma once

#include "common/error.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/signal.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tandri {

extern const pv::Error ErrCanceled;          // "context canceled"
extern const pv::Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A typed key: its address is its identity. Define keys as namespace-scope constants.
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  using CancelFunc = std::function<void()>;

  static Context background();

  std::pair<Context, CancelFunc> withCancel() const;
  std::pair<Context, CancelFunc> withDeadline(TimePoint at, Clock& clock = Clock::real()) const;
  std::pair<Context, CancelFunc> withTimeout(Duration d, Clock& clock = Clock::real()) const;
  Context withoutCancel() const;

  template <class T>
  Context withValue(const ContextKey<T>& key, T value) const {
    return withRawValue(&key, std::make_shared<const T>(std::move(value)));
  }
  template <class T>
  const T* value(const ContextKey<T>& key) const {
    return static_cast<const T*>(rawValue(&key));
  }

  bool done() const;
  // Empty while not done; then ErrCanceled or ErrDeadlineExceeded (or the cause given to cancel).
  pv::Error err() const;
  std::optional<TimePoint> deadline() const;
  // Blocks until done.
  void wait() const;
  // Blocks until done or d has passed on `clock`; true when done.
  bool waitFor(Duration d, Clock& clock = Clock::real()) const;
  // Runs fn once when the context is done (at once when it already is).
  [[nodiscard]] Signal::Registration onDone(std::function<void()> fn) const;
  // The signal that fires when the context is done (for Select). A background context's never fires.
  const Signal& doneSignal() const;

 private:
  struct Cancel;
  struct Node;
  Context withRawValue(const void* key, std::shared_ptr<const void> v) const;
  const void* rawValue(const void* key) const;
  std::pair<Context, CancelFunc> derive(std::optional<TimePoint> at, Clock* clock) const;
  std::shared_ptr<const Node> n_;
};

}  // namespace tandri
