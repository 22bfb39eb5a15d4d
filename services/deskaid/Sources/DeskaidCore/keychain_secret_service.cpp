/*
 * Maps the keychain calls onto libsecret's blocking functions. Each call starts with search(),
 * which asks for unlocking and turns the outcome into a status; add goes on only when nothing
 * matched, the others only when something did. Matches keeps the found items alive until the call
 * returns, and Attributes carries the service and account to libsecret. Errors go through
 * statusOf, which also frees them.
 */
#include "services/deskaid/Sources/DeskaidCore/keychain_secret_service.hpp"

#include <libsecret/secret.h>

#include <string>

namespace deskaid {

namespace {

// A function-local static, so searching and storing use the same schema and the pointer stays
// valid after the return. The entry with the null name ends the attribute list.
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
  // The table gets no destroy functions, so releasing it frees neither the literals nor the item's
  // strings. The c_str() pointers need `item` alive and unchanged for as long as the table is
  // used.
  explicit Attributes(const KeychainItem& item) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(item.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(item.account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

// Needs a non-null error and takes ownership of it: callers must not read or free it afterwards.
int32_t statusOf(GError* error) {
  int32_t st = KeychainStatus::notAvailable;
  // Codes are numbered separately in each error domain, so the code means "locked" only together
  // with the domain.
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) st = KeychainStatus::interactionNotAllowed;
  g_error_free(error);
  return st;
}

// The matching items of a search, unlocked where the service allowed it.
struct Matches {
  Matches() = default;
  // Drops one reference per item and frees the list. A null list is accepted, so a search that
  // found nothing needs no special case; copying is deleted because two owners would release the
  // items twice.
  ~Matches() { g_list_free_full(items, g_object_unref); }
  Matches(const Matches&) = delete;
  Matches& operator=(const Matches&) = delete;
  bool anyLocked() const {
    for (GList* l = items; l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
    }
    return false;
  }
  GList* items = nullptr;
};

// Success with at least one match, none of them still locked; itemNotFound when nothing matches.
int32_t search(const KeychainItem& item, SecretSearchFlags flags, Matches& out) {
  Attributes attrs(item);
  GError* error = nullptr;
  // Unlocking is requested whatever the caller passes. Without SECRET_SEARCH_ALL libsecret returns
  // at most one item, enough for copy and add; update and remove pass it to reach every match.
  out.items = secret_service_search_sync(nullptr, schema(), attrs.table,
                                         static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), nullptr, &error);
  // The error is tested before the empty list; the other way round, a failed search would read as
  // itemNotFound and add would go on to store.
  if (error) return statusOf(error);
  if (!out.items) return KeychainStatus::itemNotFound;
  if (out.anyLocked()) return KeychainStatus::interactionNotAllowed;
  return KeychainStatus::success;
}

// Wraps bytes as a secret value; libsecret keeps values in memory it wipes on release.
SecretValue* secretValue(pv::ByteView secret) {
  // The explicit length keeps NUL bytes inside the secret; a length of -1 would make libsecret
  // stop at the first one.
  return secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                          "application/octet-stream");
}

}  // namespace

int32_t SecretServiceKeychain::copy(const KeychainItem& item, std::optional<pv::SecureBytes>& data) {
  Matches m;
  int32_t st = search(item, SECRET_SEARCH_LOAD_SECRETS, m);
  if (st != KeychainStatus::success) return st;
  // An item without a loaded secret leaves `data` untouched and the status at success, which is
  // how the interface says that the call gave none.
  if (SecretValue* value = secret_item_get_secret(SECRET_ITEM(m.items->data))) {
    gsize n = 0;
    const gchar* bytes = secret_value_get(value, &n);
    // `bytes` belongs to the value, so it is read before the unref below.
    if (bytes) data.emplace(pv::ByteView(reinterpret_cast<const uint8_t*>(bytes), n));
    secret_value_unref(value);
  }
  return KeychainStatus::success;
}

int32_t SecretServiceKeychain::add(const KeychainItem& item, pv::ByteView secret) {
  Matches m;
  int32_t st = search(item, SECRET_SEARCH_NONE, m);
  // libsecret's store replaces an item with the same attributes, so this search is what turns an
  // existing item into duplicateItem instead of an overwrite.
  if (st == KeychainStatus::success) return KeychainStatus::duplicateItem;
  if (st != KeychainStatus::itemNotFound) return st;
  Attributes attrs(item);
  SecretValue* value = secretValue(secret);
  std::string label = "Postvine: " + item.service + " (" + item.account + ")";
  GError* error = nullptr;
  gboolean ok = secret_service_store_sync(nullptr, schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          value, nullptr, &error);
  // Released before the result is examined, so both returns below are covered.
  secret_value_unref(value);
  if (error) return statusOf(error);
  return ok ? KeychainStatus::success : KeychainStatus::notAvailable;
}

int32_t SecretServiceKeychain::update(const KeychainItem& item, pv::ByteView secret) {
  Matches m;
  int32_t st = search(item, SECRET_SEARCH_ALL, m);
  if (st != KeychainStatus::success) return st;
  SecretValue* value = secretValue(secret);
  // The first failure ends the loop and becomes the result. With three matches and a failure on
  // the second, the first already holds the new secret and the third is not tried.
  for (GList* l = m.items; l && st == KeychainStatus::success; l = l->next) {
    GError* error = nullptr;
    if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), value, nullptr, &error)) {
      st = error ? statusOf(error) : KeychainStatus::notAvailable;
    }
  }
  secret_value_unref(value);
  return st;
}

int32_t SecretServiceKeychain::remove(const KeychainItem& item) {
  Matches m;
  // Nothing is deleted unless every match could be unlocked.
  int32_t st = search(item, SECRET_SEARCH_ALL, m);
  if (st != KeychainStatus::success) return st;
  for (GList* l = m.items; l; l = l->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error)) {
      return error ? statusOf(error) : KeychainStatus::notAvailable;
    }
  }
  return KeychainStatus::success;
}

}  // namespace deskaid
