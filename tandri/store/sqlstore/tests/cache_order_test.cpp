// The contact cache and the LID map's caches under overlapping writers: of two calls for one
// contact or pair the later call's value is the one stored and cached, even when the earlier call
// still waits for the write lock as the later one is made; the caches end equal to the table
// whatever order the commits' after-commit work runs in; and a read waiting for a pooled
// connection holds no cache lock, so reads of cached entries go on meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "tandri/store/sqlstore/tests/store_fixture.hpp"

namespace tandri::store {
namespace {

using testing::jid;
using namespace std::chrono_literals;

class CacheOrderTest : public testing::DeviceStoreFixture {
 public:
  // The text of the first column of the query's row ("" without one).
  std::string text(const std::string& sql) {
    auto row = t.db->queryRow(bg, sql);
    if (!row || !*row) return "";
    std::string v;
    (void)(*row)->scan(v);
    return v;
  }
};

// Holds the write lock on a thread of its own until released.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(sqldb::DB& db) {
    thread_ = std::thread([&db, this] {
      (void)db.doTxn(Context::background(), [this](const Context&) -> pv::Status {
        held_.set_value();
        release_.get_future().wait();
        return {};
      });
    });
    held_.get_future().wait();
  }
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }
  ~WriteLockHolder() { release(); }

 private:
  std::promise<void> held_, release_;
  std::thread thread_;
};

struct LastCallCase {
  const char* name;
  std::function<void(CacheOrderTest&, const std::string& value)> put;
  std::function<std::string(CacheOrderTest&)> stored;  // from the table
  std::function<std::string(CacheOrderTest&)> cached;  // through the cache
  const char* cachedOld;                               // what `cached` gives once OLD is stored
  std::function<uint64_t(CacheOrderTest&)> turns;
};

const LastCallCase kLastCallCases[] = {
    {"push name",
     [](CacheOrderTest& f, const std::string& v) { ASSERT_TRUE(f.s().PutPushName(f.bg, jid("5@s.whatsapp.net"), v)); },
     [](CacheOrderTest& f) {
       return f.text("SELECT push_name FROM tandri_contacts WHERE their_jid='5@s.whatsapp.net'");
     },
     [](CacheOrderTest& f) { return f.s().GetContact(f.bg, jid("5@s.whatsapp.net")).value().PushName; }, "L1",
     [](CacheOrderTest& f) { return f.s().contactWritesForTesting().turnsDrawn(); }},
    {"LID pair",
     [](CacheOrderTest& f, const std::string& v) {
       ASSERT_TRUE(f.lids().PutLIDMapping(f.bg, jid(v + "@lid"), jid("5@s.whatsapp.net")));
     },
     [](CacheOrderTest& f) { return f.text("SELECT lid FROM tandri_lid_map WHERE pn='5'"); },
     [](CacheOrderTest& f) {
       return f.lids().GetLIDForPN(f.bg, jid("5@s.whatsapp.net")).value().User + "," +
              f.lids().GetPNForLID(f.bg, jid("L2@lid")).value().User;
     },
     "L1,", [](CacheOrderTest& f) { return f.lids().writesForTesting().turnsDrawn(); }},
};

// OLD is committed and cached; while a third party holds the write lock, A stores NEW and waits,
// then B stores OLD again. B's call is the later one: OLD is stored and cached once both end.
TEST_F(CacheOrderTest, TheLaterCallWinsOverAnEarlierOneStillWaitingForTheWriteLock) {
  for (const auto& c : kLastCallCases) {
    SCOPED_TRACE(c.name);
    c.put(*this, "L1");
    ASSERT_EQ(c.cached(*this), c.cachedOld);
    auto holder = std::make_unique<WriteLockHolder>(*t.db);
    const uint64_t acquires = t.db->stats().acquires;
    std::thread a([&] { c.put(*this, "L2"); });
    // A has its connection: it waits for the write lock now.
    while (t.db->stats().acquires == acquires) std::this_thread::yield();
    const uint64_t turns = c.turns(*this);
    auto b = std::async(std::launch::async, [&] { c.put(*this, "L1"); });
    // B has either returned or taken its turn behind A.
    while (b.wait_for(0s) != std::future_status::ready && c.turns(*this) == turns) std::this_thread::yield();
    holder->release();
    a.join();
    b.get();
    EXPECT_EQ(c.stored(*this), "L1");
    EXPECT_EQ(c.cached(*this), c.cachedOld);
  }
}

struct LeaveCase {
  const char* name;
  std::function<pv::Status(CacheOrderTest&, const Context&, const std::string& value)> put;
  std::function<std::string(CacheOrderTest&)> stored;
  std::function<uint64_t(CacheOrderTest&)> turns;
};

