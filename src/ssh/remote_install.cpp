/*
 * Builds shell command lines and runs them on a connected host to install Node.js or one agent
 * tool. Both public installers refuse bad input first, then announce each step through a Steps
 * object, which adds the closing line only if a step was announced. Commands go through
 * ssh_exec_combined, and once one has returned an install result, the host's connect parameters
 * are dropped from the pool. Tool installs take one of three routes: a vendor script, opencode's
 * own upgrade, or npm install -g.
 */
#include "ssh/remote_install.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "agents/agent.h"
#include "base/text.h"
#include "ssh/file_io.h"

namespace brinvel::ssh {

namespace {

using text::shell_single_quote;

// A command that ended without an exit code is shown as -1. Such a result also fails the callers'
// comparison with 0, so it counts as a failed install.
std::string install_exit_text(const std::optional<int>& code) { return std::to_string(code.value_or(-1)); }

using S = providers::InstallStage;

// The progress of one install: the installer's own lines with the step each
// begins, the host's output with none, and a closing line once a step began
// (a refusal before that is the whole answer).
class Steps {
 public:
  // Only a reference is kept, so the callback must outlive this object.
  explicit Steps(const InstallProgress& progress) : progress_(progress) {}
  void say(S stage, const std::string& line) {
    // Set even when there is no progress callback: it records that a step was announced, which is
    // what end() asks.
    begun_ = true;
    if (progress_) progress_(stage, line);
  }
  // The output of a command on the host, as it arrives.
  std::function<void(const std::string&)> output() const {
    // An empty function, not a lambda that does nothing, tells the callee that there is no
    // listener.
    if (!progress_) return {};
    // The lambda holds this, so it must not be called after the Steps object is gone.
    return [this](const std::string& piece) { progress_(std::nullopt, piece); };
  }
  // Passes the result through unchanged; only the closing line depends on it.
  Result<std::string> end(Result<std::string> result) {
    if (!begun_) return result;
    if (result.ok()) say(S::Done, "安装完成!");
    else say(S::Failed, "安装失败");
    return result;
  }

