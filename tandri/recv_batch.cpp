// Group commit of received message stanzas. The handler queue hands over the message stanzas that
// were already waiting (a lone one is a batch of one); they are handled in arrival order inside
// one database transaction of the handler's thread, begun as the decryption's (the Signal
// library's lock, then the write lock), so that for every stanza the session change, the
// decrypted-event buffer row, whatever the event handlers store (the service's queue records join
// the same transaction, since statements of the thread that owns a transaction run in it) and the
// buffer's clearing commit together, with one sync for the batch. The answers that the handlers
// prepare (receipts and acks), and work that must see the stanza's rows committed (queueing a
// history notice for its worker), wait in the batch and run only after that commit: a stanza is
// acknowledged only once what it produced is durable. When a commit fails nothing of that
// transaction is answered or kept, so the server sends each of its stanzas again later and each
// is decrypted afresh (its session change was rolled back with the rest); of the batch's stanzas
// that it had not begun, those of chats it had no stanza of go on in the next transaction, while
// a later stanza of one of its chats (stanzaChat, the handler queue's key) is left unanswered
// too and comes again behind the earlier one. A transaction that cannot even begin (the write
// lock stayed busy past the database's time-out) is tried again after a short pause
// (ClientSettings' handlerBatchBeginRetry*); after the last try the connection is ended, so that
// the server sends the rest again at once instead of at some later reconnect.
//
// Every stanza runs under a savepoint of its own, and the event handlers of each decrypted message
// under one inside it. Handlers that fail (one reports failure, say its insert failed) are rolled
// back alone, with the answers and the after-commit work they prepared: the stanza stays
// unanswered, its decryption and buffered plaintext commit with the batch and serve its
// redelivery, and the other stanzas commit and are answered. A stanza whose handling fails before
// any plaintext (the handler of an undecryptable message) or escapes with an exception is rolled
// back whole. A stanza whose event handler would have to wait (recv_batch.hpp) is rolled back
// too and handled again alone after the commit, outside any transaction; the stanzas after it go
// on in a new transaction.
//
// The transaction holds the Signal library's lock and the write lock, which a send needs too: once
// its stanzas have taken handlerBatchBudget, it commits and the rest of the batch goes on in the
// next one.
#include "tandri/recv_batch.hpp"

#include "tandri/client.hpp"
#include "tandri/recv_internal.hpp"

#include "tandri/util/duration_text.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/timer.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