const LeaveCase kLeaveCases[] = {
    {"push name",
     [](CacheOrderTest& f, const Context& ctx, const std::string& v) -> pv::Status {
       auto r = f.s().PutPushName(ctx, jid("5@s.whatsapp.net"), v);
       if (!r) return pv::fail(r.error());
       return {};
     },
     [](CacheOrderTest& f) {
       return f.text("SELECT push_name FROM tandri_contacts WHERE their_jid='5@s.whatsapp.net'");
     },
     [](CacheOrderTest& f) { return f.s().contactWritesForTesting().turnsDrawn(); }},
    {"LID pair",
     [](CacheOrderTest& f, const Context& ctx, const std::string& v) {
       return f.lids().PutLIDMapping(ctx, jid(v + "@lid"), jid("5@s.whatsapp.net"));
     },
     [](CacheOrderTest& f) { return f.text("SELECT lid FROM tandri_lid_map WHERE pn='5'"); },
     [](CacheOrderTest& f) { return f.lids().writesForTesting().turnsDrawn(); }},
};

// While a third party holds the write lock, A waits for it in its turn and B waits behind A.
// B's context ends: B returns at once with the context's error and writes nothing, and C, called
// after B, waits only for A: C's value is the one stored.
TEST_F(CacheOrderTest, ACallWhoseContextEndsLeavesTheQueueAtOnce) {
  for (const auto& c : kLeaveCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.put(*this, bg, "L1"));
    std::future<pv::Status> a, b, later;  // destroyed after the holder has let go
    auto holder = std::make_unique<WriteLockHolder>(*t.db);
    const uint64_t turns = c.turns(*this);
    a = std::async(std::launch::async, [&] { return c.put(*this, bg, "L2"); });
    while (c.turns(*this) == turns) std::this_thread::yield();  // A holds the first turn
    auto [ctx, cancel] = bg.withCancel();
    b = std::async(std::launch::async, [&, ctx = ctx] { return c.put(*this, ctx, "L3"); });
    while (c.turns(*this) == turns + 1) std::this_thread::yield();  // B waits behind A
    cancel();
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready) << "B still waits for A's turn";
    auto left = b.get();
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message(), ctx.err().message());
    later = std::async(std::launch::async, [&] { return c.put(*this, bg, "L4"); });
    while (c.turns(*this) == turns + 2) std::this_thread::yield();  // C waits behind A and B
    holder->release();
    EXPECT_TRUE(a.get());
    ASSERT_EQ(later.wait_for(10s), std::future_status::ready) << "C waits for B, which left";
    EXPECT_TRUE(later.get());
    EXPECT_EQ(c.stored(*this), "L4");
  }
}

