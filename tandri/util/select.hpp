// Multi-wait: blocks until the first of several sources is ready and completes exactly that one.
//
//   std::optional<Frame> frame;
//   Select sel;
//   int gotFrame = sel.recv(frames, &frame);
//   int stopped = sel.done(ctx);
//   int ticked = sel.signal(timer.signal());
//   int which = sel.wait();   // or sel.poll(): -1 when nothing is ready now
//
// Sources are tried in the order added; when several are ready at once the first wins. The others
// are left untouched: no value is taken from a channel whose case was not chosen, and a send that
// was not chosen does not happen. A receive case on a closed, drained channel is ready and leaves
// its optional empty.
#pragma once

#include "tandri/util/context.hpp"
#include "tandri/util/signal.hpp"
#include "tandri/util/waiter.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tandri {

template <class T>
class Chan;

class Select {
 public:
  template <class T>
  int recv(const Chan<T>& ch, std::optional<T>* out);
  // `closed` (optional) is set when the case was chosen because the channel is closed.
  template <class T>
  int send(const Chan<T>& ch, T value, bool* closed = nullptr);
  int signal(const Signal& s) {
    Signal copy = s;
    return add({[copy](const detail::WaiterPtr& w, int i, bool) { return copy.arm(w, i); },
                [copy](const detail::WaiterPtr& w) { copy.disarm(w); }});
  }
  int done(const Context& ctx) { return signal(ctx.doneSignal()); }

  int wait() { return run(true); }
  int poll() { return run(false); }

  // Type-erased case: arm() completes at once (claiming the waiter) or, when `enqueue`, registers.
  struct Case {
    std::function<bool(const detail::WaiterPtr&, int, bool enqueue)> arm;
    std::function<void(const detail::WaiterPtr&)> disarm;
  };
  int add(Case c) {
    cases_.push_back(std::move(c));
    return static_cast<int>(cases_.size()) - 1;
  }

 private:
  int run(bool block) {
    auto w = std::make_shared<detail::Waiter>();
    size_t armed = 0;
    for (; armed < cases_.size(); ++armed) {
      if (cases_[armed].arm(w, static_cast<int>(armed), block)) {
        ++armed;
        break;
      }
      if (w->claimed()) {  // a source armed earlier fired meanwhile
        ++armed;
        break;
      }
    }
    int idx = -1;
    if (block || w->claimed()) idx = w->wait();
    for (size_t i = 0; i < armed; ++i) cases_[i].disarm(w);
    if (!block && idx < 0) {
      // Nothing was ready; make sure nothing claims the waiter later on our behalf.
      w->claim(-2);
      return -1;
    }
    return idx;
  }
  std::vector<Case> cases_;
};

}  // namespace tandri
