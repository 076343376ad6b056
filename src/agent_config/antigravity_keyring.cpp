#include "agent_config/antigravity_keyring.h"

#include <libsecret/secret.h>

#include "base/log.h"
#include "base/text.h"

namespace brinvel::agent_config {

namespace {

// An entry is named by two attributes, "service" and "account", and nothing
// else: the schema name is not matched, so an entry the CLI wrote under a
// schema of its own is found too.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

constexpr const char* kService = "gemini";

std::string take_message(GError* e) {
  std::string m = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return m;
}

std::string entry_label(AgyEntry entry) { return std::string(kService) + "/" + agy_account_name(entry); }

}  // namespace

const char* agy_account_name(AgyEntry entry) {
  return entry == AgyEntry::Current ? "antigravity" : "antigravity-adding-new";
}

namespace {

GHashTable* entry_attributes(AgyEntry entry) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(a, const_cast<char*>("account"), const_cast<char*>(agy_account_name(entry)));
  return a;
}

}  // namespace

Result<std::optional<std::string>> antigravity_keyring_get_secret(AgyEntry entry) {
  log::debug("antigravity", "get secret from entry " + entry_label(entry));
  GError* e = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &e, "service", kService, "account",
                                                          agy_account_name(entry), nullptr);
  if (e) return err("读取 Antigravity 凭据失败: " + take_message(e));
  if (!value) return std::optional<std::string>{};
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  std::string text(bytes ? bytes : "", len);
  secret_value_unref(value);
  if (!text::is_valid_utf8(text)) return err("Antigravity 凭据不是合法 UTF-8，可能已损坏，请重新登录");
  return std::optional<std::string>{std::move(text)};
}

Status<> antigravity_keyring_write(AgyEntry entry, const std::string& text) {
  log::debug("antigravity", "set secret for entry " + entry_label(entry));
  auto fail = [](GError* e) { return err("写入 Antigravity 凭据失败: " + take_message(e)); };
  GError* e = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (!service) return fail(e);
  GHashTable* attributes = entry_attributes(entry);
  SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  Status<> result = ok_unit();
  // The entry the CLI reads is the one found by service and account alone:
  // when one exists (perhaps written by the CLI with attributes of its own),
  // its secret is replaced in place, so no second entry with an older login
  // can stay behind for the CLI to find.
  GList* items = secret_service_search_sync(service, nullptr, attributes,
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
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
    if (!collection) {
      result = e ? fail(e) : err("写入 Antigravity 凭据失败: 密钥环没有默认集合");
    } else {
      std::string label = entry_label(entry);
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
  g_object_unref(service);
  return result;
}

Status<> antigravity_keyring_delete(AgyEntry entry) {
  GError* e = nullptr;
  // Every matching item goes, so a duplicate left by another writer cannot
  // bring the login back.
  secret_password_clear_sync(schema(), nullptr, &e, "service", kService, "account", agy_account_name(entry), nullptr);
  if (e) return err("删除 Antigravity 凭据失败: " + take_message(e));
  return ok_unit();
}

}  // namespace brinvel::agent_config
