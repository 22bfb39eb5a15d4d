// Container: the SQL side of the device store over one open database. It brings the schema up to
// date, loads and creates devices, stores and deletes a device's row, and binds a device's stores
// to the SQL implementation (one SQLStore per device; the one CachedLIDMap of the container).
//
// The service opens the database (SQLite, foreign keys on), makes one container with NewWithDB,
// calls Upgrade once, and takes its device from GetFirstDevice. The container holds no lock: the
// database serialises writers; PutDevice and DeleteDevice are single statements and run inside the
// transaction their context carries, if any.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tandri/store/device.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/store/sqlstore/lid_map.hpp"
#include "tandri/store/sqlstore/sql_store.hpp"

namespace tandri::store {

// "device JID must be known before accessing database"
extern const pv::Error ErrDeviceIDMustBeSet;

class Container final : public DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // dialect: "sqlite3" (the only one this build knows). An absent logger discards.
  [[nodiscard]] static pv::Result<std::shared_ptr<Container>> NewWithDB(std::shared_ptr<sqldb::DB> db,
                                                                        std::string_view dialect, LoggerPtr log,
                                                                        Clock& clock = Clock::real());

  // Checks that foreign keys are on, then runs the missing upgrade steps.
  [[nodiscard]] pv::Status Upgrade(Ctx ctx);
  [[nodiscard]] pv::Result<std::vector<std::shared_ptr<Device>>> GetAllDevices(Ctx ctx);
  // The first stored device, or a new unsaved one (stored when pairing succeeds).
  [[nodiscard]] pv::Result<std::shared_ptr<Device>> GetFirstDevice(Ctx ctx);
  std::shared_ptr<Device> NewDevice();

  // Inserts or updates the device's row (an existing row keeps its keys and account) and, once
  // the row is stored, binds the device's stores. A failure binds nothing, and a device that was
  // being stored for the first time is left unpaired in memory (no ID, LID or Account).
  [[nodiscard]] pv::Status PutDevice(Ctx ctx, Device& device) override;
  [[nodiscard]] pv::Status DeleteDevice(Ctx ctx, Device& device) override;
  void Close();

  const std::shared_ptr<CachedLIDMap>& LIDMap() const { return lidMap_; }
  const std::shared_ptr<sqldb::DB>& db() const { return db_; }

 private:
  Container(std::shared_ptr<sqldb::DB> db, LoggerPtr log, Clock& clock);
  pv::Result<std::shared_ptr<Device>> scanDevice(const sqldb::Row& row);
  void initializeDevice(Device& d);

  std::shared_ptr<sqldb::DB> db_;
  LoggerPtr log_;
  Clock* clock_;
  std::shared_ptr<CachedLIDMap> lidMap_;
};

}  // namespace tandri::store
