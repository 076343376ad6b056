#include "agent_config/kimi_config.h"

#include <algorithm>
#include <system_error>

#include "agent_config/grok_kimi_files.h"
#include "agent_config/kimi_accounts.h"
#include "agents/paths.h"
#include "base/log.h"
#include "base/text.h"

#include <filesystem>

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kPrevDefault = "# brinvel_prev_default_model = ";

std::string_view ltrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string strip_quotes(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return std::string(s);
}

// The escapes toml_basic_escape writes, read back.
std::string unescape_basic(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool is_table_header(std::string_view body) {
  auto t = text::trim(body);
  return !t.empty() && t.front() == '[' && t.find(']') != std::string_view::npos;
}

std::string model_alias(std::string_view body) {
  std::string_view t = text::trim(body);
  if (text::starts_with(t, "[models.")) t.remove_prefix(8);
  if (text::ends_with(t, "]")) t.remove_suffix(1);
  return strip_quotes(text::trim(t), '"');
}

std::string with_separator(std::string text) {
  if (!text.empty()) {
    if (text.back() != '\n') text += "\n";
    text += "\n";
  }
  return text;
}

}  // namespace

std::optional<std::string> toml_read_default_model(std::string_view text) {
  for (const auto& l : split_text_lines(text)) {
    auto t = text::trim(l.body);
    if (text::starts_with(t, "[")) break;
    if (!text::starts_with(t, "default_model")) continue;
    auto rest = ltrim(t.substr(13));
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    std::string v = strip_quotes(strip_quotes(text::trim(rest), '"'), '\'');
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

std::vector<std::string> kimi_model_aliases(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& l : split_text_lines(text)) {
    auto t = text::trim(l.body);
    if (!text::starts_with(t, "[models.") || !text::ends_with(t, "]")) continue;
    std::string alias = model_alias(l.body);
    if (alias.empty()) continue;
    if (alias.find("\".") != std::string::npos && text::ends_with(alias, "overrides")) continue;
    if (std::find(out.begin(), out.end(), alias) == out.end()) out.push_back(alias);
  }
  return out;
}

std::string toml_set_default_model(std::string_view text, const std::optional<std::string>& value) {
  auto lines = split_text_lines(text);
  auto is_default_line = [](std::string_view body) {
    auto t = text::trim(body);
    return text::starts_with(t, "default_model") && t.find('=') != std::string_view::npos;
  };
  // A top-level default_model is replaced where it stands, so the user's
  // lines around it keep their order and bytes; without one the new line
  // opens the file.
  std::optional<std::size_t> in_place;
  for (std::size_t i = 0; i < lines.size() && !is_table_header(lines[i].body); ++i)
    if (is_default_line(lines[i].body)) {
      in_place = i;
      break;
    }
  std::string line = value ? "default_model = \"" + toml_basic_escape(*value) + "\"" : std::string();
  std::string out;
  if (value && !in_place) out += line + "\n";
  bool top = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (top && is_table_header(l.body)) top = false;
    if (top && is_default_line(l.body)) {
      if (value && in_place == i) {
        out += line;
        out += l.end.empty() ? std::string_view("\n") : l.end;
      }
      continue;
    }
    out += l.body;
    out += l.end;
  }
  return out;
}