 private:
  const InstallProgress& progress_;
  bool begun_ = false;
};

// What is left of an install's one limit for its next command.
std::chrono::seconds remaining(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so half a second left becomes 0, and a passed deadline gives a
  // negative number. The floor of one second keeps the limit positive, at the price of a late step
  // running slightly past the shared deadline.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::seconds(1));
}

// A download into a private temporary file, run only once it is complete.
std::string fetch_then(const std::string& url, const std::string& runner) {
  // The trap removes the temporary file however the shell exits. With -f an HTTP error page makes
  // curl fail instead of being saved as a script, and "|| exit" then stops before the runner. The
  // runner is inserted unquoted so that "sudo bash" stays two words.
  return "t=$(mktemp) || exit 1; trap 'rm -f \"$t\"' EXIT; curl -fsSL --proto '=https' -o \"$t\" " +
         shell_single_quote(url) + " || exit $?; " + runner + " \"$t\"";
}

Status<> require_https(const std::string& url, const std::string& setting) {
  // proxy_display gives its placeholder when no host remains, so an address that is only a scheme,
  // or a scheme followed directly by a path, is refused too.
  if (!text::starts_with(url, "https://") || proxy_display(url) == "(已配置)")
    return err("下载地址必须是 HTTPS 地址（设置项 " + setting + "）: " + url);
  return ok_unit();
}

// The end of an install that ran: the record is dropped whatever came of it.
Result<std::string> finish(SshConnectionPool& pool, const std::string& host_id, const RemoteCombinedOutput& r,
                           const std::string& failure_head) {
  pool.forget_connect_params(host_id);
  if (r.exit_code == 0) return r.output;
  return err(failure_head + "（exit=" + install_exit_text(r.exit_code) + "）\n\n输出尾部:\n" + output_tail(r.output));
}

Result<std::string> script_install(SshConnectionPool& pool, const std::string& host_id,
                                   const RemoteToolSource& source, Steps& steps) {
  // The address is the settings' (HTTPS only, checked by its owner).
  TRY_ASSIGN(auto url, source.script_url ? source.script_url() : Result<std::string>(err("没有安装脚本地址")));
  const auto env = source.proxy_env ? source.proxy_env() : std::map<std::string, std::string>{};
  // The lower-case name wins when both are set. This choice affects only the line shown; the loop
  // below exports every variable with a plain name.
  auto proxy = env.find("https_proxy");
  if (proxy == env.end()) proxy = env.find("HTTPS_PROXY");
  if (proxy != env.end()) steps.say(S::Proxy, "远端将通过代理 " + proxy_display(proxy->second) + " 下载安装脚本\n");
  std::string exports;
  for (const auto& [name, value] : env) {
    // Only shell names become variables; anything else is left out.
    bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    // Names are pasted into the command unquoted, so one character outside letters, digits and
    // underscore drops the variable. Values are quoted and may hold anything.
    for (char c : name) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (plain) exports += "export " + name + "=" + shell_single_quote(value) + " && ";
  }
  steps.say(S::Installing, "$ 远程主机 [" + host_id + "]：curl -fsSL " + url + " | bash（下载完成后执行）\n");
  // The exports come first so that both curl and the downloaded script inherit the proxy. Exit
  // code 127 together with the marker lets the code below tell a missing curl from a failing
  // script.
  const std::string line = exports + "command -v curl >/dev/null 2>&1 || { echo 'ERR_NO_CURL'; exit 127; }; " +
                           fetch_then(url, "bash") + " 2>&1";
  TRY_ASSIGN(auto r, ssh_exec_combined(pool, host_id, line, true, kInstallLimit, steps.output()));
  pool.forget_connect_params(host_id);
  if (r.exit_code == 0) {
    // The first output line with this phrase is quoted in the answer, as it tells where the tool
    // landed; without one, the plain success text is returned.
    for (auto l : text::split(r.output, '\n'))
      if (l.find("placed successfully at") != std::string_view::npos)
        return source.tool_id + " 已装到远端主机 —— " + std::string(text::trim(l));
    return source.tool_id + " 已装到远端主机";
  }
  if (r.output.find("ERR_NO_CURL") != std::string::npos)
    return err(std::string("远程主机上没有 curl，无法执行官方安装脚本。请先在远端安装 curl 后重试。"));
  return err(source.tool_id + " 远程安装失败（exit=" + install_exit_text(r.exit_code) + "）\n\n输出尾部:\n" +
             output_tail(r.output));
}

}  // namespace

// Empty passes and means that no version was asked for. "1.2.3-beta.1" and "latest" pass, while a
// space, a slash, a quote or a second "@" is refused.
bool is_valid_tool_version(const std::string& v) {
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("+-.^~").find(c) == std::string_view::npos)
      return false;
  return true;
}

