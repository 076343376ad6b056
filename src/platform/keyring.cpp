#include "platform/keyring.h"

#include <libsecret/secret.h>

#include "base/library_message.h"

namespace brinvel::platform::keyring {

namespace {

// An entry is named by two attributes, "service" and "account", and nothing
// else: the schema name is not matched, so an entry another program wrote
// under a schema of its own is found too.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_message(GError* e) {
  std::string m = text::library_message(e ? e->message : nullptr, "unknown error");
  if (e) g_error_free(e);
  return m;
}

GHashTable* entry_attributes(const std::string& service, const std::string& account) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(a, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return a;
}

}  // namespace

Result<std::optional<std::string>> get_secret(const std::string& service, const std::string& account) {
  GError* e = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &e, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  if (e) return err(take_message(e));
  if (!value) return std::optional<std::string>{};
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  std::string text(bytes ? bytes : "", len);
  secret_value_unref(value);
  return std::optional<std::string>{std::move(text)};
}

Status<> set_secret(const std::string& service, const std::string& account, const std::string& label,
                    const std::string& secret) {
  auto fail = [](GError* e) { return err(take_message(e)); };
  GError* e = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (!svc) return fail(e);
  GHashTable* attributes = entry_attributes(service, account);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  Status<> result = ok_unit();
  // The entry a reader finds is the one named by service and account alone:
  // when one exists (perhaps written with attributes of its own), its secret
  // is replaced in place, so no second entry with an older secret stays
  // behind to be found.
  GList* items = secret_service_search_sync(svc, nullptr, attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                            nullptr, &e);
  if (e) {
    result = fail(e);
  } else if (items) {
    for (GList* i = items; i && result.ok(); i = i->next)
      if (!secret_item_set_secret_sync(SECRET_ITEM(i->data), value, nullptr, &e)) result = fail(e);
  } else {
    // A new entry carries exactly the two attributes, no schema name.
    SecretCollection* collection =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
    if (!collection) {
      result = e ? fail(e) : err("密钥环没有默认集合");
    } else {
      SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, label.c_str(), value,
                                                 SECRET_ITEM_CREATE_REPLACE, nullptr, &e);
      if (!item) result = fail(e);
      else g_object_unref(item);
      g_object_unref(collection);
    }
  }
  g_list_free_full(items, g_object_unref);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  g_object_unref(svc);
  return result;
}

Status<> delete_secret(const std::string& service, const std::string& account) {
  GError* e = nullptr;
  // Every matching item goes, so a duplicate left by another writer cannot
  // bring the secret back.
  secret_password_clear_sync(schema(), nullptr, &e, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (e) return err(take_message(e));
  return ok_unit();
}

}  // namespace brinvel::platform::keyring
