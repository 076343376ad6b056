/*
 * Reads the codex version out of the server's user agent, ranks it against the version the
 * bindings were made for and the newest one checked, and words the result for the user and the
 * log. check_codex_version drives it: version_of cuts the version out, compare_versions ranks it
 * through parse_version, and version_note turns the outcome into text. Input that does not parse
 * ends as Unparsed, not as an error.
 */
#include "codex_app_server/version.h"

#include <cctype>
#include <limits>
#include <vector>

#include "base/log.h"

namespace brinvel::codex_app_server {

std::optional<VersionNumbers> parse_version(const std::string& text) {
  VersionNumbers v;
  auto dash = text.find('-');
  v.pre = dash != std::string::npos;
  std::string core = text.substr(0, dash);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = core.find('.', start);
    parts.push_back(core.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  unsigned* out[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::string p = parts[i];
    if (!p.empty() && p[0] == '+') p.erase(0, 1);
    if (p.empty()) return std::nullopt;
    unsigned long long n = 0;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so n is still small enough for the next multiplication by 10 to
      // fit.
      if (n > std::numeric_limits<unsigned>::max()) return std::nullopt;
    }
    *out[i] = static_cast<unsigned>(n);
  }
  return v;
}

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](unsigned p, unsigned q) { return p < q ? -1 : (p > q ? 1 : 0); };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // With equal numbers a prerelease ranks below the release; two prereleases compare equal, since
  // their suffixes are not kept.
  if (x->pre != y->pre) return x->pre ? -1 : 1;
  return 0;
}

namespace {
// codex/0.150.1 (Linux) gives 0.150.1: the text after the first slash up to a space, semicolon or
// opening parenthesis, which must start with a digit and hold a dot.
std::optional<std::string> version_of(const std::string& ua) {
  auto slash = ua.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string v;
  for (std::size_t i = slash + 1; i < ua.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(ua[i]);
    if (std::isspace(c) || c == ';' || c == '(') break;
    v += ua[i];
  }
  if (v.empty() || v.find('.') == std::string::npos || !std::isdigit(static_cast<unsigned char>(v[0])))
    return std::nullopt;
  return v;
}
}  // namespace

VersionCheck check_codex_version(const std::string& user_agent) {
  VersionCheck c{user_agent, version_of(user_agent), VersionOutcome::Unparsed};
  if (c.version) {
    // 0.152.0 is above 0.150.1 but not above 0.154.0, so it is NewerVerified; 0.154.1 is
    // NewerUnverified, and 0.150.1-beta is Older.
    auto b = compare_versions(*c.version, kBindingVersion);
    if (!b) c.outcome = VersionOutcome::Unparsed;
    else if (*b == 0) c.outcome = VersionOutcome::Matches;
    else if (*b < 0) c.outcome = VersionOutcome::Older;
    else c.outcome = compare_versions(*c.version, kVerifiedVersion).value_or(1) > 0 ? VersionOutcome::NewerUnverified
                                                                                  : VersionOutcome::NewerVerified;
  }
  auto note = version_note(c);
  if (c.outcome == VersionOutcome::Older) log::warn("codex_appserver::version", "[codex-appserver] " + note);
  else if (c.outcome != VersionOutcome::Matches) log::info("codex_appserver::version", "[codex-appserver] " + note);
  return c;
}

std::string version_note(const VersionCheck& c) {
  std::string v = c.version.value_or("?");
  std::string b = kBindingVersion, ok = kVerifiedVersion;
  switch (c.outcome) {
    case VersionOutcome::Matches: return "codex 版本与协议绑定一致（" + b + "）";
    case VersionOutcome::NewerVerified:
      return "codex " + v + " 比协议绑定（" + b + "）新，已实测核对到 " + ok + "：协议只增不删，不影响使用";
    case VersionOutcome::NewerUnverified:
      return "codex " + v + " 比已核对的 " + ok + " 更新（绑定生成于 " + b +
             "）。codex 协议一向只增不删，通常照常可用；开发侧可跑 `pnpm codex:proto:check` 核对后抬高上界";
    case VersionOutcome::Older:
      return "codex " + v + " 比协议绑定（" + b + "）旧，应用可能会用到这个版本还没有的方法或字段，建议把 codex 升级到 " +
             b + " 及以上";
    case VersionOutcome::Unparsed:
      return "无法从 userAgent 解析出 codex 版本，跳过与绑定版本 " + b + " 的核对（userAgent: " + c.user_agent + "）";
  }
  return {};
}

}  // namespace brinvel::codex_app_server
