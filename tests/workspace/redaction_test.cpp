// The redaction passes: each secret and personal-data rule, their order, the
// boundaries that keep words and longer numbers, and neighbours that are all
// replaced.
#include <gtest/gtest.h>

#include "workspace/redaction.h"

namespace brinvel::workspace {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(RedactSecrets, RulesInOrder) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  const Case cases[] = {
      {"k:\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nafter",
       "k:\n[已脱敏:私钥]\nafter"},
      {"key sk-abcdefghijklmnop1234 end", "key [已脱敏:密钥] end"},
      {"sk-short", "sk-short"},
      {"t=ghp_ABCDEFGHIJKLMNOPQRSTuv", "t=[已脱敏:密钥]"},  // rule 3 runs before the key=value rule
      {"glpat-abcdefghij_klmnop", "[已脱敏:密钥]"},
      {"idAKIAABCDEFGHIJKLMNOP!", "id[已脱敏:密钥]!"},
      {"AIza" + std::string(35, 'x'), "[已脱敏:密钥]"},
      {"xoxb-1234567890-abc", "[已脱敏:密钥]"},
      {"jwt " + jwt + " end", "jwt [已脱敏:JWT] end"},
      {"AUTHORIZATION:Bearer abc.def+/=", "AUTHORIZATION:Bearer [已脱敏:凭据]"},
      {"authorization : basic   dXNlcjpwYXNz", "authorization : basic   [已脱敏:凭据]"},
      {"Authorization: Bearer " + jwt, "Authorization: Bearer [已脱敏:JWT]"},
      {"password=\"hunter2\" next", "password=[已脱敏]\" next"},
      {"API_KEY: abc,def", "API_KEY: [已脱敏],def"},
      {"mypassword=abc", "mypassword=abc"},
      {"密码password=abc", "密码password=abc"},
      {"postgres://user:pa55@db:5432/x", "postgres://user:[已脱敏]@db:5432/x"},
      {"redis://host:6379/0 and ftp://user@host", "redis://host:6379/0 and ftp://user@host"},
      {"", ""},
      {"nothing to see: 一二三", "nothing to see: 一二三"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(RedactPersonalData, NumbersKeepTheirNeighboursAndAllNeighboursGo) {
  const Case cases[] = {
      {"mail a.b+c@example.co please", "mail [已脱敏:邮箱] please"},
      {"id 11010519491231002X.", "id [已脱敏:身份证]."},
      {"110105194912310021", "[已脱敏:身份证]"},
      {"13800138000", "[已脱敏:手机]"},
      {"call (13800138000)", "call ([已脱敏:手机])"},
      {"138001380001", "138001380001"},
      {"12800138000", "12800138000"},
      // Both numbers go even though one character separates them.
      {"13800138000,13900139000", "[已脱敏:手机],[已脱敏:手机]"},
      {"10.0.0.1 1.2.3.4 999.1.1.1", "[已脱敏:IP] [已脱敏:IP] [已脱敏:IP]"},
      {"v1.2.3.4.5", "v[已脱敏:IP].5"},
      {"no data here", "no data here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_personal_data(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brinvel::workspace