std::string proxy_display(const std::string& url) {
  std::string rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
  // Cutting at the last "@" removes the user name and password even if the password holds an "@"
  // itself: "me:p@w@proxy:7890/x" becomes "proxy:7890/x", and the next line leaves "proxy:7890".
  if (auto at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  if (auto end = rest.find_first_of("/?#"); end != std::string::npos) rest.erase(end);
  return rest.empty() ? "(已配置)" : rest;
}

std::string output_tail(const std::string& output) {
  std::size_t at = output.size();
  // 800 characters back, never inside one.
  for (int chars = 0; at > 0 && chars < 800; ++chars) {
    // One step back, then on over UTF-8 continuation bytes (10xxxxxx) to the character's first
    // byte. For text of three-byte characters the tail is therefore up to 2400 bytes, not 800.
    --at;
    while (at > 0 && (static_cast<unsigned char>(output[at]) & 0xC0) == 0x80) --at;
  }
  return std::string(text::trim(std::string_view(output).substr(at)));
}

std::vector<NodejsStep> nodejs_install_steps(const std::string& family, bool is_root, const std::string& url) {
  const std::string s = is_root ? "" : "sudo ";
  // Joined with && at the end of the last step, so that step's exit code also fails when node or
  // npm does not run.
  const std::string versions = "; node --version && npm --version";
  if (family == "debian")
    return {{S::SetupScript, "curl",
             "set -e; " + s + "apt-get update -y; " + s + "apt-get install -y curl ca-certificates; " +
                 fetch_then(url, s + "bash")},
            {S::Installing, "apt-get", "set -e; " + s + "apt-get install -y nodejs" + versions}};
  if (family == "rhel")
    return {{S::SetupScript, "curl", "set -e; " + fetch_then(url, s + "bash")},
            {S::Installing, "dnf", "set -e; (" + s + "dnf install -y nodejs || " + s + "yum install -y nodejs)" + versions}};
  if (family == "alpine") return {{S::Installing, "apk", "set -e; " + s + "apk add --no-cache nodejs npm" + versions}};
  return {};
}

Result<std::string> install_remote_nodejs(SshConnectionPool& pool, const std::string& host_id,
                                          const std::string& family, bool is_root,
                                          const std::optional<std::string>& major_version,
                                          const std::optional<std::string>& setup_base_url,
                                          const InstallProgress& progress) {
  if (!pool.is_connected(host_id)) return err("远程主机未连接");
  const std::string major = major_version.value_or("20");
  // The version becomes part of the download path, so only digits are let through.
  for (char c : major)
    if (c < '0' || c > '9') return err("无效的 Node 版本号: " + major);
  if (family != "debian" && family != "rhel" && family != "alpine")
    return err("不支持的 distro_family: " + family + "。请手动在远程主机上安装 Node.js 20+。");
  // Stays empty for alpine, whose packages need no setup script; the failure text below then names
  // the package source instead of a host.
  std::string url;
  if (family != "alpine") {
    std::string base(text::trim(setup_base_url.value_or("")));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty())
      return err(std::string("未设置 Node.js 安装脚本地址：请在设置项 ") + std::string(kNodeSetupBaseSetting.key()) +
                 " 中填写提供 setup_<版本>.x 脚本的 HTTPS 地址后再安装");
    // With trailing slashes cut from the base, major 20 gives "<base>/setup_20.x".
    url = base + "/setup_" + major + ".x";
    TRY(require_https(url, std::string(kNodeSetupBaseSetting.key())));
  }
  // Not empty, because the family was checked above; plan.front() below relies on that.
  const auto plan = nodejs_install_steps(family, is_root, url);
  Steps steps(progress);
  steps.say(plan.front().stage, "$ 远程主机 [" + host_id + "]：开始安装 Node.js " + major + " (" + family + ")\n");
  // The steps share the install's one limit; the first that fails ends it.
  const auto deadline = std::chrono::steady_clock::now() + kInstallLimit;
  // A lambda, so that an early return from a failed step still reaches the lines after it, which
  // drop the record and write the closing line.
  auto run = [&]() -> Result<std::string> {
    std::string output;
    for (const auto& step : plan) {
      if (step.stage == S::SetupScript) steps.say(S::SetupScript, "下载地址: " + url + "\n");
      else steps.say(step.stage, "正在用 " + step.program + " 安装 Node.js ...\n");
      TRY_ASSIGN(auto r, ssh_exec_combined(pool, host_id, step.command, false, remaining(deadline), steps.output()));
      output += r.output;
      if (r.exit_code != 0)
        return err("Node.js 安装失败（exit=" + install_exit_text(r.exit_code) + "）。常见原因：apt 锁占用、网络无法访问 " +
                   (url.empty() ? std::string("软件源") : proxy_display(url)) + "、sudo 权限不足。");
    }
    return output;
  };
  auto result = run();
  pool.forget_connect_params(host_id);
  return steps.end(std::move(result));
}