namespace tandri {

namespace {

struct BatchWork {
  std::mutex mu;  // an answer may be prepared by a task the handler started
  std::vector<std::function<void()>> fns;  // in the order prepared; run on the committing thread
  bool closed = false;     // the transaction has ended: later work is not held
  bool committed = false;  // and it committed: it runs at once, else never
};

const ContextKey<std::shared_ptr<BatchWork>> kBatchWork{"tandri.recv.batchWork"};

// The stanza of a batch that this thread is handling.
struct StanzaState {
  bool deferred = false;
  bool failed = false;
};
thread_local StanzaState* currentStanza = nullptr;

const pv::Error ErrStanzaRolledBack = pv::Error::named("received stanza rolled back");

}  // namespace

bool InReceiveBatch() { return currentStanza != nullptr; }

bool DeferFromReceiveBatch() {
  if (!currentStanza) return false;
  currentStanza->deferred = true;
  return true;
}

bool ReceiveStanzaDeferred() { return currentStanza && currentStanza->deferred; }

void markReceiveStanzaFailed() {
  if (currentStanza) currentStanza->failed = true;
}

namespace {

size_t preparedCount(const Context& ctx) {
  const auto* batch = ctx.value(kBatchWork);
  if (!batch || !*batch) return 0;
  std::lock_guard l((*batch)->mu);
  return (*batch)->fns.size();
}

// Drops the work prepared since `prepared` (what a rolled-back savepoint prepared).
void dropPreparedSince(const Context& ctx, size_t prepared) {
  const auto* batch = ctx.value(kBatchWork);
  if (!batch || !*batch) return;
  std::lock_guard l((*batch)->mu);
  if (!(*batch)->closed) (*batch)->fns.resize(std::min(prepared, (*batch)->fns.size()));
}

}  // namespace

bool runHandlersInSavepoint(Client& cli, const Context& ctx, const std::function<bool(const Context&)>& run) {
  if (!currentStanza || !cli.Store || !cli.Store->EventBuffer) return run(ctx);
  const size_t prepared = preparedCount(ctx);
  bool failed = false;
  auto st = cli.Store->EventBuffer->DoDecryptionTxn(ctx, [&](const Context& c) -> pv::Status {
    failed = run(c);
    return failed ? pv::fail(ErrStanzaRolledBack) : pv::Status{};
  });
  if (st) return false;
  dropPreparedSince(ctx, prepared);
  return true;
}

void Client::afterStanzaCommit(const Context& ctx, std::function<void()> fn) {
  if (const auto* batch = ctx.value(kBatchWork); batch && *batch) {
    std::lock_guard l((*batch)->mu);
    if (!(*batch)->closed) {
      (*batch)->fns.push_back(std::move(fn));
      return;
    }
    if (!(*batch)->committed) return;
  }
  fn();
}

void Client::answerStanza(const Context& ctx, std::function<void()> fn) {
  afterStanzaCommit(ctx, [self = shared_from_this(), fn = std::move(fn)]() mutable { self->backgroundIfAsyncAck(std::move(fn)); });
}

void Client::handleMessageBatch(const Context& ctx, const std::vector<NodeRef>& nodes) {
  auto handle = [&](const Context& c, const NodeRef& node) {
    NodeHandler h;
    {
      std::lock_guard l(handlersMu_);
      auto it = nodeHandlers_.find(node->Tag);
      if (it != nodeHandlers_.end()) h = it->second;
    }
    if (!h) return true;
    try {
      h(c, node);
      return true;
    } catch (const std::exception& e) {
      Log->Errorf("Node handler failed while handling %s %s: %s", node->Tag, attrText(*node, "id"), e.what());
    } catch (...) {
      Log->Errorf("Node handler failed while handling %s %s: unknown exception", node->Tag, attrText(*node, "id"));
    }
    return false;
  };
  if (!EnableDecryptedEventBuffer || !Store || !Store->EventBuffer) {
    for (const auto& node : nodes) handle(ctx, node);
    return;
  }
  // The stanzas still to handle, in arrival order. A failed commit takes out of it the later
  // stanzas of the chats it had begun, which then wait for their redelivery behind the failed one.
  std::vector<NodeRef> todo = nodes;
  size_t next = 0;        // the first stanza of todo not handled yet
  int beginFailures = 0;  // transactions in a row that could not even begin
  while (next < todo.size()) {
    auto work = std::make_shared<BatchWork>();
    const Context batchCtx = ctx.withValue(kBatchWork, work);
    const size_t from = next;
    bool deferred = false;
    size_t taken = 0;  // stanzas begun in this transaction
    const TimePoint began = clock_.now();
    auto st = Store->EventBuffer->DoDecryptionTxn(batchCtx, [&](const Context& tx) -> pv::Status {
      for (; next < todo.size(); ++next) {
        // The locks are held from the first stanza to the commit: past the budget the rest waits
        // for the next transaction, so a send waits for one short transaction at most.
        if (next > from && clock_.now() - began >= settings_.handlerBatchBudget) break;
        ++taken;
        const size_t prepared = preparedCount(batchCtx);
        StanzaState state;
        currentStanza = &state;
        // A nested transaction: the stanza's savepoint.
        auto one = Store->EventBuffer->DoDecryptionTxn(tx, [&](const Context& c) -> pv::Status {
          if (!handle(c, todo[next])) state.failed = true;
          if (state.deferred || state.failed) return pv::fail(ErrStanzaRolledBack);
          return {};
        });
        currentStanza = nullptr;
        if (one) continue;
        dropPreparedSince(batchCtx, prepared);
        if (state.deferred) {
          deferred = true;
          break;
        }
        // A savepoint that failed by itself: the engine rolled the transaction back, and its
        // commit fails with the cause.
        if (!pv::is(one.error(), ErrStanzaRolledBack)) return one;
        Log->Warnf("Received stanza %s rolled back, left unanswered", attrText(*todo[next], "id"));
      }
      return {};
    });
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard l(work->mu);
      ready.swap(work->fns);
      work->closed = true;
      work->committed = st.has_value();
    }
    if (!st && taken == 0) {
      // Not even begun: nothing ran, so nothing is lost by waiting.
      if (beginAgain(ctx, beginFailures++, todo.size() - next, st.error())) continue;
      return;
    }
    beginFailures = 0;
    if (!st) {
      // What the transaction's stanzas did is gone with it, the deferred one's first try
      // included: none is answered, so the server sends each again. Of the stanzas it had not
      // begun, those of other chats go on in the next transaction; a later stanza of one of its
      // chats stays unanswered too, so that it comes again behind the earlier one instead of
      // reaching the program first.
      const size_t end = from + taken;
      std::set<std::string> failedChats;
      std::string ids, heldIDs;
      for (size_t i = from; i < end; ++i) {
        ids += (ids.empty() ? "" : " ") + attrText(*todo[i], "id");
        failedChats.insert(stanzaChat(*todo[i]));
      }
      std::vector<NodeRef> rest;
      for (size_t i = end; i < todo.size(); ++i) {
        if (failedChats.count(stanzaChat(*todo[i]))) {
          heldIDs += " " + attrText(*todo[i], "id");
        } else {
          rest.push_back(todo[i]);
        }
      }
      Log->Errorf(
          "Failed to commit %d received stanzas (%d answers withheld; %s left for the server to send again, "
          "%d later of their chats left unanswered to follow them%s, %d handed to the next transaction): %v",
          end - from, ready.size(), ids, todo.size() - end - rest.size(), heldIDs, rest.size(), st.error());
      todo = std::move(rest);
      next = 0;
      continue;
    }
    for (auto& fn : ready) fn();
    if (deferred) {
      // The stanza that left the transaction, alone and outside any, before the later ones.
      handle(ctx, todo[next]);
      ++next;
    }
  }
}