// Two transactions store conflicting pairs of one user; the second runs whole, commit and
// after-commit work included, before the first one's after-commit work. The caches then show what
// the table holds, in both directions, for every user involved.
TEST_F(CacheOrderTest, LIDCachesEqualTheTableWhateverOrderTheCommitsWorkRunsIn) {
  struct Case {
    const char* name;
    const char *firstLID, *firstPN, *secondLID, *secondPN;
  } cases[] = {
      {"one phone number, two LIDs", "L1", "1", "L2", "1"},
      {"one LID, two phone numbers", "L3", "3", "L3", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lid = [](const std::string& u) { return jid(u + "@lid"); };
    const auto pn = [](const std::string& u) { return jid(u + "@s.whatsapp.net"); };
    auto st = t.db->doTxn(bg, [&](Ctx tx) -> pv::Status {
      // Registered first, so it runs before the pair's own after-commit work.
      t.db->afterCommit(tx, [&] {
        std::thread second([&] { EXPECT_TRUE(lids().PutLIDMapping(bg, lid(c.secondLID), pn(c.secondPN))); });
        second.join();
      });
      return lids().PutLIDMapping(tx, lid(c.firstLID), pn(c.firstPN));
    });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(
        t.count(pv::format("SELECT count(*) FROM tandri_lid_map WHERE lid='%s' AND pn='%s'", c.secondLID, c.secondPN)),
        1);
    for (const char* u : {c.firstPN, c.secondPN}) {
      EXPECT_EQ(lids().GetLIDForPN(bg, pn(u)).value().User,
                text(pv::format("SELECT lid FROM tandri_lid_map WHERE pn='%s'", u)))
          << u;
    }
    for (const char* u : {c.firstLID, c.secondLID}) {
      EXPECT_EQ(lids().GetPNForLID(bg, lid(u)).value().User,
                text(pv::format("SELECT pn FROM tandri_lid_map WHERE lid='%s'", u)))
          << u;
    }
    auto many = lids().GetManyLIDsForPNs(bg, {pn(c.firstPN), pn(c.secondPN)});
    for (const char* u : {c.firstPN, c.secondPN}) {
      auto it = many.LIDs.find(pn(u));
      EXPECT_EQ(it == many.LIDs.end() ? "" : it->second.User,
                text(pv::format("SELECT lid FROM tandri_lid_map WHERE pn='%s'", u)))
          << u;
    }
  }
}

// Writers of one contact's name and of conflicting pairs of one phone number, inside and outside
// transactions, race readers that fill the caches: once all have ended, every cached answer is
// the table's.
TEST_F(CacheOrderTest, RacingWritersAndReadersLeaveTheCachesEqualToTheTable) {
  const JID user = jid("6@s.whatsapp.net");
  const std::vector<std::string> lidUsers{"L61", "L62", "L63"};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        const std::string lid = lidUsers[(w + i) % lidUsers.size()], name = "N" + std::to_string((w + i) % 3);
        auto write = [&](Ctx c) -> pv::Status {
          if (auto st = lids().PutLIDMapping(c, jid(lid + "@lid"), user); !st) return st;
          if (auto put = s().PutPushName(c, user, name); !put) return pv::fail(put.error());
          return {};
        };
        auto st = i % 2 ? t.db->doTxn(bg, write) : write(bg);
        EXPECT_TRUE(st) << st.error().message();
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < 60; ++i) {
        (void)lids().GetLIDForPN(bg, user);
        (void)lids().GetPNForLID(bg, jid(lidUsers[(r + i) % lidUsers.size()] + "@lid"));
        (void)lids().GetManyLIDsForPNs(bg, {user});
        (void)s().GetContact(bg, user);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lids().GetLIDForPN(bg, user).value().User, text("SELECT lid FROM tandri_lid_map WHERE pn='6'"));
  for (const auto& l : lidUsers) {
    EXPECT_EQ(lids().GetPNForLID(bg, jid(l + "@lid")).value().User,
              text("SELECT pn FROM tandri_lid_map WHERE lid='" + l + "'"))
        << l;
  }
  EXPECT_EQ(s().GetContact(bg, user).value().PushName,
            text("SELECT push_name FROM tandri_contacts WHERE their_jid='6@s.whatsapp.net'"));
}

// Every pooled connection is taken; a read of an entry the cache lacks waits for one. A read of a
// cached entry goes on meanwhile, and the waiting read ends once a connection is free.
TEST_F(CacheOrderTest, AReadWaitingForAConnectionHoldsUpNoCachedRead) {
  struct Case {
    const char* name;
    std::function<void(CacheOrderTest&, const std::string& user)> read;
  } cases[] = {
      {"LID for a phone number",
       [](CacheOrderTest& f, const std::string& u) {
         ASSERT_TRUE(f.lids().GetLIDForPN(f.bg, jid(u + "@s.whatsapp.net")));
       }},
      {"phone number for a LID",
       [](CacheOrderTest& f, const std::string& u) { ASSERT_TRUE(f.lids().GetPNForLID(f.bg, jid(u + "@lid"))); }},
      {"LIDs for phone numbers",
       [](CacheOrderTest& f, const std::string& u) {
         ASSERT_FALSE(f.lids().GetManyLIDsForPNs(f.bg, {jid(u + "@s.whatsapp.net")}).Err);
       }},
      {"contact", [](CacheOrderTest& f,
                     const std::string& u) { ASSERT_TRUE(f.s().GetContact(f.bg, jid(u + "@s.whatsapp.net"))); }},
  };
  ASSERT_TRUE(lids().PutLIDMapping(bg, jid("7@lid"), jid("7@s.whatsapp.net")));
  ASSERT_TRUE(s().PutPushName(bg, jid("7@s.whatsapp.net"), "Seven"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.read(*this, "7");  // cached (GetManyLIDsForPNs fills from the row)
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> holders;
    std::atomic<int> holding{0};
    for (size_t i = 0; i < sqldb::DB::kDefaultMaxOpen; ++i) {
      holders.emplace_back([&] {
        (void)t.db->withConn(bg, [&](sqldb::Conn&) -> pv::Status {
          ++holding;
          released.wait();
          return {};
        });
      });
    }
    while (holding.load() < static_cast<int>(sqldb::DB::kDefaultMaxOpen)) std::this_thread::yield();
    std::thread waiting([&] { c.read(*this, "8"); });
    while (t.db->stats().waiting == 0) std::this_thread::yield();
    auto cached = std::async(std::launch::async, [&] { c.read(*this, "7"); });
    EXPECT_EQ(cached.wait_for(10s), std::future_status::ready) << "the cached read waited for the uncached one";
    release.set_value();
    for (auto& h : holders) h.join();
    waiting.join();
    cached.get();
  }
}

}  // namespace
}  // namespace tandri::store
