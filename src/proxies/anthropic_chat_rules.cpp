/*
 * Pure decisions on texts and ports, with no shared state: the proxy uses them to store its
 * upstream and to judge each request's key, where choose_upstream_auth() relies on
 * presented_credential().
 */
#include "proxies/anthropic_chat_rules.h"

#include "base/casefold.h"
#include "base/hash.h"

#include "proxies/anthropic_common.h"

namespace brinvel::proxies {

std::uint16_t proxy_port(std::uint16_t base, std::uint32_t instance) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(base) + instance);
}

bool profile_needs_anthropic_chat_proxy(std::string_view base_url, std::string_view provider, std::uint16_t port) {
  if (text::fold_ascii(provider) != "openai_compat") return false;
  std::string base = trim_ws(base_url);
  if (base.empty()) return false;
  std::string lower = text::fold_ascii(base);
  std::string p = std::to_string(port);
  return lower.find("127.0.0.1:" + p) == std::string::npos && lower.find("localhost:" + p) == std::string::npos;
}

std::string normalize_anthropic_chat_upstream(std::string_view base_url) {
  std::string s = trim_ws(base_url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return s;
  auto scheme = s.find("://");
  if (scheme != std::string::npos && s.find('/', scheme + 3) == std::string::npos) s += "/v1";
  return s;
}

// Without the "Bearer " prefix, in any letter case, the whole Authorization value is the
// credential.
std::optional<std::string> presented_credential(std::string_view authorization, std::string_view x_api_key) {
  std::string key = trim_ws(x_api_key);
  if (!key.empty()) return key;
  std::string auth = trim_ws(authorization);
  if (auth.size() > 7 && text::fold_ascii(auth.substr(0, 7)) == "bearer ") return trim_ws(auth.substr(7));
  if (!auth.empty()) return auth;
  return std::nullopt;
}

// A refusal leaves authorization unset. Without a stored key, Authorization goes on unchanged and
// wins over x-api-key.
UpstreamAuth choose_upstream_auth(const std::optional<std::string>& stored_key, std::string_view authorization,
                                  std::string_view x_api_key) {
  UpstreamAuth out;
  if (stored_key && !stored_key->empty()) {
    auto presented = presented_credential(authorization, x_api_key);
    out.admitted = presented && hash::constant_time_equal(*presented, *stored_key);
    if (out.admitted) out.authorization = "Bearer " + *stored_key;
    return out;
  }
  if (std::string auth = trim_ws(authorization); !auth.empty()) out.authorization = auth;
  else if (std::string key = trim_ws(x_api_key); !key.empty()) out.authorization = "Bearer " + key;
  return out;
}

// Continuation bytes are skipped, so the cut falls between characters: "héllo" with limit 2 gives
// "hé…".
std::string cut_text(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

}  // namespace brinvel::proxies
