#pragma once
// The decisions of the Anthropic-chat proxy that need no network: which
// profile needs it, how the upstream base URL is stored, who is admitted,
// which credential and model go upstream, and how error texts are cut.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brinvel::proxies {

inline constexpr std::uint16_t kAnthropicChatProxyBasePort = 15900;

// Base port plus the instance id, kept to 16 bits.
std::uint16_t proxy_port(std::uint16_t base, std::uint32_t instance);

// "openai_compat" profiles with a base URL that is not this proxy already.
bool profile_needs_anthropic_chat_proxy(std::string_view base_url, std::string_view provider, std::uint16_t port);

// Trimmed, trailing slashes gone; a bare scheme://host gains "/v1".
std::string normalize_anthropic_chat_upstream(std::string_view base_url);

// The credential a client presents: "x-api-key", else the bearer of "Authorization".
std::optional<std::string> presented_credential(std::string_view authorization, std::string_view x_api_key);

struct UpstreamAuth {
  bool admitted = true;
  std::optional<std::string> authorization;  // the header value sent upstream
};
// With a stored key the client must present exactly that key (the one profile
// activation gave Claude Code), and the stored key goes upstream. Without one,
// the client's own credential is passed on for the upstream to judge.
UpstreamAuth choose_upstream_auth(const std::optional<std::string>& stored_key, std::string_view authorization,
                                  std::string_view x_api_key);

// The first `limit` characters (UTF-8 code points) and "…" when longer.
std::string cut_text(std::string_view text, std::size_t limit);

}  // namespace brinvel::proxies
