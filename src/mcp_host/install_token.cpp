/*
 * Settles which install token the host uses and where it is kept between starts. A value already
 * in the keyring wins, then one in the plain file, and a new one is made only when neither yields
 * any. A value found in the file is offered to the keyring, so the file disappears once a keyring
 * accepts it. The keyring account and the file name both take the optional instance number, which
 * keeps the tokens of parallel instances apart.
 */
#include "mcp_host/install_token.h"

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/tokens.h"
#include "platform/keyring.h"

namespace brinvel::mcp_host {

namespace {

constexpr const char* kInstallTokenLog = "brinvel_lib::mcp_host";

class DesktopKeyring : public TokenKeyring {
 public:
  DesktopKeyring(std::string service, std::string account) : service_(std::move(service)), account_(std::move(account)) {}
  Result<std::optional<std::string>> get() override { return platform::keyring::get_secret(service_, account_); }
  Status<> set(const std::string& token) override {
    return platform::keyring::set_secret(service_, account_, "Brinvel MCP install token", token);
  }

 private:
  std::string service_, account_;
};

// The error_code overload reports a failed removal without throwing, and the code is dropped: a
// file that is missing or stuck does not stop the start.
void remove_quietly(const stdfs::path& file) {
  std::error_code ec;
  stdfs::remove(file, ec);
}

// A missing, unreadable or blank file all count as no token, so the resolver goes on to make a new
// one.
std::optional<std::string> read_token_file(const stdfs::path& file) {
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return std::nullopt;
  auto text = fs::read_file(file);
  if (!text.ok()) return std::nullopt;
  auto trimmed = std::string(text::trim(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::unique_ptr<TokenKeyring> desktop_token_keyring(const std::string& identifier, std::optional<std::uint32_t> instance) {
  std::string account = instance ? "install-token-instance-" + std::to_string(*instance) : "install-token";
  return std::make_unique<DesktopKeyring>(identifier + ".mcp", account);
}

stdfs::path install_token_file(const stdfs::path& data_dir, std::optional<std::uint32_t> instance) {
  return data_dir / (instance ? ".mcp-install-token-instance-" + std::to_string(*instance) : ".mcp-install-token");
}

Result<std::string> resolve_install_token(TokenKeyring* keyring, const stdfs::path& file) {
  // A keyring that cannot even be read is taken as absent, so a start without
  // a desktop session does not wait on it twice.
  if (keyring) {
    auto stored = keyring->get();
    if (!stored.ok()) {
      keyring = nullptr;
    } else if (*stored && !text::trim(**stored).empty()) {
      remove_quietly(file);
      return std::string(text::trim(**stored));
    }
  }
  if (auto from_file = read_token_file(file)) {
    // The file goes only after the keyring has taken the value; until then it stays the stored
    // copy and is read again next time.
    if (keyring && keyring->set(*from_file).ok()) {
      remove_quietly(file);
      log::info(kInstallTokenLog, "MCP install token 已从明文文件迁移到 OS keyring 并删除明文副本");
    }
    return *from_file;
  }
  TRY_ASSIGN(auto token, new_plain_token());
  if (keyring && keyring->set(token).ok()) return token;
  log::warn(kInstallTokenLog, "OS keyring 不可用，MCP install token 退回明文文件持久化（功能不受影响）");
  fs::AtomicWriteOptions options;
  options.backup = false;
  options.new_file_mode = 0600;
  TRY(fs::write_file_atomic(file, token, options));
  restrict_file_mode(file);
  return token;
}

}  // namespace brinvel::mcp_host
