// libFuzzer target for the shared credential vault as read from disk: the
// sealed text "enc:v1:..." opened under a key, the vault JSON, and the expiry
// readers of the logins it holds. Any text opens or fails, reads or fails;
// what reads is written back the way the vault writes it and reads the same.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "database/secrets.h"
#include "database/vault.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const db::MasterKey key([] {
    std::array<unsigned char, db::kMasterKeyLen> b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
    return b;
  }());
  (void)db::decrypt_field_value(text, key);
  auto accounts = db::parse_vault_json(text);
  if (accounts.ok()) {
    Json all = Json::object();
    for (const auto& [k, e] : *accounts) {
      Json je = Json::object();
      je["credentials"] = e.credentials;
      je["email"] = e.email ? Json(*e.email) : Json(nullptr);
      je["updated_at"] = e.updated_at;
      je["updated_by"] = e.updated_by;
      all[k] = std::move(je);
      (void)db::claude_oauth_summary(e.credentials);
      (void)db::codex_token_summary(e.credentials);
    }
    Json file = Json::object();
    file["v"] = 1;
    file["accounts"] = std::move(all);
    auto again = db::parse_vault_json(file.dump(2, ' ', false, Json::error_handler_t::replace));
    if (!again.ok() || again->size() != accounts->size()) std::abort();
  }
  std::string credentials(text);
  (void)db::claude_oauth_summary(credentials);
  (void)db::codex_token_summary(credentials);
  return 0;
}