std::pair<std::string, std::optional<std::string>> kimi_strip_managed_block(std::string_view text) {
  auto lines = split_text_lines(text);
  std::vector<bool> keep(lines.size(), true);
  std::optional<std::string> remembered;
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto body = ltrim(lines[i].body);
    if (!inside) {
      if (text::starts_with(body, kKimiBlockBegin)) {
        inside = true;
        keep[i] = false;
        // The empty line the program wrote before the block goes with it.
        if (i > 0 && keep[i - 1] && text::trim(lines[i - 1].body).empty()) keep[i - 1] = false;
      }
      continue;
    }
    if (text::starts_with(body, kPrevDefault)) {
      std::string v = unescape_basic(strip_quotes(text::trim(body.substr(std::string_view(kPrevDefault).size())), '"'));
      if (!v.empty()) remembered = v;
      keep[i] = false;
    } else if (text::starts_with(body, kKimiBlockEnd)) {
      inside = false;
      keep[i] = false;
    } else if (is_table_header(body)) {
      auto t = text::trim(body);
      if (text::starts_with(t, "[models.\"brinvel/") || text::starts_with(t, "[models.\"kimi-code/") ||
          t.find("brinvel-kimi") != std::string_view::npos) {
        keep[i] = false;
      } else {
        inside = false;  // the user's table: the block ended here
      }
    } else {
      keep[i] = false;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (keep[i]) {
      out += lines[i].body;
      out += lines[i].end;
    }
  return {out, remembered};
}

std::string kimi_render_managed_block(std::string_view text, const std::string& base_url, const std::string& api_key,
                                      const std::string& model) {
  auto [stripped, remembered] = kimi_strip_managed_block(text);
  auto previous = remembered ? remembered : toml_read_default_model(stripped);
  std::string m = trimmed(model);
  if (m.empty()) m = "kimi-for-coding";
  auto slash = m.rfind('/');
  std::string segment = slash == std::string::npos ? m : m.substr(slash + 1);
  std::string key = "brinvel/" + segment;
  std::string b = std::string(kKimiBlockBegin) + "\n";
  if (previous) b += std::string(kPrevDefault) + "\"" + toml_basic_escape(*previous) + "\"\n";
  b += "[providers.\"brinvel-kimi\"]\n";
  b += "type = \"kimi\"\n";
  if (!trimmed(base_url).empty()) b += "base_url = \"" + toml_basic_escape(trimmed(base_url)) + "\"\n";
  b += "api_key = \"" + toml_basic_escape(trimmed(api_key)) + "\"\n\n";
  b += "[models.\"" + toml_basic_escape(key) + "\"]\n";
  b += "provider = \"brinvel-kimi\"\n";
  b += "model = \"" + toml_basic_escape(segment) + "\"\n";
  b += segment == "k3" ? "max_context_size = 1048576\n" : "max_context_size = 262144\n";
  b += std::string(kKimiBlockEnd) + "\n";
  return toml_set_default_model(with_separator(stripped) + b, key);
}

std::string kimi_remove_managed_block_text(std::string_view text) {
  auto [stripped, remembered] = kimi_strip_managed_block(text);
  return toml_set_default_model(stripped, remembered);
}

std::optional<std::pair<std::string, std::string>> kimi_autofill_default_model(std::string_view text) {
  if (toml_read_default_model(text)) return std::nullopt;
  auto aliases = kimi_model_aliases(text);
  if (aliases.empty()) return std::nullopt;
  std::string chosen = aliases.front();
  if (std::find(aliases.begin(), aliases.end(), "kimi-code/k3") != aliases.end()) {
    chosen = "kimi-code/k3";
  } else {
    for (const auto& a : aliases)
      if (text::starts_with(a, "kimi-code/")) {
        chosen = a;
        break;
      }
  }
  return std::make_pair(toml_set_default_model(text, chosen), chosen);
}

Status<> kimi_check_before_write(std::string_view current, std::string_view next) {
  std::vector<std::string> seen, dups;
  for (const auto& l : split_text_lines(next)) {
    auto t = text::trim(l.body);
    if (!text::starts_with(t, "[") || text::starts_with(t, "[[") || !text::ends_with(t, "]")) continue;
    std::string h(t);
    if (std::find(seen.begin(), seen.end(), h) == seen.end()) seen.push_back(h);
    else if (std::find(dups.begin(), dups.end(), h) == dups.end()) dups.push_back(h);
  }
  if (!dups.empty()) {
    std::string list;
    for (const auto& d : dups) list += (list.empty() ? "" : "、") + d;
    return err("生成的 config.toml 含重复表头 " + list +
               "，已中止写入以免破坏配置（原文件未改动）。这通常意味着模型别名与 Kimi CLI "
               "自己写的定义撞名，请换一个模型或反馈此问题。");
  }
  TRY(check_toml_text(current, "config.toml"));
  return check_toml_text(next, "生成的 config.toml");
}

Result<std::string> read_kimi_config_text() {
  TRY_ASSIGN(auto path, agents::kimi_config_toml_path());
  auto text = read_local_text(path, "config.toml");
  if (!text.ok()) return err(text.error().text());
  return text->value_or("");
}

Status<> write_kimi_config_text(std::string_view current, const std::string& next) {
  TRY(kimi_check_before_write(current, next));
  TRY_ASSIGN(auto home, agents::kimi_code_home_dir());
  std::error_code ec;
  stdfs::create_directories(home, ec);
  if (ec) return err("创建 .kimi-code 目录失败: " + AppError::io_message(ec));
  TRY_ASSIGN(auto path, agents::kimi_config_toml_path());
  return write_private_file(path, next, "config.toml");
}

Status<> kimi_write_managed_block(const std::string& base_url, const std::string& api_key, const std::string& model) {
  TRY_ASSIGN(auto current, read_kimi_config_text());
  return write_kimi_config_text(current, kimi_render_managed_block(current, base_url, api_key, model));
}

Status<> kimi_remove_managed_block() {
  TRY_ASSIGN(auto current, read_kimi_config_text());
  if (current.empty()) return ok_unit();
  auto next = kimi_remove_managed_block_text(current);
  if (next == current) return ok_unit();
  return write_kimi_config_text(current, next);
}

void kimi_autofill_default_model_local() {
  auto current = read_kimi_config_text();
  if (!current.ok()) {
    log::warn("kimi_config", "自动补写 Kimi default_model 失败: " + current.error().text());
    return;
  }
  auto filled = kimi_autofill_default_model(*current);
  if (!filled) return;
  if (auto w = write_kimi_config_text(*current, filled->first); !w.ok()) {
    log::warn("kimi_config", "自动补写 Kimi default_model 失败: " + w.error().text());
    return;
  }
  log::info("kimi_config", "已自动补写 Kimi default_model = " + filled->second);
}

Result<KimiAuthStatus> get_kimi_auth_status() {
  KimiAuthStatus s;
  TRY_ASSIGN(auto creds, agents::kimi_credentials_dir());
  s.hasOauthCredentials = !kimi_list_credential_files().empty();
  auto read = read_kimi_config_text();
  std::string text = read.ok() ? *read : std::string{};
  if (text.find("[providers.") != std::string::npos) {
    for (const auto& l : split_text_lines(text)) {
      auto t = text::trim(l.body);
      if (!text::starts_with(t, "api_key")) continue;
      auto eq = t.find('=');
      if (eq == std::string_view::npos) continue;
      if (!strip_quotes(text::trim(t.substr(eq + 1)), '"').empty()) {
        s.hasApiKey = true;
        break;
      }
    }
  }
  s.mode = s.hasApiKey ? "api_key" : s.hasOauthCredentials ? "oauth" : "none";
  s.hasValidAuth = s.hasApiKey || s.hasOauthCredentials;
  s.defaultModel = toml_read_default_model(text).value_or("");
  s.modelAliases = kimi_model_aliases(text);
  s.needsDefaultModel = s.hasValidAuth && s.defaultModel.empty() && !s.modelAliases.empty();
  s.oauthProviderConfigured = text.find("managed:kimi-code") != std::string::npos;
  s.credentialsDir = creds.string();
  TRY_ASSIGN(auto cfg, agents::kimi_config_toml_path());
  s.configPath = cfg.string();
  return s;
}

Status<> set_kimi_default_model(const std::string& alias) {
  std::string a = trimmed(alias);
  if (a.empty()) return err("模型别名不能为空");
  TRY_ASSIGN(auto current, read_kimi_config_text());
  return write_kimi_config_text(current, toml_set_default_model(current, a));
}

}  // namespace brinvel::agent_config