bool Client::beginAgain(const Context& ctx, int failures, size_t waiting, const pv::Error& err) {
  if (ctx.done()) {
    Log->Errorf("Failed to begin the transaction of %d received stanzas, left for the server to send again: %v",
                waiting, err);
    return false;
  }
  if (failures < settings_.handlerBatchBeginRetries) {
    Duration pause = settings_.handlerBatchBeginRetryPause;
    for (int i = 0; i < failures && pause < settings_.handlerBatchBeginRetryMaxPause; ++i) pause *= 2;
    pause = std::min(pause, settings_.handlerBatchBeginRetryMaxPause);
    Timer timer(clock_, pause);  // armed before the line, so a test that saw it can advance past it
    Log->Warnf("Failed to begin the transaction of %d received stanzas, trying again in %s: %v", waiting,
               durationText(pause), err);
    Select sel;
    const int stop = sel.done(ctx);
    sel.signal(timer.signal());
    return sel.wait() != stop;
  }
  // The server sends what was not answered again after a reconnect: end this connection rather
  // than leave the chats waiting for whenever the next one comes.
  Log->Errorf(
      "Failed to begin the transaction of %d received stanzas %d times, ending the connection so that the "
      "server sends them again: %v",
      waiting, failures + 1, err);
  ResetConnection();
  return false;
}

}  // namespace tandri
