#pragma once
// The Antigravity CLI's login in the desktop's Secret Service: service
// "gemini", account "antigravity" (the current login) or
// "antigravity-adding-new" (the previous login set aside while a further
// account logs in). The secret is the credential JSON as UTF-8 text.
#include <optional>
#include <string>

#include "base/result.h"

namespace brinvel::agent_config {

enum class AgyEntry { Current, AddingNew };

// The account name of an entry.
const char* agy_account_name(AgyEntry entry);
// None when the keyring holds no such entry.
Result<std::optional<std::string>> antigravity_keyring_get_secret(AgyEntry entry);
Status<> antigravity_keyring_write(AgyEntry entry, const std::string& text);
// An entry that does not exist counts as deleted.
Status<> antigravity_keyring_delete(AgyEntry entry);

}  // namespace brinvel::agent_config
