// The upgrade chain on real databases: a fresh one, one built at version 2 as that version's code
// left it, and versions written by newer code.
#include "tandri/store/sqlstore/upgrades/upgrade.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tandri/store/sqlstore/upgrades/steps.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"

namespace tandri::store::upgrades {
namespace {

using testing::TempDB;
const Context bg = Context::background();

// Gives a value as text for comparison. SQL NULL becomes "NULL", so it stays distinct from an
// empty string, and a type not handled here, such as a blob, becomes "?" whatever it holds.
std::string str(const sqldb::Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return "?";
}

// Gives a query's result as one string, so that a test can compare it whole. Row order is part of
// that string, so a query that can return several rows needs an ORDER BY.
std::string rowsText(sqldb::DB& db, const std::string& sql) {
  auto rows = db.query(bg, sql);
  EXPECT_TRUE(rows) << rows.error().message() << " " << sql;
  std::string out;
  for (const auto& r : *rows) {
    // The separator goes before every column but the first: the values a and NULL give "a|NULL"
    // and a newline.
    for (size_t i = 0; i < r.size(); i++) out += (i ? "|" : "") + str(r[i]);
    out += "\n";
  }
  return out;
}

// The schema as it matters to the code: per table its columns (by name: type, not null, default,
// key position), its CHECK constraints, foreign keys and indexes. Column order and the whitespace
// of the stored text differ between a fresh database and an upgraded one; these do not.
std::string schemaText(sqldb::DB& db) {
  std::string out;
  // The name pattern leaves out SQLite's own tables, and the ordering lines up the tables of two
  // databases that created them in a different order.
  auto tables = db.query(bg, "SELECT name, sql FROM sqlite_master WHERE type='table' AND name LIKE 'tandri%' ORDER BY name");
  EXPECT_TRUE(tables);
  for (const auto& t : *tables) {
    std::string name = str(t[0]), sql = str(t[1]);
    out += "table " + name + "\n";
    // "notnull" is quoted because it is also an SQLite keyword. Sorting by name hides that ALTER
    // TABLE puts an added column at the end.
    out += rowsText(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + name + "') ORDER BY name");
    // A set sorts the constraints, so their place in the CREATE statement does not count.
    std::set<std::string> checks;
    static const std::regex check(R"(CHECK \(([^()]*(\([^()]*\)[^()]*)*)\))");
    for (std::sregex_iterator it(sql.begin(), sql.end(), check), end; it != end; ++it) {
      // Each run of whitespace becomes one space, but the spaces just inside the parentheses stay,
      // which is why a line can read "check  length(...)" with two spaces.
      checks.insert(std::regex_replace((*it)[1].str(), std::regex(R"(\s+)"), " "));
    }
    for (const auto& c : checks) out += "check " + c + "\n";
    // A foreign key over several columns gives one row per column, so the sort needs "from" as
    // well as "table". The column names are quoted because they are SQL keywords.
    out += rowsText(db, "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" + name +
                            "') ORDER BY \"table\", \"from\"");
    // Grouping gives one row per index with its column names joined by commas. The list includes
    // the indexes SQLite makes itself for primary keys.
    out += rowsText(db, "SELECT il.name, il.\"unique\", group_concat(ii.name) FROM pragma_index_list('" + name +
                            "') il, pragma_index_info(il.name) ii GROUP BY il.name ORDER BY il.name");
  }
  return out;
}

// Not a pure read: ReadVersion creates the version table, or adds its compat column, when either
// is missing.
Version version(sqldb::DB& db) { return ReadVersion(bg, db).value(); }

// The device store as its version-2 code created it.
const char* kVersion2Schema = R"(
CREATE TABLE tandri_version (version INTEGER, compat INTEGER);
INSERT INTO tandri_version (version, compat) VALUES (2, 2);
CREATE TABLE tandri_device (
	jid TEXT PRIMARY KEY,
	registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
	noise_key    bytea NOT NULL CHECK ( length(noise_key) = 32 ),
	identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
	signed_pre_key     bytea   NOT NULL CHECK ( length(signed_pre_key) = 32 ),
	signed_pre_key_id  INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
	signed_pre_key_sig bytea   NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
	adv_key             bytea NOT NULL,
	adv_details         bytea NOT NULL,
	adv_account_sig     bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
	adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
	adv_device_sig      bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
	platform      TEXT NOT NULL DEFAULT '',
	business_name TEXT NOT NULL DEFAULT '',
	push_name     TEXT NOT NULL DEFAULT ''
);
CREATE TABLE tandri_identity_keys (
	our_jid TEXT, their_id TEXT, identity bytea NOT NULL CHECK ( length(identity) = 32 ),
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES tandri_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE tandri_pre_keys (
	jid TEXT, key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
	key bytea NOT NULL CHECK ( length(key) = 32 ), uploaded BOOLEAN NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES tandri_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE tandri_sessions (
	our_jid TEXT, their_id TEXT, session bytea,
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES tandri_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE tandri_sender_keys (
	our_jid TEXT, chat_id TEXT, sender_id TEXT, sender_key bytea NOT NULL,
	PRIMARY KEY (our_jid, chat_id, sender_id),
	FOREIGN KEY (our_jid) REFERENCES tandri_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE tandri_app_state_sync_keys (
	jid TEXT, key_id bytea, key_data bytea NOT NULL, timestamp BIGINT NOT NULL, fingerprint bytea NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES tandri_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE tandri_app_state_version (
	jid TEXT, name TEXT, version BIGINT NOT NULL, hash bytea NOT NULL CHECK ( length(hash) = 128 ),
	PRIMARY KEY (jid, name),
	FOREIGN KEY (jid) REFERENCES tandri_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE tandri_app_state_mutation_macs (
	jid TEXT, name TEXT, version BIGINT,
	index_mac bytea CHECK ( length(index_mac) = 32 ),
	value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
	PRIMARY KEY (jid, name, version, index_mac),
	FOREIGN KEY (jid, name) REFERENCES tandri_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE tandri_contacts (
	our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT, business_name TEXT,
	PRIMARY KEY (our_jid, their_jid),
	FOREIGN KEY (our_jid) REFERENCES tandri_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE tandri_chat_settings (
	our_jid TEXT, chat_jid TEXT,
	muted_until BIGINT NOT NULL DEFAULT 0, pinned BOOLEAN NOT NULL DEFAULT false, archived BOOLEAN NOT NULL DEFAULT false,
	PRIMARY KEY (our_jid, chat_jid),
	FOREIGN KEY (our_jid) REFERENCES tandri_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
)";

// An SQL blob literal of n bytes, written as two hex digits per byte, so c must be a hex digit.
// blob(32, '1') holds 64 ones and passes a CHECK for length 32.
std::string blob(int n, char c) { return "x'" + std::string(static_cast<size_t>(n) * 2, c) + "'"; }

// An empty database reads as version 0, so the step in slot 0 takes it straight to 16 and none of
// the later steps run.
TEST(Upgrade, FreshDatabaseRunsTheLatestSchema) {
  TempDB t;
  ASSERT_TRUE(Upgrade(bg, *t.db));
  EXPECT_EQ(version(*t.db).version, 16);
  EXPECT_EQ(version(*t.db).compat, 8);
  EXPECT_EQ(t.count("SELECT count(*) FROM sqlite_master WHERE type='table' AND name LIKE 'tandri%' AND name != 'tandri_version'"), 16);
  EXPECT_EQ(t.count("SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN "
                    "('idx_tandri_privacy_tokens_our_jid_timestamp', 'tandri_retry_buffer_timestamp_idx')"), 2);
  // Every table but the privacy tokens and the LID map follows the device row.
  auto noFK = t.db->query(bg, "SELECT name FROM sqlite_master m WHERE type='table' AND name LIKE 'tandri%' AND name != "
                              "'tandri_version' AND NOT EXISTS (SELECT 1 FROM pragma_foreign_key_list(m.name)) ORDER BY name");
  ASSERT_TRUE(noFK);
  // Stops here on another size, since the lines below index three rows. tandri_device is among
  // them because it is the table the others refer to and has no foreign key itself.
  ASSERT_EQ(noFK->size(), 3u);
  EXPECT_EQ(str((*noFK)[0][0]), "tandri_device");
  EXPECT_EQ(str((*noFK)[1][0]), "tandri_lid_map");
  EXPECT_EQ(str((*noFK)[2][0]), "tandri_privacy_tokens");
  // Running again changes nothing.
  std::string before = schemaText(*t.db);
  // These two searches show that schemaText does pick up CHECK constraints and foreign keys. If it
  // missed them, the schema comparisons would still pass while comparing less.
  EXPECT_NE(before.find("check  length(noise_key) = 32 \n"), std::string::npos) << before;
  EXPECT_NE(before.find("tandri_app_state_version|jid|jid|CASCADE|CASCADE\n"), std::string::npos) << before;
  // The version is now 16, so the loop in Upgrade ends before its first step.
  ASSERT_TRUE(Upgrade(bg, *t.db));
  EXPECT_EQ(schemaText(*t.db), before);
}

// Runs the chain from 2 to 16 beside a fresh database. This ties the latest-schema file to the
// single steps: a change made to only one of them shows up as a difference in schemaText.
TEST(Upgrade, VersionTwoDatabaseReachesTheSameSchemaAndKeepsItsRows) {
  TempDB fresh, old;
  ASSERT_TRUE(Upgrade(bg, *fresh.db));
  // This also writes the version row (2, 2), which makes Upgrade start at slot 2 and not with the
  // latest-schema step.
  old.exec(kVersion2Schema);
  // A device stored by the version-2 code with the old ".0" agent form of its JID, and a session.
  old.exec("INSERT INTO tandri_device VALUES ('123.0:4@s.whatsapp.net', 7, " + blob(32, '1') + ", " + blob(32, '2') +
           ", " + blob(32, '3') + ", 1, " + blob(64, '4') + ", x'00', x'00', " + blob(64, '5') + ", " + blob(32, '6') +
           ", " + blob(64, '7') + ", 'android', '', 'Me')");
  // The device row has to be there first: foreign keys are on, and our_jid must name an existing
  // device.
  old.exec("INSERT INTO tandri_sessions VALUES ('123.0:4@s.whatsapp.net', '456:0', x'01')");

  auto st = Upgrade(bg, *old.db);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(version(*old.db).version, 16);
  EXPECT_EQ(version(*old.db).compat, 8);
  // Both sides are full schema texts, so a failure prints them whole and the differing line can be
  // found by table name.
  EXPECT_EQ(schemaText(*old.db), schemaText(*fresh.db));
  // The old row must also get usable values in the columns added since version 2. The last field
  // is empty text, not NULL, which str would have spelled out.
  EXPECT_EQ(rowsText(*old.db, "SELECT jid, lid, facebook_uuid, lid_migration_ts, companion_meta_nonce FROM tandri_device"),
            "123:4@s.whatsapp.net|NULL|NULL|0|\n");
  // The session must follow its device to the new JID; under the old one it would no longer belong
  // to any device.
  EXPECT_EQ(rowsText(*old.db, "SELECT our_jid FROM tandri_sessions"), "123:4@s.whatsapp.net\n");
}

// The compat decides, not the version: with 16 as the latest known, compat 8 and the boundary
// value 16 are accepted and 17 is refused, though the version is 20 each time.
TEST(Upgrade, VersionsWrittenByNewerCode) {
  struct Case { int version, compat; bool accepted; } cases[] = {{20, 8, true}, {20, 16, true}, {20, 17, false}};
  for (auto c : cases) {
    TempDB t;
    t.exec("CREATE TABLE tandri_version (version INTEGER, compat INTEGER); INSERT INTO tandri_version VALUES (" +
           std::to_string(c.version) + ", " + std::to_string(c.compat) + ")");
    auto st = Upgrade(bg, *t.db);
    EXPECT_EQ(bool(st), c.accepted) << c.version << "/" << c.compat;
    if (!st) {
      EXPECT_TRUE(pv::is(st.error(), ErrUnsupportedDatabaseVersion));
      EXPECT_EQ(st.error().message(),
                "unsupported database schema version: currently on v20 (compatible down to v17), latest known: v16");
    }
    // Accepted or not, the row keeps version 20: a later version is never lowered to 16.
    EXPECT_EQ(version(*t.db).version, c.version);
    EXPECT_EQ(t.count("SELECT count(*) FROM sqlite_master WHERE name='tandri_device'"), 0) << "nothing was run";
  }
}

// Covers a version table from before compat existed, and what remains when a step fails partway
// along the chain.
TEST(Upgrade, VersionTableWithoutCompatAndAFailingStep) {
  TempDB t;
  // An old version table without compat at version 7, whose LID map table is already there by
  // mistake: the step v7->v8 fails, and the database stays at v7.
  t.exec("CREATE TABLE tandri_version (version INTEGER); INSERT INTO tandri_version VALUES (7);"
         "CREATE TABLE tandri_lid_map (lid TEXT)");
  // This call adds the compat column, which is NULL in the existing row, so 7 is taken from the
  // version.
  EXPECT_EQ(version(*t.db).compat, 7) << "a missing compat reads as the version";
  auto st = Upgrade(bg, *t.db);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix. The text after it comes from the database and is
  // left open.
  EXPECT_EQ(st.error().message().rfind("failed to run upgrade v7->v8: ", 0), 0u) << st.error().message();
  // Reads the row again from the database, to show that the failed step did not record version 8.
  EXPECT_EQ(version(*t.db).version, 7);
}

}  // namespace
}  // namespace tandri::store::upgrades
