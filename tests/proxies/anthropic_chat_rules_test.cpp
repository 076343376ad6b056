// What the Anthropic-chat proxy decides before it reaches the network.
#include "proxies/anthropic_chat_rules.h"

#include <gtest/gtest.h>

namespace brinvel::proxies {
namespace {

TEST(AnthropicChatRules, NormalisesTheUpstream) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"  https://up.test/  ", "https://up.test/v1"}, {"https://up.test//", "https://up.test/v1"},
              {"https://up.test/v1/", "https://up.test/v1"}, {"https://up.test/api", "https://up.test/api"},
              {"   ", ""},                                    {"up.test", "up.test"}};
  for (const auto& r : rows) EXPECT_EQ(normalize_anthropic_chat_upstream(r.in), r.out) << r.in;
}

TEST(AnthropicChatRules, WhichProfilesNeedTheProxy) {
  struct Row {
    const char* base;
    const char* provider;
    bool needed;
  } rows[] = {{"https://up.test", "openai_compat", true},       {"https://up.test", "OpenAI_Compat", true},
              {"  ", "openai_compat", false},                   {"https://up.test", "deepseek", false},
              {"http://127.0.0.1:15900", "openai_compat", false}, {"http://LOCALHOST:15900/v1", "openai_compat", false},
              {"http://127.0.0.1:15901", "openai_compat", true}};
  // 15900 is passed as the proxy's own port: a loopback base on it already points at the proxy,
  // while 15901 counts as an ordinary upstream. Provider and host are matched without regard to
  // case.
  for (const auto& r : rows)
    EXPECT_EQ(profile_needs_anthropic_chat_proxy(r.base, r.provider, 15900), r.needed) << r.base << " " << r.provider;
  EXPECT_EQ(proxy_port(kAnthropicChatProxyBasePort, 2), 15902);
  // 65535 + 1 is 65536, whose low 16 bits are 0.
  EXPECT_EQ(proxy_port(65535, 1), 0) << "kept to 16 bits";
}

// With a stored key, the whole key must be presented in either header, and it goes upstream as a
// bearer. With none, the request is admitted and the client's own credential is passed on trimmed,
// authorization before x-api-key.
TEST(AnthropicChatRules, AdmitsOnlyTheActivatedCredential) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    const char* authorization;
    const char* x_api_key;
    bool admitted;
    // nullopt stands both for a refusal and for an admitted request without a credential, so
    // admitted is checked apart.
    std::optional<std::string> upstream;
  } rows[] = {
      {"stored key presented as x-api-key", "sk-1", "", "sk-1", true, "Bearer sk-1"},
      {"stored key presented as bearer", "sk-1", "Bearer sk-1", "", true, "Bearer sk-1"},
      {"wrong key", "sk-1", "Bearer sk-2", "", false, std::nullopt},
      {"prefix of the key", "sk-1", "", "sk-", false, std::nullopt},
      {"nothing presented", "sk-1", "", "", false, std::nullopt},
      {"no stored key: authorization passed on", std::nullopt, " Bearer c ", "k", true, "Bearer c"},
      {"no stored key: x-api-key becomes bearer", "", "", " k ", true, "Bearer k"},
      {"no stored key, nothing presented", std::nullopt, "", "", true, std::nullopt},
  };
  for (const auto& r : rows) {
    UpstreamAuth a = choose_upstream_auth(r.stored, r.authorization, r.x_api_key);
    EXPECT_EQ(a.admitted, r.admitted) << r.name;
    EXPECT_EQ(a.authorization, r.upstream) << r.name;
  }
}

TEST(AnthropicChatRules, CutsLongErrorBodiesByCharacter) {
  std::string ascii(2000, 'a');
  std::string cut = cut_text(ascii, 800);
  EXPECT_EQ(cut, std::string(800, 'a') + "…");
  EXPECT_EQ(cut_text(std::string(800, 'a'), 800), std::string(800, 'a'));
  std::string wide;
  // Each character takes three bytes in UTF-8 and 801 is one past the limit, so 800 of them
  // remain, 2400 bytes, plus the three of the ellipsis.
  for (int i = 0; i < 801; ++i) wide += "错";
  std::string w = cut_text(wide, 800);
  EXPECT_EQ(w.size(), 800 * 3 + std::string("…").size()) << "never cuts inside a character";
}

}  // namespace
}  // namespace brinvel::proxies
