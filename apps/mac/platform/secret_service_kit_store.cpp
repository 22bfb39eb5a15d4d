#include "apps/mac/platform/secret_service_kit_store.hpp"

#include <libsecret/secret.h>

#include "apps/mac/core/log.hpp"
#include "apps/mac/core/setup_error.hpp"
#include "apps/mac/platform/off_main_actor.hpp"

namespace postvine::gtk {
namespace {

using Outcome = KitPasswordStore::Outcome;

pv::Error unavailable() {
  return setupError("passwords_unavailable", "No password manager is running to keep the kit.");
}
pv::Error failed() {
  return setupError("passwords_failed", "The kit couldn't be saved to your passwords.");
}

const SecretSchema* schema() {
  static const SecretSchema s = {SecretServiceKitStore::kSchema,
                                 SECRET_SCHEMA_NONE,
                                 {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Logs and frees a libsecret error (its text holds no secret); true when it says the collection
// is locked.
bool logError(GError* error, const char* what) {
  bool locked = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
  Log::app().error(std::string("recovery kit: ") + what + ": " + error->message);
  g_error_free(error);
  return locked;
}

// The Secret Service on the session bus, with a transfer session open, as an instance of this
// save's own; none (logged) when nothing serves it.
SecretService* openService() {
  GError* error = nullptr;
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error) {
    (void)logError(error, "no Secret Service");
    if (service) g_object_unref(service);
    return nullptr;
  }
  return service;
}

enum class Unlocked { open, dismissed, failed };

// Unlocks the default collection when it is locked, through the service's prompt. A dismissed
// prompt (or one that no prompter could show) ends without an error and unlocks nothing. A store
// without a default collection leaves the choice to the store call.
Unlocked unlockDefault(SecretService* service) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) {
    (void)logError(error, "default collection");
    return Unlocked::failed;
  }
  if (!collection) return Unlocked::open;
  Unlocked out = Unlocked::open;
  if (secret_collection_get_locked(collection)) {
    GList* objects = g_list_append(nullptr, collection);
    gint unlocked = secret_service_unlock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    if (error) {
      (void)logError(error, "unlock");
      out = Unlocked::failed;
    } else if (unlocked < 1) {
      out = Unlocked::dismissed;
    }
  }
  g_object_unref(collection);
  return out;
}

pv::Result<Outcome> storeIn(SecretService* service, const std::string& application, const pv::SecureBytes& kit) {
  switch (unlockDefault(service)) {
    case Unlocked::failed:
      return pv::fail(failed());
    case Unlocked::dismissed:
      return Outcome::dismissed;
    case Unlocked::open:
      break;
  }
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("application"), const_cast<char*>(application.c_str()));
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(kit.view().data()),
                                        static_cast<gssize>(kit.size()), "text/plain");
  GError* error = nullptr;
  gboolean ok = secret_service_store_sync(service, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                          SecretServiceKitStore::kLabel, value, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  // A collection locked again in between is unlocked by the store call itself, through a prompt.
  if (error) {
    if (logError(error, "store")) return Outcome::dismissed;
    return pv::fail(failed());
  }
  if (!ok) return pv::fail(failed());
  return Outcome::stored;
}

pv::Result<Outcome> storeKit(const std::string& application, const pv::SecureBytes& kit) {
  SecretService* service = openService();
  if (!service) return pv::fail(unavailable());
  auto out = storeIn(service, application, kit);
  g_object_unref(service);
  return out;
}

OffMainActor<pv::Result<Outcome>> storeOffMain(const SecretServiceKitStore::Settings& s, pv::ByteView kit) {
  return OffMainActor<pv::Result<Outcome>>(
      [application = s.application, copy = std::make_shared<pv::SecureBytes>(kit)] {
        return storeKit(application, *copy);
      });
}

}  // namespace

Task<pv::Result<Outcome>> SecretServiceKitStore::store(pv::ByteView kit) {
  co_return co_await storeOffMain(s_, kit);
}

}  // namespace postvine::gtk
