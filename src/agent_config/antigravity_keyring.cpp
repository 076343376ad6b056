/*
 * Reads, writes and deletes the two login entries in the desktop's keyring. An enum value picks
 * the account name under one fixed service, and the operations share that mapping, so what is
 * written for an entry is found again by the same value.
 */
#include "agent_config/antigravity_keyring.h"

#include "base/log.h"
#include "base/text.h"
#include "platform/keyring.h"

namespace brinvel::agent_config {

namespace {

constexpr const char* kService = "gemini";

// Goes into log lines and becomes the stored item's label, for example "gemini/antigravity" for
// Current; the secret never enters it.
std::string entry_label(AgyEntry entry) { return std::string(kService) + "/" + agy_account_name(entry); }

}  // namespace

const char* agy_account_name(AgyEntry entry) {
  return entry == AgyEntry::Current ? "antigravity" : "antigravity-adding-new";
}

Result<std::optional<std::string>> antigravity_keyring_get_secret(AgyEntry entry) {
  log::debug("antigravity", "get secret from entry " + entry_label(entry));
  auto got = platform::keyring::get_secret(kService, agy_account_name(entry));
  if (!got.ok()) return err("读取 Antigravity 凭据失败: " + got.error().text());
  // An absent entry skips this check and is returned as an empty optional, not an error.
  if (*got && !text::is_valid_utf8(**got)) return err("Antigravity 凭据不是合法 UTF-8，可能已损坏，请重新登录");
  return std::move(*got);
}

Status<> antigravity_keyring_write(AgyEntry entry, const std::string& text) {
  log::debug("antigravity", "set secret for entry " + entry_label(entry));
  auto set = platform::keyring::set_secret(kService, agy_account_name(entry), entry_label(entry), text);
  if (!set.ok()) return err("写入 Antigravity 凭据失败: " + set.error().text());
  return ok_unit();
}

Status<> antigravity_keyring_delete(AgyEntry entry) {
  auto del = platform::keyring::delete_secret(kService, agy_account_name(entry));
  if (!del.ok()) return err("删除 Antigravity 凭据失败: " + del.error().text());
  return ok_unit();
}

}  // namespace brinvel::agent_config
