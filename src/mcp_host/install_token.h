#pragma once
// The install token: the host's master credential, 32 random bytes in URL-safe
// base64 without padding. It lives in the desktop keyring; only where no
// keyring works does it fall back to a 0600 file in the data directory. Its
// text never reaches a log.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace brinvel::mcp_host {

namespace stdfs = std::filesystem;

// The keyring entry of the token. `usable` false: the platform has none.
class TokenKeyring {
 public:
  virtual ~TokenKeyring() = default;
  virtual Result<std::optional<std::string>> get() = 0;
  virtual Status<> set(const std::string& token) = 0;
};
// Service "{identifier}.mcp", account "install-token" or "install-token-instance-{n}".
std::unique_ptr<TokenKeyring> desktop_token_keyring(const std::string& identifier, std::optional<std::uint32_t> instance);

// ".mcp-install-token", or ".mcp-install-token-instance-{n}", in the data directory.
stdfs::path install_token_file(const stdfs::path& data_dir, std::optional<std::uint32_t> instance);

// The keyring's token (a leftover file is deleted), else the file's (moved into
// the keyring when it takes it), else a new one: into the keyring, or into the
// file when no keyring takes it. `keyring` may be null (no keyring at all).
Result<std::string> resolve_install_token(TokenKeyring* keyring, const stdfs::path& file);

}  // namespace brinvel::mcp_host
