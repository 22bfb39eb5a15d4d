// Runs the device store's schema upgrades on a database.
//
// The version table `tandri_version` (version INTEGER, compat INTEGER) holds one row: the schema
// version and the oldest version whose code can still use the database. It is created when missing
// and gains `compat` when it lacks it. A database whose compat is above the latest known version is
// refused untouched; one at a later version with a compat this code meets is used as it is. Every
// step runs with its new version row in one transaction, so a failed step leaves the database at
// the last step that succeeded.
#pragma once

#include "common/error.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/util/context.hpp"

namespace tandri::store::upgrades {

// "unsupported database schema version"
extern const pv::Error ErrUnsupportedDatabaseVersion;

struct Version {
  int version = 0;
  int compat = 0;
};

// Creates the version table when missing; no row gives (0, 0); a NULL or 0 compat reads as the version.
[[nodiscard]] pv::Result<Version> ReadVersion(const Context& ctx, sqldb::DB& db);

[[nodiscard]] pv::Status Upgrade(const Context& ctx, sqldb::DB& db);

}  // namespace tandri::store::upgrades
