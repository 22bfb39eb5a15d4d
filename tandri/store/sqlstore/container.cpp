/*
 * Maps between rows of tandri_device and Device objects in memory. Loading reads rows, has
 * scanDevice check and rebuild each one, and binds the device's stores through initializeDevice. A
 * new device instead gets fresh keys and stays unbound until PutDevice has written its row. Both
 * paths share one database handle and one LID map, which the container owns jointly with the
 * devices it binds.
 */
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/appstate_pending.hpp"
#include "tandri/store/sqlstore/history_pending.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/store/sqlstore/upgrades/upgrade.hpp"

namespace tandri::store {

const pv::Error ErrDeviceIDMustBeSet = pv::Error::named("device JID must be known before accessing database");

namespace {

// The order here is a contract: PutDevice binds its 19 values in this order and scanDevice reads
// them back in it. A column added, removed or moved must change in the list, the placeholders, the
// bound values and the scan together.
constexpr const char* kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, signed_pre_key_sig, "
    "adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, platform, business_name, push_name, "
    "facebook_uuid, lid_migration_ts, companion_meta_nonce";

// Accepts exactly 32 bytes and leaves the output untouched otherwise, so a key of the wrong length
// is refused rather than cut or padded.
bool toKey(const pv::Bytes& b, Key32* out) {
  if (b.size() != 32) return false;
  std::copy(b.begin(), b.end(), out->begin());
  return true;
}

// 8-4-4-4-12 lower-case hexadecimal; NULL for the all-zero UUID.
std::optional<std::string> uuidText(const UUID& u) {
  if (std::all_of(u.begin(), u.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  std::string h = pv::hexEncode(pv::ByteView(u));
  // The 16 bytes give 32 digits, cut at offsets 8, 12, 16 and 20; the last piece is the remaining
  // 12 digits.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Reads what uuidText writes, and raw blobs too. NULL, an empty blob and empty text all become the
// all-zero UUID, which uuidText turns back into NULL, so "not set" survives a round trip.
pv::Result<UUID> parseUUID(const sqldb::Value& v) {
  UUID out{};
  if (std::holds_alternative<std::nullptr_t>(v)) return out;
  if (const auto* b = std::get_if<pv::Bytes>(&v)) {
    if (b->empty()) return out;
    if (b->size() != 16) return pv::fail("invalid facebook_uuid");
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }
  const auto* s = std::get_if<std::string>(&v);
  if (!s) return pv::fail("invalid facebook_uuid");
  if (s->empty()) return out;
  // Dashes are dropped wherever they stand, so 32 plain digits parse as well as the 36-character
  // form; the length check after decoding rejects the rest.
  std::string hex;
  for (char c : *s) {
    if (c != '-') hex += c;
  }
  auto bytes = pv::hexDecode(hex);
  if (!bytes || bytes->size() != 16) return pv::fail(pv::format("invalid facebook_uuid %q", *s));
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}


}  // namespace

// lidMap_ is built from the members db_ and log_, not from the parameters, which have been moved
// from by then. This relies on the class declaring db_ and log_ before lidMap_.
Container::Container(std::shared_ptr<sqldb::DB> db, LoggerPtr log, Clock& clock)
    : db_(std::move(db)), log_(log ? std::move(log) : noopLogger()), clock_(&clock),
      lidMap_(std::make_shared<CachedLIDMap>(db_, log_)) {}

pv::Result<std::shared_ptr<Container>> Container::NewWithDB(std::shared_ptr<sqldb::DB> db, std::string_view dialect,
                                                             LoggerPtr log, Clock& clock) {
  if (dialect != "sqlite3" && dialect != "sqlite") return pv::fail(pv::format("unknown dialect %q", std::string(dialect)));
  if (!db) return pv::fail("no database");
  // The constructor is private, so std::make_shared cannot reach it. The shared_ptr made here is
  // also what lets shared_from_this work later.
  return std::shared_ptr<Container>(new Container(std::move(db), std::move(log), clock));
}

pv::Status Container::Upgrade(Ctx ctx) {
  auto row = db_->queryRow(ctx, "PRAGMA foreign_keys");
  int64_t on = 0;
  if (row && *row) {
    if (auto st = (*row)->scan(on); !st) return pv::fail(pv::errorf("failed to check if foreign keys are enabled: %w", st.error()));
  }
  if (!row) return pv::fail(pv::errorf("failed to check if foreign keys are enabled: %w", row.error()));
  if (!on) return pv::fail("foreign keys are not enabled");
  return upgrades::Upgrade(ctx, *db_);
}

// Needs d.ID to be set, since it is dereferenced for each per-device store. Callers run it only
// once the row exists: after a scan, or after a successful insert.
void Container::initializeDevice(Device& d) {
  d.SetAllStores(std::make_shared<SQLStore>(SQLStoreEnv{db_, log_, clock_}, *d.ID));
  d.LIDs = lidMap_;
  d.PendingHistory = std::make_shared<SQLHistoryPending>(db_, *d.ID);
  d.PendingAppState = std::make_shared<SQLAppStatePending>(db_, *d.ID);
  d.Container = shared_from_this();
  d.Initialized = true;
}

pv::Result<std::shared_ptr<Device>> Container::scanDevice(const sqldb::Row& row) {
  auto d = std::make_shared<Device>();
  d->Log = log_;
  std::string jid;
  std::optional<std::string> lid;
  int64_t regID = 0, spkID = 0;
  pv::Bytes noise, identity, spk, spkSig, adv, details, accountSig, accountSigKey, deviceSig;
  sqldb::Value uuid;
  // Raw columns go into locals first, because lengths and JIDs must be checked before they become
  // keys and IDs; plain text fields go straight into the device.
  auto st = row.scan(jid, lid, regID, noise, identity, spk, spkID, spkSig, adv, details, accountSig, accountSigKey,
                     deviceSig, d->Platform, d->BusinessName, d->PushName, uuid, d->LIDMigrationTimestamp,
                     d->CompanionMetaNonce);
  if (!st) return pv::fail(pv::errorf("failed to scan session: %w", st.error()));
  auto id = ParseJID(jid);
  if (!id) return pv::fail(pv::errorf("failed to scan session: %w", id.error()));
  d->ID = *id;
  // A NULL or empty lid leaves the device's LID at its default value; only text that is present
  // but unparsable fails the load.
  if (lid && !lid->empty()) {
    auto l = ParseJID(*lid);
    if (!l) return pv::fail(pv::errorf("failed to scan session: %w", l.error()));
    d->LID = *l;
  }
  auto u = parseUUID(uuid);
  if (!u) return pv::fail(pv::errorf("failed to scan session: %w", u.error()));
  d->FacebookUUID = *u;
  Key32 noisePriv, identityPriv, spkPriv;
  if (!toKey(noise, &noisePriv) || !toKey(identity, &identityPriv) || !toKey(spk, &spkPriv) || spkSig.size() != 64) {
    return pv::fail(ErrInvalidLength);
  }
  d->RegistrationID = static_cast<uint32_t>(regID);
  // Only private keys are stored; each public half is derived again here.
  d->NoiseKey = NewKeyPairFromPrivateKey(noisePriv);
  d->IdentityKey = NewKeyPairFromPrivateKey(identityPriv);
  // The cast assigns just the KeyPair base of the signed pre-key; its KeyID and Signature are
  // filled in separately below.
  static_cast<KeyPair&>(d->SignedPreKey) = NewKeyPairFromPrivateKey(spkPriv);
  d->SignedPreKey.KeyID = static_cast<uint32_t>(spkID);
  Signature64 sig;
  std::copy(spkSig.begin(), spkSig.end(), sig.begin());
  d->SignedPreKey.Signature = sig;
  d->AdvSecretKey = pv::SecureBytes(pv::ByteView(adv));
  WAAdv::ADVSignedDeviceIdentity account;
  account.set_details(std::string(pv::text(details)));
  account.set_accountsignature(std::string(pv::text(accountSig)));
  account.set_accountsignaturekey(std::string(pv::text(accountSigKey)));
  account.set_devicesignature(std::string(pv::text(deviceSig)));
  d->Account = std::move(account);
  for (auto* k : {&noisePriv, &identityPriv, &spkPriv}) pv::wipe(k->data(), k->size());
  pv::wipe(noise), pv::wipe(identity), pv::wipe(spk), pv::wipe(adv);
  initializeDevice(*d);
  return d;
}

pv::Result<std::vector<std::shared_ptr<Device>>> Container::GetAllDevices(Ctx ctx) {
  auto rows = db_->query(ctx, std::string("SELECT ") + kDeviceColumns + " FROM tandri_device");
  if (!rows) return pv::fail(rows.error());
  std::vector<std::shared_ptr<Device>> out;
  for (const auto& r : *rows) {
    auto d = scanDevice(r);
    // One unreadable row fails the whole call, so no partial list is returned.
    if (!d) return pv::fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

pv::Result<std::shared_ptr<Device>> Container::GetFirstDevice(Ctx ctx) {
  auto all = GetAllDevices(ctx);
  // A read error is passed on, never answered with a new device; otherwise a failing database
  // would look like an unpaired account. Only an empty table leads to NewDevice.
  if (!all) return pv::fail(all.error());
  if (!all->empty()) return all->front();
  return NewDevice();
}

std::shared_ptr<Device> Container::NewDevice() {
  auto d = std::make_shared<Device>();
  d->Log = log_;
  d->NoiseKey = NewKeyPair();
  d->IdentityKey = NewKeyPair();
  uint32_t reg = 0;
  randomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&reg), sizeof reg));
  d->RegistrationID = reg;
  d->AdvSecretKey = pv::SecureBytes(32);
  randomBytes(d->AdvSecretKey.span());
  // Must follow the creation of IdentityKey, which makes the signed pre-key. Its first key ID is
  // 1.
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->Container = shared_from_this();
  return d;
}

pv::Status Container::PutDevice(Ctx ctx, Device& d) {
  if (!d.ID) return pv::fail(ErrDeviceIDMustBeSet);
  // Pairing sets ID and Account together; a device without an account cannot be stored.
  if (!d.Account) return pv::fail("device account must be known before storing the device");
  const auto& a = *d.Account;
  const auto& sig = d.SignedPreKey.Signature;
  // On a known jid only the six columns in the SET list change. Changes made in memory to keys,
  // registration ID, account or facebook_uuid are therefore not written for an existing row.
  auto r = db_->exec(
      ctx,
      std::string("INSERT INTO tandri_device (") + kDeviceColumns +
          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
          "ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, platform=excluded.platform, "
          "business_name=excluded.business_name, push_name=excluded.push_name, "
          "lid_migration_ts=excluded.lid_migration_ts, companion_meta_nonce=excluded.companion_meta_nonce",
      {d.ID->toString(), d.LID.sqlValue(), d.RegistrationID, pv::ByteView(d.NoiseKey.Priv),
       pv::ByteView(d.IdentityKey.Priv), pv::ByteView(d.SignedPreKey.Priv), d.SignedPreKey.KeyID,
       sig ? pv::ByteView(*sig) : pv::ByteView{}, d.AdvSecretKey.view(), pv::view(a.details()),
       pv::view(a.accountsignature()), pv::view(a.accountsignaturekey()), pv::view(a.devicesignature()), d.Platform,
       d.BusinessName, d.PushName, uuidText(d.FacebookUUID), d.LIDMigrationTimestamp, d.CompanionMetaNonce});
  if (!r) {
    // Nothing stored: bind nothing, and a first store (pairing) leaves the device unpaired rather
    // than half-paired with an ID the database does not know.
    if (!d.Initialized) {
      // Reached only on a first store. A device that is already bound keeps its identity when a
      // later update fails, since its earlier row is still there.
      d.ID.reset();
      d.LID = JID{};
      d.Account.reset();
    }
    return pv::fail(r.error());
  }
  // Later stores skip the binding, so the device keeps the store objects it already has.
  if (!d.Initialized) initializeDevice(d);
  return {};
}

// Deleting a jid that has no row still succeeds. The Device object itself is not changed: it keeps
// its ID and its bound stores.
pv::Status Container::DeleteDevice(Ctx ctx, Device& d) {
  if (!d.ID) return pv::fail(ErrDeviceIDMustBeSet);
  auto r = db_->exec(ctx, "DELETE FROM tandri_device WHERE jid=?1", {d.ID->toString()});
  if (!r) return pv::fail(r.error());
  return {};
}

// Closes the handle that the bound devices' stores also use, so they lose their database too.
void Container::Close() {
  if (db_) db_->close();
}

}  // namespace tandri::store
