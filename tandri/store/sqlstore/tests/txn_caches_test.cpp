// The store's in-memory state around a caller's transaction, as a receive batch uses it: what a
// rolled-back savepoint or transaction wrote and read leaves no trace in the LID map's caches, the
// contact cache or the set of migrated users, so the same work done again stores everything; and
// a writer on another thread while a transaction holds the write lock neither delays the
// transaction's reads nor loses its write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tandri/store/sqlstore/tests/store_fixture.hpp"

namespace tandri::store {
namespace {

using testing::jid;
using namespace std::chrono_literals;

class TxnCachesTest : public testing::DeviceStoreFixture {
 public:
  // A new container and device over the emptied tables: caches that remember nothing.
  void restart() {
    t.exec("DELETE FROM tandri_lid_map; DELETE FROM tandri_contacts; DELETE FROM tandri_sender_keys");
    open();
    device = storedDevice();
  }
};

// How the work is undone: the stanza's savepoint inside a batch that commits, or the whole batch.
enum class Undo { Savepoint, Transaction };

struct CacheCase {
  const char* name;
  // What a stanza does inside the batch: writes, then reads what it wrote.
  std::function<pv::Status(TxnCachesTest&, Ctx)> work;
  // Run after the rollback, outside any transaction: the work done again, then checks.
  std::function<void(TxnCachesTest&)> again;
};

const CacheCase kCacheCases[] = {
    {"LID map",
     [](TxnCachesTest& f, Ctx tx) -> pv::Status {
       if (auto st = f.lids().PutLIDMapping(tx, jid("L1@lid"), jid("1@s.whatsapp.net")); !st) return st;
       if (auto got = f.lids().GetLIDForPN(tx, jid("1@s.whatsapp.net")); !got || *got != jid("L1@lid")) return pv::fail("unseen");
       if (auto got = f.lids().GetPNForLID(tx, jid("L1@lid")); !got || *got != jid("1@s.whatsapp.net")) return pv::fail("unseen");
       if (f.lids().GetManyLIDsForPNs(tx, {jid("1@s.whatsapp.net")}).LIDs.size() != 1) return pv::fail("unseen");
       return {};
     },
     [](TxnCachesTest& f) {
       EXPECT_EQ(f.lids().GetLIDForPN(f.bg, jid("1@s.whatsapp.net")).value().toString(), "");
       EXPECT_EQ(f.lids().GetPNForLID(f.bg, jid("L1@lid")).value().toString(), "");
       ASSERT_TRUE(f.lids().PutLIDMapping(f.bg, jid("L1@lid"), jid("1@s.whatsapp.net")));
       EXPECT_EQ(f.t.count("SELECT count(*) FROM tandri_lid_map WHERE lid='L1' AND pn='1'"), 1) << "stored this time";
       EXPECT_EQ(f.lids().GetLIDForPN(f.bg, jid("1@s.whatsapp.net")).value().toString(), "L1@lid");
     }},
    {"migrated users",
     [](TxnCachesTest& f, Ctx tx) -> pv::Status {
       return f.s().MigratePNToLID(tx, jid("2@s.whatsapp.net"), jid("22@lid"));
     },
     [](TxnCachesTest& f) {
       EXPECT_EQ(f.s().GetSenderKey(f.bg, "g@g.us", "2:0").value(), pv::toBytes("sk")) << "not moved";
       ASSERT_TRUE(f.s().MigratePNToLID(f.bg, jid("2@s.whatsapp.net"), jid("22@lid")));
       EXPECT_EQ(f.s().GetSenderKey(f.bg, "g@g.us", "22_1:0").value(), pv::toBytes("sk")) << "moved this time";
       EXPECT_TRUE(f.s().GetSenderKey(f.bg, "g@g.us", "2:0").value().empty());
     }},
    {"contact cache",
     [](TxnCachesTest& f, Ctx tx) -> pv::Status {
       auto put = f.s().PutPushName(tx, jid("3@s.whatsapp.net"), "Cy");
       if (!put || !put->changed) return pv::fail("not stored");
       if (auto st = f.s().PutContactName(tx, jid("3@s.whatsapp.net"), "C", "C Y"); !st) return st;
       auto got = f.s().GetContact(tx, jid("3@s.whatsapp.net"));
       if (!got || got->PushName != "Cy" || got->FullName != "C Y") return pv::fail("unseen");
       return {};
     },
     [](TxnCachesTest& f) {
       EXPECT_FALSE(f.s().GetContact(f.bg, jid("3@s.whatsapp.net")).value().Found);
       auto put = f.s().PutPushName(f.bg, jid("3@s.whatsapp.net"), "Cy");
       ASSERT_TRUE(put);
       EXPECT_TRUE(put->changed) << "stored this time";
       ASSERT_TRUE(f.s().PutContactName(f.bg, jid("3@s.whatsapp.net"), "C", "C Y"));
       EXPECT_EQ(f.t.count("SELECT count(*) FROM tandri_contacts WHERE push_name='Cy' AND full_name='C Y'"), 1);
       EXPECT_EQ(f.s().GetContact(f.bg, jid("3@s.whatsapp.net")).value().PushName, "Cy");
     }},
};

TEST_F(TxnCachesTest, WorkRolledBackLeavesNoCacheBehindAndIsDoneAgainInFull) {
  for (Undo undo : {Undo::Savepoint, Undo::Transaction}) {
    for (const auto& c : kCacheCases) {
      SCOPED_TRACE(std::string(c.name) + (undo == Undo::Savepoint ? ", savepoint" : ", transaction"));
      restart();
      ASSERT_TRUE(s().PutSenderKey(bg, "g@g.us", "2:0", pv::view("sk")));
      // The contact is cached (as unknown) before the batch, the pair is not: a write must not
      // change a cached entry before its commit, and a read must not cache what it saw uncommitted.
      ASSERT_TRUE(s().GetContact(bg, jid("3@s.whatsapp.net")));

      auto st = device->EventBuffer->DoDecryptionTxn(bg, [&](Ctx tx) -> pv::Status {
        auto stanza = device->EventBuffer->DoDecryptionTxn(tx, [&](Ctx sp) -> pv::Status {
          // Inside the transaction its own writes are what it reads.
          if (auto w = c.work(*this, sp); !w) ADD_FAILURE() << "inside the transaction: " << w.error().message();
          return pv::fail("stanza rolled back");
        });
        if (undo == Undo::Transaction) return stanza;
        return pv::Status{};
      });
      ASSERT_EQ(st.has_value(), undo == Undo::Savepoint) << (st ? "" : st.error().message());
      c.again(*this);
    }
  }
}

// Another thread stores a pair or a name while a transaction holds the write lock and reads the
// store: the writer waits for the commit without holding the cache's lock, so the transaction's
// reads go on at once, and the write is kept once the transaction has ended.
TEST_F(TxnCachesTest, AWriterWaitingForTheWriteLockNeverHoldsUpTheTransactionsReads) {
  struct Case {
    const char* name;
    std::function<pv::Status(TxnCachesTest&)> write;  // from the other thread, outside any transaction
    std::function<pv::Status(TxnCachesTest&, Ctx, int)> read;
    const char* stored;  // a count query that is 1 once the write is kept
  } cases[] = {
      {"LID pair",
       [](TxnCachesTest& f) { return f.lids().PutLIDMapping(f.bg, jid("L9@lid"), jid("9@s.whatsapp.net")); },
       [](TxnCachesTest& f, Ctx tx, int i) -> pv::Status {
         auto got = f.lids().GetLIDForPN(tx, jid(std::to_string(100 + i) + "@s.whatsapp.net"));
         if (!got) return pv::fail(got.error());
         return {};
       },
       "SELECT count(*) FROM tandri_lid_map WHERE lid='L9' AND pn='9'"},
      {"push name",
       [](TxnCachesTest& f) -> pv::Status {
         auto put = f.s().PutPushName(f.bg, jid("9@s.whatsapp.net"), "Nine");
         if (!put) return pv::fail(put.error());
         return {};
       },
       [](TxnCachesTest& f, Ctx tx, int i) -> pv::Status {
         auto got = f.s().GetContact(tx, jid(std::to_string(100 + i) + "@s.whatsapp.net"));
         if (!got) return pv::fail(got.error());
         return {};
       },
       "SELECT count(*) FROM tandri_contacts WHERE push_name='Nine'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> started{false};
    pv::Status written;
    std::thread writer;
    auto slowest = 0ms;
    auto st = device->EventBuffer->DoDecryptionTxn(bg, [&](Ctx tx) -> pv::Status {
      writer = std::thread([&] {
        started = true;
        written = c.write(*this);
      });
      // The batch's reads go on while the writer waits: for as long as it takes the writer to
      // reach its wait, and a good while more.
      while (!started.load()) std::this_thread::yield();
      const auto until = std::chrono::steady_clock::now() + 300ms;
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (auto r = c.read(*this, tx, i); !r) return r;
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
      }
      return pv::Status{};
    });
    writer.join();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_LT(slowest, 1000ms) << "a read inside the transaction waited for the writer";
    EXPECT_TRUE(written) << written.error().message();
    EXPECT_EQ(t.count(c.stored), 1) << "the other thread's write was kept";
  }
}

}  // namespace
}  // namespace tandri::store
