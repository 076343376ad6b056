// Vendor install scripts. The script is fetched over HTTPS only (curl with
// --proto =https, certificates checked), kept in a private file, and run by
// bash only after the download finished: a cut-off download is never run.
#include <filesystem>
#include "agents/agent.h"
#include "agents/proxy_env.h"
#include <random>

#include "base/text.h"
#include "providers/enhanced_path.h"
#include "providers/install/tool_install.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

// Seconds allowed for each of the two steps, the download and the script's run, so one install may
// take up to 600.
constexpr std::uint64_t kScriptStepSecs = 300;

// Looks for wordings, Chinese and English, that speak of a host out of reach. The match is on
// exact bytes anywhere in the text, so "timed out" is found and "Timed Out" is not.
bool mentions_unreachable(const std::string& s) {
  for (const char* m : {"无法连接", "Unable to connect", "timed out", "超时", "Could not resolve", "WebException"})
    if (s.find(m) != std::string::npos) return true;
  return false;
}

process::Command with_env(process::Command c, const std::map<std::string, std::string>& env) {
  // The PATH is prepared first: a variable of the same name in `env` is written after it and wins.
  apply_enhanced_path(c);
  for (const auto& [k, v] : env) c.env[k] = v;
  return c;
}

std::string host_of(const std::string& url) {
  auto b = url.find("://");
  b = b == std::string::npos ? 0 : b + 3;
  auto e = url.find('/', b);
  return url.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace

const ScriptInstaller& grok_installer() {
  // A static, since script_installer_for hands out its address and callers keep references to it.
  static const ScriptInstaller i{"grok", "Grok Build CLI (grok)", &kGrokInstallScriptSetting, "grok",
                                 "Grok Build CLI"};
  return i;
}

const ScriptInstaller& antigravity_installer() {
  static const ScriptInstaller i{"antigravity", "Antigravity CLI (agy)", &kAntigravityInstallScriptSetting, "agy",
                                 "Antigravity CLI"};
  return i;
}

// Null means the tool has no vendor script; tool_installer_info then leaves `script` as it was.
const ScriptInstaller* script_installer_for(const std::string& tool_id) {
  if (tool_id == agents::kGrok.id) return &grok_installer();
  if (tool_id == agents::kAntigravity.id) return &antigravity_installer();
  return nullptr;
}

// The vendors' script addresses are settings, not compiled in: nothing is
// ever fetched from a host the user did not name.
Result<std::string> script_install_url(const SettingsList& settings, const ScriptInstaller& inst) {
  const std::string key(inst.setting->key());
  // A setting that is missing and one that holds only blanks both count as not set.
  std::string url(text::trim(db::read_setting(settings, *inst.setting).value_or("")));
  if (url.empty())
    return err("未设置 " + inst.label + " 的安装脚本地址：请在设置项 " + key +
               " 中填写厂商提供的 HTTPS 安装脚本地址后再安装");
  if (!text::starts_with(url, "https://") || host_of(url).empty())
    return err("安装脚本地址必须是 HTTPS 地址（设置项 " + key + "）: " + url);
  return url;
}

ToolInstallerInfo tool_installer_info(ToolStore* store, const std::string& tool_id) {
  ToolInstallerInfo info;
  info.tool_id = tool_id;
  const ScriptInstaller* inst = script_installer_for(tool_id);
  if (!inst) return info;
  info.script = true;
  info.setting_key = std::string(inst->setting->key());
  SettingsList settings;
  if (store)
    if (auto s = store->load_all_settings(); s.ok()) settings = std::move(s).value();
  // The same check the install makes, so the reason shown beforehand is the one the install would
  // give.
  if (auto url = script_install_url(settings, *inst); !url.ok()) {
    info.ready = false;
    info.message = url.error().text();
  }
  return info;
}

Result<std::string> install_with_script(shell::AppHandle& app, ToolStore* store,
                                                     const ScriptInstaller& inst) {
  SettingsList settings;
  // Settings that cannot be loaded leave the list empty, and the address then counts as not set.
  if (store)
    if (auto s = store->load_all_settings(); s.ok()) settings = std::move(s).value();
  auto url = script_install_url(settings, inst);
  if (!url.ok()) return url.error();
  const std::string script_url = *url;
  using S = InstallStage;
  auto say = [&](std::optional<S> stage, const FailureText& m) {
    (void)app.emit(kToolInstallProgress, install_progress_event(stage, m));
  };
  say(S::Installing, "正在安装 " + inst.label + " ...");
  // `env` stays empty unless this tool's proxy switch is on. It goes to curl and to bash alike, so
  // what the script itself starts inherits the proxy variables too.
  const bool proxied = agents::get_proxy_setting(settings, inst.tool_id);
  std::map<std::string, std::string> env;
  if (proxied) {
    auto p = agents::load_network_proxy_settings(settings);
    // Host and port only: the proxy's credentials never reach a message.
    say(S::Proxy, "已开启「走代理」，安装脚本将通过代理 " + p.host + ":" + std::to_string(p.port) + " 下载");
    env = agents::proxy_env_vars(settings);
  }

  // -f turns an HTTP error into a failing exit instead of an error page on stdout that bash would
  // then run; -sS drops the progress meter but keeps curl's errors, and -L follows redirects,
  // which --proto-redir holds to HTTPS.
  auto download = process::run_child_with_timeout(
      with_env(process::Command("curl", {"--proto", "=https", "--proto-redir", "=https", "--tlsv1.2", "-fsSL", script_url}), env),
      kScriptStepSecs);
  if (!download.ok()) return err(run_failure_text(download.error(), kScriptStepSecs));
  process::RunOutput result = std::move(download).value();

  // From here `result` is what the rest reports on: the script's run if there was a body,
  // otherwise curl's own failure or the empty download made into one.
  if (result.status.success() && !result.out.empty()) {
    auto dir = private_temp_dir("brinvel-install");
    if (!dir.ok()) return err(dir.error().text());
    std::random_device rd;
    auto script = *dir / (inst.tool_id + "-install-" + std::to_string(rd()) + ".sh");
    auto written = write_new_private_file(script, result.out);
    if (!written.ok() || !*written) {
      // The error_code form of remove does not throw, so the error returned is the one about
      // writing the file.
      std::error_code ec;
      stdfs::remove(script, ec);
      return err(written.ok() ? std::string("安装脚本临时文件已存在: ") + script.string() : written.error().text());
    }
    auto run = process::run_child_with_timeout(with_env(process::Command("bash", {script.string()}), env),
                                               kScriptStepSecs);
    std::error_code ec;
    // Removed before the run is judged, so a script that could not start or timed out leaves no
    // file behind either.
    stdfs::remove(script, ec);
    if (!run.ok()) return err(run_failure_text(run.error(), kScriptStepSecs));
    result = std::move(run).value();
  } else if (result.status.success()) {
    // An empty download is no script; report it as the failure it is.
    result.status.code = 1;
    result.err = "下载的安装脚本为空: " + script_url;
  }

  // Program output carries no stage: it is shown as text and leaves the bar where it stands.
  if (auto o = text::lossy_utf8(result.out); !o.empty()) say(std::nullopt, o);
  if (auto e = text::lossy_utf8(result.err); !e.empty()) say(std::nullopt, e);
  bool ok = result.status.success();
  // The script chooses the version itself, so the history holds "latest" and no previous version.
  // A failed insert does not change the install's outcome.
  if (store) (void)store->insert_tool_install_history(inst.tool_id, "latest", std::nullopt, ok ? "success" : "failed",
                                                     inst.history_package);
  if (ok) {
    say(S::Done, "安装完成！若未自动识别，请点「重新检测」。");
    return inst.product + " 安装完成";
  }
  say(S::Failed, "安装失败");
  auto e = text::lossy_utf8(result.err);
  std::string failure = e.empty() ? text::lossy_utf8(result.out) : e;
  const std::string host = host_of(script_url);
  // Grok gets the proxy advice after a failure whenever its proxy is off, whatever the text says;
  // the other tool gets its advice only when the text speaks of an unreachable host.
  if (inst.tool_id == agents::kGrok.id) {
    std::string advice = proxied ? std::string()
                                 : "（可能是网络原因无法访问 " + host +
                                       "，请在 Grok 设置中开启「走代理」后重试）";
    return err("安装失败: " + failure + advice);
  }
  if (!proxied && mentions_unreachable(failure)) {
    std::string advice = "安装失败：无法连接 " + host +
                         "，在中国大陆通常需要代理。请在「设置 → Antigravity」中开启「走代理」并确认代理地址后重试。";
    // A second Failed event, so the advice is the last line shown; the error returned also keeps
    // the original text.
    say(S::Failed, advice);
    return err(advice + "\n原始错误: " + failure);
  }
  return err("安装失败: " + failure);
}

}  // namespace brinvel::providers
