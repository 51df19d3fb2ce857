/*
 * Keeps one key per KeyItem in the Secret Service and tells apart a missing key, an absent service
 * and a failed read. read() and write() first ask the session bus through reachable(), so
 * libsecret is called only when the service runs or can be started. A successful write() leaves a
 * note file, and a later read() that finds no service uses it to choose between absent and failed.
 */
#include "platform/linux/secret_key_store.h"
#include "platform/linux/dbus_buses.h"

#include "platform/linux/file_key_store.h"
#include "platform/linux/user_files.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace kestrova {

namespace {

constexpr const char* secretsName = "org.freedesktop.secrets";

// Each item has a schema of its own: libsecret matches the schema's name, so a lookup of one never finds the other.
SecretSchema schemaNamed(const char* name) {
  // Zeroed first, so the attribute after "application" has a null name, which ends the list for
  // libsecret.
  SecretSchema s{};
  s.name = name;
  s.flags = SECRET_SCHEMA_NONE;
  s.attributes[0].name = "application";
  s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  return s;
}

const SecretSchema* schema(KeyItem item) {
  // Built once and kept until the process ends, because libsecret is given a pointer to the
  // schema.
  static const SecretSchema watch = schemaNamed("link.kestrova.WatchKey");
  static const SecretSchema browsers = schemaNamed("link.kestrova.BrowserKeys");
  return item == KeyItem::browsers ? &browsers : &watch;
}

constexpr const char* application = "kestrova-link";

// On true the caller owns *reply and must unref it; after an error or 2000 ms without an answer
// *reply is null. Floating parameters are consumed by the call.
bool nameCall(GDBusConnection* bus, const char* method, GVariant* parameters, GVariant** reply) {
  GError* error = nullptr;
  *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (error) g_error_free(error);
  return *reply != nullptr;
}

bool serviceOffered(GDBusConnection* bus) {
  GVariant* reply = nullptr;
  if (nameCall(bus, "NameHasOwner", g_variant_new("(s)", secretsName), &reply)) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (owned) return true;
  }
  // A service that is not running still counts as offered when the bus can start it on first use.
  bool activatable = false;
  if (nameCall(bus, "ListActivatableNames", nullptr, &reply)) {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    // "&s" borrows each name from the reply, so the reply is released only after the loop.
    while (g_variant_iter_loop(names, "&s", &name)) {
      if (g_strcmp0(name, secretsName) == 0) activatable = true;
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
  }
  return activatable;
}

// A note beside the key file that the key went to the Secret Service. Without it, a session that has no Secret
// Service could not tell "never used" from "kept where it cannot be reached now".
std::string keptNotePath(KeyItem item) {
  const std::string folder = appDataFolder();
  if (folder.empty()) return {};
  return folder + (item == KeyItem::browsers ? "/browsers-in-keyring" : "/key-in-keyring");
}

bool keptThereBefore(KeyItem item) {
  const std::string path = keptNotePath(item);
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

}  // namespace

bool SecretKeyStore::reachable() {
  GDBusConnection* bus = openSessionBus();
  if (!bus) return false;
  bool offered = serviceOffered(bus);
  g_object_unref(bus);
  return offered;
}

KeyStore::Read SecretKeyStore::read() {
  // With no service, a note from an earlier write() gives failed; no note gives absent.
  if (!reachable()) return {keptThereBefore(item_) ? Read::Status::failed : Read::Status::absent, {}};
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(item_), nullptr, &error, "application", application,
                                              static_cast<char*>(nullptr));
  if (error) {
    g_error_free(error);
    if (secret) secret_password_free(secret);
    return {Read::Status::failed, {}};
  }
  if (!secret) return {Read::Status::missing, {}};
  // Copied before secret_password_free() wipes and frees the original; an empty secret counts as
  // missing.
  std::string key(secret);
  secret_password_free(secret);
  if (key.empty()) return {Read::Status::missing, {}};
  return {Read::Status::found, std::move(key)};
}

bool SecretKeyStore::write(const std::string& key) {
  if (!reachable()) return false;
  GError* error = nullptr;
  gboolean stored =
      secret_password_store_sync(schema(item_), SECRET_COLLECTION_DEFAULT,
                                 item_ == KeyItem::browsers ? "Kestrova Link browser keys" : "Kestrova Link watch key",
                                 key.c_str(), nullptr, &error, "application", application, static_cast<char*>(nullptr));
  if (error) g_error_free(error);
  // Noted only after a successful store: a note without a stored key would turn later reads
  // without the service into failures. The result does not depend on the note being written.
  if (stored && !keptThereBefore(item_)) {
    const std::string note = keptNotePath(item_);
    if (!note.empty()) writeFileAtomically(note, "The watch key is kept in the Secret Service.\n");
  }
  return stored;
}

std::unique_ptr<KeyStore> makeSystemKeyStore(KeyItem item) {
  return std::make_unique<FallbackKeyStore>(std::make_unique<SecretKeyStore>(item),
                                            std::make_unique<FileKeyStore>(item));
}

}  // namespace kestrova
