#include "services/deskaid/Sources/DeskaidCore/keychain_secret_service.hpp"

#include <libsecret/secret.h>

#include <string>

namespace deskaid {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.tolvex.postvine.Password",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The attribute table of one item; the strings stay owned by `item`.
struct Attributes {
  explicit Attributes(const KeychainItem& item) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(item.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(item.account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

int32_t statusOf(GError* error) {
  int32_t st = KeychainStatus::notAvailable;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) st = KeychainStatus::interactionNotAllowed;
  g_error_free(error);
  return st;
}

int32_t lookup(const KeychainItem& item, std::optional<pv::SecureBytes>* data) {
  Attributes attrs(item);
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_sync(nullptr, schema(), attrs.table, nullptr, &error);
  if (error) return statusOf(error);
  if (!value) return KeychainStatus::itemNotFound;
  if (data) {
    gsize n = 0;
    const gchar* bytes = secret_value_get(value, &n);
    if (bytes) data->emplace(pv::ByteView(reinterpret_cast<const uint8_t*>(bytes), n));
  }
  secret_value_unref(value);  // libsecret keeps values in memory it wipes on release
  return KeychainStatus::success;
}

int32_t store(const KeychainItem& item, pv::ByteView secret) {
  Attributes attrs(item);
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                       "application/octet-stream");
  std::string label = "Postvine: " + item.service + " (" + item.account + ")";
  GError* error = nullptr;
  // Storing replaces an item with the same attributes in the collection.
  gboolean ok = secret_service_store_sync(nullptr, schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          value, nullptr, &error);
  secret_value_unref(value);
  if (error) return statusOf(error);
  return ok ? KeychainStatus::success : KeychainStatus::notAvailable;
}

}  // namespace

int32_t SecretServiceKeychain::copy(const KeychainItem& item, std::optional<pv::SecureBytes>& data) {
  return lookup(item, &data);
}

int32_t SecretServiceKeychain::add(const KeychainItem& item, pv::ByteView secret) {
  int32_t st = lookup(item, nullptr);
  if (st == KeychainStatus::success) return KeychainStatus::duplicateItem;
  if (st != KeychainStatus::itemNotFound) return st;
  return store(item, secret);
}

int32_t SecretServiceKeychain::update(const KeychainItem& item, pv::ByteView secret) { return store(item, secret); }

int32_t SecretServiceKeychain::remove(const KeychainItem& item) {
  Attributes attrs(item);
  GError* error = nullptr;
  gboolean removed = secret_service_clear_sync(nullptr, schema(), attrs.table, nullptr, &error);
  if (error) return statusOf(error);
  return removed ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

}  // namespace deskaid
