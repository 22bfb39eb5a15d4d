// SQLStore: contact names with their in-memory cache. The cache holds one shared record per
// contact, also for contacts without a row (Found false, at most `contactMisses` of them, the
// oldest forgotten first); it is read and changed only under contactCacheLock, and callers
// receive copies.
//
// The cache holds committed rows only. A write drops the entries it touched once its outermost
// transaction has committed (a rolled-back one leaves them as they were), a read outside a
// transaction reads the table without the cache lock and fills the cache after, unless a commit
// changed it meanwhile, and a read inside a transaction goes to the table on the transaction's
// connection without reading or filling the cache. The cache lock is never held across a read of
// the table or while a write waits for the database's write lock. A name write skips itself at
// once only when the cache holds its value and no write of the contact is in flight; otherwise
// it waits for the writes called before it and decides inside its transaction, on the row read
// under the write lock, so the last call's value is the one stored (cache_writes.hpp).
#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/format.hpp"
#include "tandri/store/sqlstore/sql_store.hpp"
#include "tandri/store/sqlstore/sql_util.hpp"

namespace tandri::store {
namespace {

constexpr size_t kContactsPerInsert = 300;

std::string orEmpty(const std::optional<std::string>& s) { return s.value_or(std::string()); }

pv::Status scanContactNames(const sqldb::Row& r, size_t first, ContactInfo* c) {
  std::optional<std::string> n[5];
  for (size_t i = 0; i < 5; i++) {
    if (r.isNull(first + i)) continue;
    const auto* s = std::get_if<std::string>(&r[first + i]);
    if (!s) return pv::fail("expected text");
    n[i] = *s;
  }
  c->FirstName = orEmpty(n[0]);
  c->FullName = orEmpty(n[1]);
  c->PushName = orEmpty(n[2]);
  c->BusinessName = orEmpty(n[3]);
  c->RedactedPhone = orEmpty(n[4]);
  return {};
}

}  // namespace

pv::Result<std::shared_ptr<ContactInfo>> SQLStore::readContact(Ctx ctx, const JID& user) {
  auto row = db().queryRow(ctx,
                           "SELECT first_name, full_name, push_name, business_name, redacted_phone FROM tandri_contacts "
                           "WHERE our_jid=?1 AND their_jid=?2",
                           {JID_, user.toString()});
  if (!row) return pv::fail(row.error());
  auto info = std::make_shared<ContactInfo>();
  if (*row) {
    info->Found = true;
    if (auto st = scanContactNames(**row, 0, info.get()); !st) return pv::fail(st.error());
  }
  return info;
}

pv::Result<std::shared_ptr<ContactInfo>> SQLStore::cachedContact(Ctx ctx, const JID& user) {
  uint64_t generation;
  {
    std::lock_guard lock(contactCacheLock_);
    if (auto it = contactCache_.find(user); it != contactCache_.end()) return it->second;
    generation = contactWrites_.generation();
  }
  auto info = readContact(ctx, user);
  if (!info) return info;
  std::lock_guard lock(contactCacheLock_);
  if (contactWrites_.generation() == generation) {
    contactCache_[user] = *info;
    if (!(*info)->Found) {
      const size_t text = user.User.size() + user.Server.size();
      contactMisses_.remember(user, missCost<JID>(text, sizeof(ContactCache::value_type) + sizeof(ContactInfo)),
                              [this](const JID& k) {
                                if (auto it = contactCache_.find(k); it != contactCache_.end() && !it->second->Found) {
                                  contactCache_.erase(it);
                                }
                              });
    }
  }
  return info;
}

SQLStore::ContactCacheSize SQLStore::contactCacheSizeForTesting() {
  std::lock_guard lock(contactCacheLock_);
  return {contactCache_.size(), contactMisses_.entries(), contactMisses_.bytes()};
}

void SQLStore::changeContactsAfterCommit(Ctx ctx, std::function<void(ContactCache&)> change) {
  db().afterCommit(ctx, [this, change = std::move(change)] {
    std::lock_guard lock(contactCacheLock_);
    change(contactCache_);
    contactWrites_.bump();
  });
}

pv::Result<ContactInfo> SQLStore::GetContact(Ctx ctx, const JID& user) {
  auto c = db().inTxn(ctx) ? readContact(ctx, user) : cachedContact(ctx, user);
  if (!c) return pv::fail(c.error());
  return **c;
}

pv::Result<bool> SQLStore::changeContact(Ctx ctx, const JID& user, const std::function<bool(const ContactInfo&)>& same,
                                         const std::function<pv::Status(Ctx, const ContactInfo&)>& write) {
  const std::string key = user.toString();
  std::optional<CacheWrites::Turn> turn;
  if (!db().inTxn(ctx)) {
    if (auto c = cachedContact(ctx, user); !c) return pv::fail(c.error());
    std::lock_guard lock(contactCacheLock_);
    // A cached row with no write of it in flight is the committed row: nothing can race the skip.
    auto it = contactCache_.find(user);
    if (it != contactCache_.end() && same(*it->second) && !contactWrites_.inFlight(key)) return false;
    turn.emplace(contactWrites_.draw({key}));
  }
  if (turn && !turn->wait(ctx)) return pv::fail(ctx.err());
  bool written = false;
  auto st = db().doTxn(ctx, [&](Ctx tx) -> pv::Status {
    auto c = readContact(tx, user);
    if (!c) return pv::fail(c.error());
    if (same(**c)) return {};
    auto held = contactWrites_.mark({key});
    if (auto w = write(tx, **c); !w) return w;
    written = true;
    changeContactsAfterCommit(tx, [user, held](ContactCache& cache) { cache.erase(user); });
    return {};
  });
  if (!st) return pv::fail(st.error());
  return written;
}

pv::Result<NameChange> SQLStore::putName(Ctx ctx, const JID& user, const std::string& name, bool business) {
  const auto field = [business](auto& c) -> auto& {
    return business ? c.BusinessName : c.PushName;
  };
  NameChange out;
  auto written = changeContact(
      ctx, user, [&](const ContactInfo& c) { return field(c) == name; },
      [&](Ctx tx, const ContactInfo& before) -> pv::Status {
        auto r =
            db().exec(tx,
                      business ? "INSERT INTO tandri_contacts (our_jid, their_jid, business_name) VALUES (?1, ?2, ?3) "
                                 "ON CONFLICT (our_jid, their_jid) DO UPDATE SET business_name=excluded.business_name"
                               : "INSERT INTO tandri_contacts (our_jid, their_jid, push_name) VALUES (?1, ?2, ?3) "
                                 "ON CONFLICT (our_jid, their_jid) DO UPDATE SET push_name=excluded.push_name",
                      {JID_, user.toString(), name});
        if (!r) return pv::fail(r.error());
        out = NameChange{true, field(before)};
        return {};
      });
  if (!written) return pv::fail(written.error());
  return out;
}

pv::Result<NameChange> SQLStore::PutPushName(Ctx ctx, const JID& user, const std::string& name) {
  return putName(ctx, user, name, false);
}

pv::Result<NameChange> SQLStore::PutBusinessName(Ctx ctx, const JID& user, const std::string& name) {
  return putName(ctx, user, name, true);
}

pv::Status SQLStore::PutContactName(Ctx ctx, const JID& user, const std::string& firstName, const std::string& fullName) {
  auto written = changeContact(
      ctx, user, [&](const ContactInfo& c) { return c.FirstName == firstName && c.FullName == fullName; },
      [&](Ctx tx, const ContactInfo&) -> pv::Status {
        auto r =
            db().exec(tx,
                      "INSERT INTO tandri_contacts (our_jid, their_jid, first_name, full_name) VALUES (?1, ?2, ?3, ?4) "
                      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                      "full_name=excluded.full_name",
                      {JID_, user.toString(), firstName, fullName});
        if (!r) return pv::fail(r.error());
        return {};
      });
  if (!written) return pv::fail(written.error());
  return {};
}

pv::Result<std::unordered_map<JID, ContactInfo>> SQLStore::GetAllContacts(Ctx ctx) {
  const bool fill = !db().inTxn(ctx);
  uint64_t generation = 0;
  if (fill) {
    std::lock_guard lock(contactCacheLock_);
    generation = contactWrites_.generation();
  }
  auto rows = db().query(ctx,
                         "SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone "
                         "FROM tandri_contacts WHERE our_jid=?1",
                         {JID_});
  if (!rows) return pv::fail(rows.error());
  std::unordered_map<JID, ContactInfo> out;
  std::vector<std::pair<JID, std::shared_ptr<ContactInfo>>> read;
  for (const auto& r : *rows) {
    std::string text;
    auto info = std::make_shared<ContactInfo>();
    info->Found = true;
    pv::Status st = r.scan(text);
    if (st) st = scanContactNames(r, 1, info.get());
    if (!st) return pv::fail(pv::errorf("error scanning row: %w", st.error()));
    auto jid = ParseJID(text);
    if (!jid) return pv::fail(pv::errorf("error scanning row: %w", jid.error()));
    out[*jid] = *info;
    if (fill) read.emplace_back(*jid, std::move(info));
  }
  if (fill) {
    std::lock_guard lock(contactCacheLock_);
    if (contactWrites_.generation() == generation) {
      for (auto& [jid, info] : read) contactCache_[jid] = std::move(info);
    }
  }
  return out;
}

pv::Status SQLStore::PutAllContactNames(Ctx ctx, std::vector<ContactEntry> contacts) {
  if (contacts.empty()) return {};
  // Of a JID given more than once, the last entry in the caller's order is stored.
  std::reverse(contacts.begin(), contacts.end());
  std::unordered_set<JID> seen;
  const size_t before = contacts.size();
  std::erase_if(contacts, [&](const ContactEntry& c) { return !seen.insert(c.JID).second; });
  if (contacts.size() != before) {
    env_.log->Warnf("%d duplicate contacts found in PutAllContactNames", before - contacts.size());
  }
  // It writes names without checking them, but a name write called after it must not skip
  // itself on what the cache held before it: every contact counts as written until it is done.
  std::optional<CacheWrites::Turn> turn;
  if (!db().inTxn(ctx)) {
    std::lock_guard lock(contactCacheLock_);
    turn.emplace(contactWrites_.draw({}));
  }
  if (turn && !turn->wait(ctx)) return pv::fail(ctx.err());
  return db().doTxn(ctx, [&](Ctx tx) -> pv::Status {
    auto held = contactWrites_.mark({});
    auto st = sql::forBatches(contacts.size(), kContactsPerInsert, [&](size_t b, size_t e) -> pv::Status {
      std::string q = "INSERT INTO tandri_contacts (our_jid, their_jid, first_name, full_name) VALUES ";
      std::vector<sqldb::Arg> args{JID_};
      for (size_t i = b; i < e; i++) {
        const size_t n = i - b;
        q += pv::format("%s(?1, ?%d, ?%d, ?%d)", n ? ", " : "", 3 * n + 2, 3 * n + 3, 3 * n + 4);
        args.emplace_back(contacts[i].JID.toString());
        args.emplace_back(contacts[i].FirstName);
        args.emplace_back(contacts[i].FullName);
      }
      q += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name";
      auto r = db().exec(tx, q, args);
      if (!r) return pv::fail(r.error());
      return {};
    });
    if (st) changeContactsAfterCommit(tx, [held](ContactCache& cache) { cache.clear(); });
    return st;
  });
}

pv::Status SQLStore::PutManyRedactedPhones(Ctx ctx, std::vector<RedactedPhoneEntry> entries) {
  if (entries.empty()) return {};
  std::unordered_set<JID> seen;
  const size_t before = entries.size();
  std::erase_if(entries, [&](const RedactedPhoneEntry& e) { return !seen.insert(e.JID).second; });
  if (entries.size() != before) {
    env_.log->Warnf("%d duplicate contacts found in PutManyRedactedPhones", before - entries.size());
  }
  return db().doTxn(ctx, [&](Ctx tx) -> pv::Status {
    auto st = sql::forBatches(entries.size(), kContactsPerInsert, [&](size_t b, size_t e) -> pv::Status {
      std::string q = "INSERT INTO tandri_contacts (our_jid, their_jid, redacted_phone) VALUES ";
      std::vector<sqldb::Arg> args{JID_};
      for (size_t i = b; i < e; i++) {
        const size_t n = i - b;
        q += pv::format("%s(?1, ?%d, ?%d)", n ? ", " : "", 2 * n + 2, 2 * n + 3);
        args.emplace_back(entries[i].JID.toString());
        args.emplace_back(entries[i].RedactedPhone);
      }
      q += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET redacted_phone=excluded.redacted_phone";
      auto r = db().exec(tx, q, args);
      if (!r) return pv::fail(r.error());
      return {};
    });
    if (st) {
      changeContactsAfterCommit(tx, [entries = std::move(entries)](ContactCache& cache) {
        for (const auto& e : entries) {
          auto it = cache.find(e.JID);
          if (it != cache.end() && it->second->RedactedPhone != e.RedactedPhone) cache.erase(it);
        }
      });
    }
    return st;
  });
}

}  // namespace tandri::store
