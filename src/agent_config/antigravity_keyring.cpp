#include "agent_config/antigravity_keyring.h"

#include <libsecret/secret.h>

#include "base/log.h"
#include "base/text.h"

namespace brinvel::agent_config {

namespace {

// The generic schema with the attribute names the CLI's keyring library
// looks its entry up by; the schema name itself is not matched, so entries
// the CLI wrote under its own schema are found too.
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
  GError* e = nullptr;
  std::string label = "Password for '" + std::string(agy_account_name(entry)) + "' on '" + kService + "'";
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                               nullptr, &e, "service", kService, "account", agy_account_name(entry),
                                               nullptr);
  if (e) return err("写入 Antigravity 凭据失败: " + take_message(e));
  if (!stored) return err("写入 Antigravity 凭据失败: 密钥环拒绝了写入");
  return ok_unit();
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
