#pragma once
// The credential vault shared by all instances of the user: one sealed file
// `vault.json` (under the vault directory's own `.secret_key`) holding the
// latest known login per account, and `vault.lock`, which serialises writers
// across processes with an advisory lock (a holder that dies releases it with
// its last descriptor; the file it leaves behind is taken over at once).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::db {

inline constexpr const char* kVaultTarget = "brinvel_lib::services::oauth_vault";
inline constexpr const char* kVaultDirName = "shared-credentials";
inline constexpr const char* kVaultFile = "vault.json";
inline constexpr const char* kVaultLockFile = "vault.lock";
inline constexpr std::chrono::milliseconds kVaultLockWait{25000};
inline constexpr std::chrono::milliseconds kVaultLockRetry{120};

struct VaultEntry {
  std::string credentials;
  std::optional<std::string> email;
  std::string updated_at;
  std::string updated_by;
};

using VaultAccounts = std::map<std::string, VaultEntry>;

// Set once at start-up; later calls keep the first values.
void set_credential_vault_dir(const std::filesystem::path& dir, const std::string& writer_label);
std::optional<std::filesystem::path> credential_vault_dir();
// "prod" for the default instance, "prod/instance-N" for instance N.
std::string vault_writer_label(std::optional<std::uint32_t> instance);

// The write lock; released (file removed) when the holder goes out of scope.
class VaultLock {
 public:
  VaultLock() = default;
  VaultLock(VaultLock&& o) noexcept;
  VaultLock& operator=(VaultLock&& o) noexcept;
  VaultLock(const VaultLock&) = delete;
  VaultLock& operator=(const VaultLock&) = delete;
  ~VaultLock();
  // false for the holder of an uninitialised vault, which holds nothing.
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  friend struct VaultLockFactory;
  VaultLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Blocks the calling thread between attempts (every 120 ms) for up to `wait`.
// Not re-entrant: a holder must not take it again.
Result<VaultLock> acquire_vault_lock(std::chrono::milliseconds wait = kVaultLockWait);
// The same for asynchronous callers: the wait runs on the blocking pool and
// `done` gets the result there.
void acquire_vault_lock_async(std::function<void(Result<VaultLock>)> done,
                              std::chrono::milliseconds wait = kVaultLockWait);
inline void release_vault_lock(VaultLock& lock) { lock.release(); }

// Never fails and never changes a file: anything wrong reads as empty.
VaultAccounts load_vault_file();
// The vault's JSON once opened: {"v": u32, "accounts": {key: {"credentials",
// "email", "updated_at", "updated_by"}}}; a member given twice, a wrong type or
// a missing "credentials" is an error naming it.
Result<VaultAccounts> parse_vault_json(std::string_view plaintext);
// Re-reads the vault, sets one entry and writes the whole vault. The caller
// shows that it holds the write lock (taken before its own read), so that
// concurrent writers never lose each other's entries. A vault that exists but
// cannot be opened is renamed aside with a time stamp before the new one is
// written, so no other account's login is silently dropped.
Status<> save_vault_file(const VaultLock& held, const std::string& account_key, const std::string& credentials,
                         const std::optional<std::string>& email);

// Expiry readers, chosen by tool identifier.
std::optional<std::int64_t> claude_oauth_summary(const std::string& credentials);
std::optional<std::int64_t> codex_token_summary(const std::string& credentials);
std::optional<std::int64_t> no_token_summary(const std::string& credentials);

}  // namespace brinvel::db
