#include "tandri/store/sqlstore/sql_util.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace tandri::store::sql {
namespace {

struct CommitHooks {
  std::mutex mu;
  std::vector<std::function<void()>> fns;
};

const ContextKey<std::shared_ptr<CommitHooks>> contextKeyCommitHooks{"tandri.sqlstore.commitHooks"};

}  // namespace

pv::Status doTxn(sqldb::DB& db, const Context& ctx, const TxnFn& fn) {
  if (db.inTxn(ctx)) return fn(ctx);
  auto hooks = std::make_shared<CommitHooks>();
  auto st = db.doTxn(ctx.withValue(contextKeyCommitHooks, hooks), fn);
  if (!st) return st;
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(hooks->mu);
    fns.swap(hooks->fns);
  }
  for (auto& f : fns) f();
  return {};
}

bool afterCommit(sqldb::DB& db, const Context& ctx, std::function<void()> fn) {
  if (!db.inTxn(ctx)) {
    fn();
    return true;
  }
  const auto* hooks = ctx.value(contextKeyCommitHooks);
  if (!hooks || !*hooks) return false;
  std::lock_guard lock((*hooks)->mu);
  (*hooks)->fns.push_back(std::move(fn));
  return true;
}

std::string placeholders(size_t first, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; i++) {
    if (i) out += ',';
    out += '?';
    out += std::to_string(first + i);
  }
  return out;
}

}  // namespace tandri::store::sql
