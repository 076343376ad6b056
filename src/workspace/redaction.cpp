/*
 * Replaces credentials and personal data in a text with placeholder tags, using two fixed tables
 * of regular expressions. Each public function builds its table once, on its first call, and keeps
 * it in a static. apply then passes the text through the rules in table order, each rule reading
 * the result of the one before it.
 */
#include "workspace/redaction.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/log.h"
#include "workspace/pattern.h"

namespace brinvel::workspace {
namespace {

struct Rule {
  Pattern pattern;
  // May hold ${1}-style references that put a captured group back, so a label such as
  // "Authorization: Bearer " stays while its value goes.
  std::string replacement;
};

std::vector<Rule> build(std::initializer_list<std::pair<const char*, const char*>> table) {
  std::vector<Rule> rules;
  for (const auto& [source, replacement] : table) {
    auto p = Pattern::compile(source);
    if (!p.ok()) {
      // The patterns are fixed text: a failure is a fault of this file.
      log::error("brinvel_lib", std::string("脱敏规则无法编译: ") + source + ": " + p.error().text());
      std::abort();
    }
    rules.push_back({std::move(*p), replacement});
  }
  return rules;
}

std::string apply(const std::vector<Rule>& rules, std::string_view text) {
  std::string out(text);
  for (const auto& r : rules) out = r.pattern.replace_all(out, r.replacement);
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  // Order shows in the result: "token=sk-" with 16 letters after it first becomes
  // "token=[已脱敏:密钥]", then the key=value rule takes that tag for the value and leaves
  // "token=[已脱敏]".
  static const std::vector<Rule> rules = build({
      {"(?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----", "[已脱敏:私钥]"},
      {"sk-[A-Za-z0-9_-]{16,}", "[已脱敏:密钥]"},
      {"gh[pousr]_[A-Za-z0-9]{20,}", "[已脱敏:密钥]"},
      {"glpat-[A-Za-z0-9_-]{16,}", "[已脱敏:密钥]"},
      {"AKIA[A-Z0-9]{16}", "[已脱敏:密钥]"},
      {"AIza[0-9A-Za-z_-]{35}", "[已脱敏:密钥]"},
      {"xox[baprs]-[0-9A-Za-z-]{10,}", "[已脱敏:密钥]"},
      {"eyJ[A-Za-z0-9_-]+\\.eyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+", "[已脱敏:JWT]"},
      {"(?i)(authorization\\s*:\\s*(?:bearer|basic)\\s+)[A-Za-z0-9._\\-+/=]+", "${1}[已脱敏:凭据]"},
      {"(?i)\\b(password|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|client[_-]?secret)(\\s*[:=]\\s*)"
       "[\"']?[^\\s\"',]+",
       "${1}${2}[已脱敏]"},
      {"(?i)\\b(mysql|postgres|postgresql|redis|mongodb|amqp|ftp)(://[^:/@\\s]+:)[^@/\\s]+(@)", "${1}${2}[已脱敏]${3}"},
  });
  return apply(rules, text);
}

std::string redact_personal_data(std::string_view text) {
  static const std::vector<Rule> rules = build({
      {"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}", "[已脱敏:邮箱]"},
      {"(?<!\\d)\\d{17}[\\dXx](?!\\d)", "[已脱敏:身份证]"},
      {"(?<!\\d)1[3-9]\\d{9}(?!\\d)", "[已脱敏:手机]"},
      {"(?<!\\d)\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}(?!\\d)", "[已脱敏:IP]"},
  });
  return apply(rules, text);
}

}  // namespace brinvel::workspace