namespace {

Result<std::string> install_tool_steps(SshConnectionPool& pool, const std::string& host_id,
                                       const RemoteToolSource& source, Steps& steps) {
  if (!pool.is_connected(host_id)) return err("远程主机未连接，请先连接");
  const std::string& tool = source.tool_id;
  const std::string version(text::trim(source.version.value_or("")));
  if (!is_valid_tool_version(version)) return err("无效的版本号: " + version);
  // These two are settled before npm_package is looked at, and a requested version is refused
  // rather than ignored.
  if (tool == agents::kAntigravity.id || tool == agents::kGrok.id) {
    if (!version.empty()) return err(tool + " 由官方安装脚本安装，只能装最新版、不支持指定版本。");
    return script_install(pool, host_id, source, steps);
  }
  if (!source.npm_package)
    return err("未知 tool_id: " + tool + "（既不是 npm 包、也没有官方安装脚本，无法远程安装）");
  auto params = pool.connect_params(host_id);
  if (!params) {
    if (source.probe) {
      TRY(source.probe());
    }
    // Read again because the probe reports only success or failure; the record itself arrives
    // through the pool.
    params = pool.connect_params(host_id);
    if (!params) return err(std::string("远程环境探测失败，无法确定 npm 位置"));
  }
  if (tool == agents::kOpenCodeData.id)
    if (auto it = params->tool_paths.find(std::string(agents::kOpenCodeData.id));
        it != params->tool_paths.end() && it->second.find("/.opencode/") != std::string::npos) {
      const std::string& o = it->second;
      if (!version.empty())
        return err("远程的 opencode 是官方安装脚本装的（" + o +
                   "），只能升到最新版、不支持指定版本。\n如需固定版本，请先在远程执行 `rm -rf ~/.opencode` "
                   "卸载，再回来安装。");
      steps.say(S::Upgrading, "检测到远程的 opencode 由官方安装脚本安装（" + o +
                                  "），改走 `opencode upgrade`，避免 npm 再装出第二份导致版本显示错乱。\n$ " + o +
                                  " upgrade\n");
      TRY_ASSIGN(auto r, ssh_exec_combined(pool, host_id, shell_single_quote(o) + " upgrade 2>&1", true,
                                           kInstallLimit, steps.output()));
      return finish(pool, host_id, r, "opencode upgrade 失败");
    }
  // Sources in order: the recorded npm path, the probed tool paths, then a lookup on the host. The
  // lookup yields only an exit code, so the bare name is used and left to PATH.
  std::string npm;
  if (params->npm_bin) npm = *params->npm_bin;
  else if (auto it = params->tool_paths.find("npm"); it != params->tool_paths.end()) npm = it->second;
  else {
    TRY_ASSIGN(auto found, ssh_exec_combined(pool, host_id, "command -v npm >/dev/null 2>&1", true,
                                             std::chrono::seconds(30)));
    if (found.exit_code != 0)
      return err("远程主机上找不到 npm（已在解析出的 PATH 中查过：" + params->resolved_path +
                 "）。\n请先安装 Node.js + npm，或确认 npm 所在目录已写进 ~/.zshenv 等所有语境都会加载的配置里。");
    npm = "npm";
  }
  steps.say(S::Npm, "npm: " + npm);
  const std::string spec = *source.npm_package + (version.empty() ? "" : "@" + version);
  const std::string registry(text::trim(source.npm_registry.value_or("")));
  // Two forms are built side by side: one unquoted for reading, one with each outside value quoted
  // for the shell. A change to the options has to go into both.
  std::string shown = npm + " install -g ";
  std::string line = shell_single_quote(npm) + " install -g ";
  if (!registry.empty()) {
    shown += "--registry " + registry + " ";
    line += "--registry " + shell_single_quote(registry) + " ";
  }
  steps.say(S::Installing, "$ 远程主机 [" + host_id + "]：" + shown + spec + "\n");
  TRY_ASSIGN(auto r, ssh_exec_combined(pool, host_id, line + shell_single_quote(spec) + " 2>&1", true, kInstallLimit,
                                       steps.output()));
  return finish(pool, host_id, r, "安装 " + tool + " 失败");
}

}  // namespace

Result<std::string> install_remote_tool(SshConnectionPool& pool, const std::string& host_id,
                                        const RemoteToolSource& source, const InstallProgress& progress) {
  // Lives here, outside the steps, so that every return path of install_tool_steps passes through
  // end().
  Steps steps(progress);
  return steps.end(install_tool_steps(pool, host_id, source, steps));
}

}  // namespace brinvel::ssh
