/*
 * Keeps the settings in a map in memory and mirrors them to disk. The first access reads the file;
 * after that lookups use the map alone, while a change alters the map and then writes all of it
 * out. The two helpers expect the caller to hold the mutex, which is not recursive.
 */
#include "apps/mac/core/user_defaults.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "apps/mac/core/app_config.hpp"
#include "common/format.hpp"

namespace postvine {

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

UserDefaults& UserDefaults::standard() {
  static UserDefaults d(AppConfig::supportDir() / "defaults.json");
  return d;
}

void UserDefaults::loadLocked() {
  if (loaded_) return;
  // Set before the file is opened, so a missing or malformed file is not tried again.
  loaded_ = true;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Valid JSON that is not an object, such as a list, also leaves the map empty.
  if (auto v = parseJson(text); v && v->get<Dict>()) values_ = *v->get<Dict>();
}

pv::Status UserDefaults::saveLocked() {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  auto tmp = file_;
  tmp += ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pv::fail(pv::format("defaults: cannot write %s", tmp.string()));
  std::string text = toJson(Any(values_));
  const char* p = text.data();
  size_t left = text.size();
  // write may take only part of the text, so the loop goes on from where it stopped.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      unlink(tmp.c_str());
      return pv::fail(pv::format("defaults: cannot write %s", tmp.string()));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The content must be on disk before the rename gives it the real name.
  bool synced = fsync(fd) == 0;
  close(fd);
  if (!synced || rename(tmp.c_str(), file_.c_str()) != 0) {
    unlink(tmp.c_str());
    return pv::fail(pv::format("defaults: cannot replace %s", file_.string()));
  }
  return {};
}

std::optional<Any> UserDefaults::value(const std::string& key) {
  std::lock_guard lk(mu_);
  loadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool UserDefaults::boolValue(const std::string& key) {
  // value() takes the lock itself and returns a copy.
  auto v = value(key);
  return v && v->get<bool>() && *v->get<bool>();
}

pv::Status UserDefaults::set(const std::string& key, Any v) {
  std::lock_guard lk(mu_);
  loadLocked();
  // If saving fails, the new value still stays in memory.
  values_[key] = std::move(v);
  return saveLocked();
}

pv::Status UserDefaults::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  loadLocked();
  values_.erase(key);
  return saveLocked();
}

}  // namespace postvine
