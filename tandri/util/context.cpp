/*
 * Builds contexts as a chain of immutable nodes, each pointing to its parent and sharing a Cancel
 * state, or having none when it can never be done. derive() creates a new Cancel and ties it to a
 * clock timer and to the parent's done signal; whichever acts first, or the returned function,
 * calls Cancel::cancel, and later calls change nothing. Timer, parent and cancel function hold
 * weak pointers, so none of them keeps an abandoned context alive.
 */
#include "tandri/util/context.hpp"

#include "tandri/util/unix_time.hpp"

#include <mutex>

namespace tandri {

const pv::Error ErrCanceled = pv::Error::named("context canceled");
const pv::Error ErrDeadlineExceeded = pv::Error::named("context deadline exceeded");

struct Context::Cancel {
  Signal done;
  mutable std::mutex m;
  pv::Error err;
  std::optional<TimePoint> deadline;
  // Set before the timer is made, and left null when the parent's deadline governs. The clock has
  // to outlive the timer, because cancel() calls into it.
  Clock* clock = nullptr;
  Clock::TimerId timer = 0;
  Signal::Registration parentReg;

  void cancel(const pv::Error& why) {
    Clock::TimerId t = 0;
    Signal::Registration reg;
    {
      // Only the state change happens under the lock. Firing runs callbacks that may call err(),
      // which takes the same mutex, and they must already find the cause there.
      std::lock_guard l(m);
      if (err) return;
      err = why;
      t = timer;
      timer = 0;
      reg = std::move(parentReg);
    }
    if (t) clock->cancel(t);
    done.fire();
    // reg leaves scope here: the parent forgets this child.
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<Cancel> cancel;  // null: never done
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

namespace {
// Shared by contexts without a Cancel; it is never deleted, so references to it stay valid through
// static teardown.
const Signal& neverSignal() {
  static const Signal* s = new Signal();
  return *s;
}
}  // namespace

Context Context::background() {
  static const auto root = std::make_shared<const Node>();
  Context c;
  c.n_ = root;
  return c;
}

std::pair<Context, Context::CancelFunc> Context::derive(std::optional<TimePoint> at, Clock* clock) const {
  auto cs = std::make_shared<Cancel>();
  const Cancel* parent = n_->cancel.get();
  if (parent) {
    std::lock_guard l(parent->m);
    cs->deadline = parent->deadline;
  }
  bool expired = false;
  // Only a deadline earlier than the parent's gets its own timer. If the parent ends at 10 s and
  // the child asks for 30 s, the child reports 10 s and ends through the parent's signal.
  if (at && (!cs->deadline || *at < *cs->deadline)) {
    cs->deadline = at;
    cs->clock = clock;
    if (*at <= clock->now()) {
      expired = true;
    } else {
      std::weak_ptr<Cancel> weak = cs;
      // Held across schedule() so that a timer firing at once waits in cancel() until its id has
      // been stored.
      std::lock_guard l(cs->m);
      cs->timer = clock->schedule(*at, [weak] {
        if (auto c = weak.lock()) c->cancel(ErrDeadlineExceeded);
      });
    }
  }
  if (parent) {
    std::weak_ptr<Cancel> weak = cs;
    std::weak_ptr<Cancel> pweak = n_->cancel;
    // cs->m must not be held here: with a parent already done the callback runs at once and locks
    // it in cancel().
    auto reg = parent->done.onFire([weak, pweak] {
      auto c = weak.lock();
      auto p = pweak.lock();
      if (c && p) {
        pv::Error why;
        {
          std::lock_guard l(p->m);
          why = p->err;
        }
        c->cancel(why);
      }
    });
    std::lock_guard l(cs->m);
    // If the child was cancelled meanwhile, cancel() has already passed the point where it takes
    // parentReg, so the registration is dropped here instead.
    if (!cs->err) cs->parentReg = std::move(reg);
  }
  // Left until after the parent link, so a parent that is already done passes on its own cause
  // first.
  if (expired) cs->cancel(ErrDeadlineExceeded);
  auto node = std::make_shared<Node>();
  node->parent = n_;
  node->cancel = cs;
  Context c;
  c.n_ = node;
  std::weak_ptr<Cancel> weak = cs;
  return {c, [weak] {
            if (auto p = weak.lock()) p->cancel(ErrCanceled);
          }};
}

std::pair<Context, Context::CancelFunc> Context::withCancel() const { return derive(std::nullopt, nullptr); }

std::pair<Context, Context::CancelFunc> Context::withDeadline(TimePoint at, Clock& clock) const {
  return derive(at, &clock);
}

std::pair<Context, Context::CancelFunc> Context::withTimeout(Duration d, Clock& clock) const {
  return derive(saturatingAdd(clock.now(), d), &clock);
}

Context Context::withoutCancel() const {
  auto node = std::make_shared<Node>();
  node->parent = n_;
  Context c;
  c.n_ = node;
  return c;
}

Context Context::withRawValue(const void* key, std::shared_ptr<const void> v) const {
  auto node = std::make_shared<Node>();
  node->parent = n_;
  node->cancel = n_->cancel;
  node->key = key;
  node->value = std::move(v);
  Context c;
  c.n_ = node;
  return c;
}

const void* Context::rawValue(const void* key) const {
  for (const Node* n = n_.get(); n; n = n->parent.get()) {
    // Nodes without a value have a null key, which no key's address equals, and the nearest node
    // wins.
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

bool Context::done() const { return n_->cancel && n_->cancel->done.fired(); }

pv::Error Context::err() const {
  if (!n_->cancel) return {};
  std::lock_guard l(n_->cancel->m);
  return n_->cancel->err;
}

std::optional<TimePoint> Context::deadline() const {
  if (!n_->cancel) return std::nullopt;
  std::lock_guard l(n_->cancel->m);
  return n_->cancel->deadline;
}

const Signal& Context::doneSignal() const { return n_->cancel ? n_->cancel->done : neverSignal(); }

void Context::wait() const { doneSignal().wait(); }

bool Context::waitFor(Duration d, Clock& clock) const {
  auto [c, cancel] = withTimeout(d, clock);
  c.wait();
  cancel();
  // Asks this context, not the derived one, which is done after a plain timeout too.
  return done();
}

Signal::Registration Context::onDone(std::function<void()> fn) const { return doneSignal().onFire(std::move(fn)); }

}  // namespace tandri
