// Channels between tasks. Chan<T>(n) buffers n values; Chan<T>(0) is a rendezvous: a send
// completes only when a receiver takes the value. close() wakes every waiting sender
// (ErrChanClosed) and receiver; receivers drain what is buffered first, then get ErrChanClosed.
// Blocking calls give up when their Context is done, returning its error and leaving the channel
// as it was (a send that gave up did not happen). Copies of a Chan share one channel.
#pragma once

#include "common/error.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/waiter.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tandri {

extern const pv::Error ErrChanClosed;  // "channel closed"

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>()) { s_->capacity = capacity; }

  pv::Status send(const Context& ctx, T v) const {
    {  // fast path: a waiting receiver or room in the buffer, no waiter needed
      std::lock_guard l(s_->m);
      if (s_->closed) return pv::fail(ErrChanClosed);
      if (offerLocked(v, nullptr, -1)) return {};
    }
    bool closed = false;
    Select sel;
    sel.send(*this, std::move(v), &closed);
    int stop = sel.done(ctx);
    if (sel.wait() == stop) return pv::fail(ctx.err());
    if (closed) return pv::fail(ErrChanClosed);
    return {};
  }

  pv::Result<T> recv(const Context& ctx) const {
    std::optional<T> out;
    {
      std::lock_guard l(s_->m);
      if (takeLocked(&out, nullptr, -1)) {
        if (!out) return pv::fail(ErrChanClosed);
        return std::move(*out);
      }
    }
    Select sel;
    sel.recv(*this, &out);
    int stop = sel.done(ctx);
    if (sel.wait() == stop) return pv::fail(ctx.err());
    if (!out) return pv::fail(ErrChanClosed);
    return std::move(*out);
  }

  // False (value untouched) when the value can be neither handed over nor buffered now, or when
  // the channel is closed.
  bool trySend(T& v) const {
    std::lock_guard l(s_->m);
    return !s_->closed && offerLocked(v, nullptr, -1);
  }
  std::optional<T> tryRecv() const {
    std::optional<T> out;
    std::lock_guard l(s_->m);
    takeLocked(&out, nullptr, -1);
    return out;
  }

  void close() const {
    // Woken waiters may destroy this handle at once; the local reference keeps the state.
    const std::shared_ptr<State> s = s_;
    std::lock_guard l(s->m);
    if (s->closed) return;
    s->closed = true;
    for (auto& r : s->receivers) r.w->claim(r.index);  // the slot stays empty: closed
    for (auto& sd : s->senders) sd.w->claimWith(sd.index, [&] { *sd.closed = true; });
    s->receivers.clear();
    s->senders.clear();
  }
  bool closed() const {
    std::lock_guard l(s_->m);
    return s_->closed;
  }
  size_t size() const {
    std::lock_guard l(s_->m);
    return s_->buf.size();
  }
  size_t capacity() const { return s_->capacity; }
  // Blocked senders and receivers; for tests that must know a waiter has reached its wait.
  size_t waiting() const {
    std::lock_guard l(s_->m);
    return s_->receivers.size() + s_->senders.size();
  }

 private:
  friend class Select;
  using Waiter = detail::Waiter;
  using Pair = Waiter::Pair;
  struct Receiver {
    detail::WaiterPtr w;
    int index;
    std::optional<T>* slot;
  };
  struct Sender {
    detail::WaiterPtr w;
    int index;
    T* value;
    bool* closed;
  };
  struct State {
    std::mutex m;
    size_t capacity = 0;
    bool closed = false;
    std::deque<T> buf;
    std::deque<Receiver> receivers;
    std::deque<Sender> senders;
  };

  template <class F>
  static bool claimSelf(Waiter* self, int index, F&& fn) {
    if (!self) {
      fn();
      return true;
    }
    return self->claimWith(index, fn);
  }

  // Hands v to the first waiting receiver, else buffers it. For a multi-wait, `self` is claimed
  // in the same step, so the value moves only if this case is the one chosen.
  bool offerLocked(T& v, Waiter* self, int index) const {
    auto& rq = s_->receivers;
    for (auto it = rq.begin(); it != rq.end();) {
      if (it->w.get() == self) {  // our own receive case on this channel
        ++it;
        continue;
      }
      auto slot = it->slot;
      Pair r = Waiter::claimBoth(self, index, *it->w, it->index, [&] { *slot = std::move(v); });
      if (r == Pair::SelfTaken) return false;
      it = rq.erase(it);
      if (r == Pair::Done) return true;
    }
    if (s_->buf.size() < s_->capacity) return claimSelf(self, index, [&] { s_->buf.push_back(std::move(v)); });
    return false;
  }

  bool takeLocked(std::optional<T>* out, Waiter* self, int index) const {
    auto& sq = s_->senders;
    if (!s_->buf.empty()) {
      bool mine = claimSelf(self, index, [&] {
        *out = std::move(s_->buf.front());
        s_->buf.pop_front();
      });
      if (!mine) return false;
      // The freed place goes to the first sender still waiting.
      for (auto it = sq.begin(); it != sq.end();) {
        if (it->w.get() == self) {
          ++it;
          continue;
        }
        T* value = it->value;
        bool moved = it->w->claimWith(it->index, [&] { s_->buf.push_back(std::move(*value)); });
        it = sq.erase(it);
        if (moved) break;
      }
      return true;
    }
    for (auto it = sq.begin(); it != sq.end();) {
      if (it->w.get() == self) {
        ++it;
        continue;
      }
      T* value = it->value;
      Pair r = Waiter::claimBoth(self, index, *it->w, it->index, [&] { *out = std::move(*value); });
      if (r == Pair::SelfTaken) return false;
      it = sq.erase(it);
      if (r == Pair::Done) return true;
    }
    if (s_->closed) return claimSelf(self, index, [] {});
    return false;
  }

  std::shared_ptr<State> s_;
};

template <class T>
int Select::recv(const Chan<T>& ch, std::optional<T>* out) {
  Chan<T> c = ch;
  return add({[c, out](const detail::WaiterPtr& w, int i, bool enqueue) {
                std::lock_guard l(c.s_->m);
                if (c.takeLocked(out, w.get(), i)) return true;
                if (enqueue && !w->claimed()) c.s_->receivers.push_back({w, i, out});
                return false;
              },
              [c](const detail::WaiterPtr& w) {
                std::lock_guard l(c.s_->m);
                std::erase_if(c.s_->receivers, [&](const auto& r) { return r.w == w; });
              }});
}

template <class T>
int Select::send(const Chan<T>& ch, T value, bool* closed) {
  Chan<T> c = ch;
  struct Slot {
    T value;
    bool closed = false;
  };
  auto slot = std::make_shared<Slot>(Slot{std::move(value)});
  bool* flag = closed ? closed : &slot->closed;
  return add({[c, slot, flag](const detail::WaiterPtr& w, int i, bool enqueue) {
                std::lock_guard l(c.s_->m);
                if (c.s_->closed) return w->claimWith(i, [&] { *flag = true; });
                if (c.offerLocked(slot->value, w.get(), i)) return true;
                if (enqueue && !w->claimed()) c.s_->senders.push_back({w, i, &slot->value, flag});
                return false;
              },
              [c](const detail::WaiterPtr& w) {
                std::lock_guard l(c.s_->m);
                std::erase_if(c.s_->senders, [&](const auto& s) { return s.w == w; });
              }});
}

}  // namespace tandri
