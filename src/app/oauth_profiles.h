#pragma once
// The start-up work on OAuth profiles the application core does itself: a
// leftover official-login backup becomes a Claude Code OAuth profile, and the
// logins the OAuth profiles hold are offered to the shared credential vault so
// that every instance finds the freshest copy of an account.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "app/agent_repair.h"
#include "database/database.h"

namespace brinvel::app {

// `oauthAccount.emailAddress` of a .claude.json text, else its top-level
// "email"; none when the text does not parse or holds no such text.
std::optional<std::string> claude_json_oauth_email(const std::string& claude_json_text);
// `claudeAiOauth.accessToken` of a credentials text when it is a non-empty text.
std::optional<std::string> claude_oauth_access_token(const std::string& credentials);

// The backup migration's services over the running instance's profile rows,
// its master key, its settings and the account file `claude_json`.
OAuthMigrationServices make_oauth_migration_services(db::Database db, stdfs::path claude_json);

// Offers the login of every OAuth profile of Claude Code and Codex to the
// credential vault; does nothing while the vault is off. Returns how many
// profiles were offered. Failures are logged, never returned.
std::size_t reconcile_oauth_profiles_with_vault(const db::Database& db);

}  // namespace brinvel::app
