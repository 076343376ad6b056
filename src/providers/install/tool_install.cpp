/*
 * Installs and upgrades the agents' npm tools and reports each step. An install first notes what
 * is there (version, npm, prefix, the program's path), then runs npm, trying again in the user's
 * own prefix or with --force where the error allows it. That first note decides afterwards whether
 * the old version was lost and has to be put back. A run that could not start or timed out comes
 * back as an error; any other run comes back as output whose status still has to be checked. The
 * cached enhanced PATH is dropped after npm has run, before programs are looked up again.
 */
#include "providers/install/tool_install.h"

#include <csignal>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include <unistd.h>

#include "agents/agent.h"
#include "platform/logs.h"
#include "base/env.h"
#include "base/text.h"
#include "providers/enhanced_path.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

// Every program run here needs the enhanced PATH, which also holds the bin folder of the user's
// own npm prefix.
process::Command enhanced(std::string program, std::vector<std::string> args) {
  process::Command c(std::move(program), std::move(args));
  apply_enhanced_path(c);
  return c;
}

std::string lossy(const std::string& s) { return text::lossy_utf8(s); }

// Stdout is used only when stderr is empty; the two are not joined.
std::string stderr_or_stdout(const process::RunOutput& o) {
  auto e = lossy(o.err);
  return e.empty() ? lossy(o.out) : e;
}

// Works without a store, and ignores a failed insert: the history does not decide how an install
// ends.
void history(ToolStore* store, const std::string& tool, const std::string& version,
             const std::optional<std::string>& previous, bool ok, const std::string& package) {
  if (store) (void)store->insert_tool_install_history(tool, version, previous, ok ? "success" : "failed", package);
}

// run_child_with_timeout ends the child with TERM at the limit, and npm ends
// on it: the run then answers its signal as an ordinary end. Ended so, it is
// the time-out it is, not a failure of npm's with nothing to say (its own
// retries on an unreachable registry outlast the limit).
bool ended_at_limit(const process::RunOutput& r) { return !r.status.exited && r.status.signal == SIGTERM; }

// `own_prefix`: the user's own prefix when the global one is not theirs.
Result<process::RunOutput> run_npm_install(const std::string& npm, const std::string& spec, bool force,
                                           const std::optional<std::string>& own_prefix) {
  // With both options the command reads: npm install -g --prefix <own> --force <spec>. The
  // --prefix given here overrides the configured global one for this run only.
  std::vector<std::string> args = {"install", "-g"};
  if (own_prefix) {
    args.push_back("--prefix");
    args.push_back(*own_prefix);
  }
  if (force) args.push_back("--force");
  args.push_back(spec);
  auto r = process::run_child_with_timeout(enhanced(npm, std::move(args)), kNpmInstallSecs);
  if (!r.ok()) return err(run_failure_text(r.error(), kNpmInstallSecs));
  // An ok result may still hold a failing exit status, which the callers check; a run ended by
  // TERM is not passed on that way, so they do not go looking for an npm error code in it.
  if (ended_at_limit(*r)) return err(run_failure_text(AppError::timed_out(npm), kNpmInstallSecs));
  return std::move(r).value();
}

// The nearest folder of `prefix`/lib/node_modules that exists (where npm's
// first mkdir lands), writable by this user.
bool prefix_writable(const std::string& prefix) {
  std::error_code ec;
  // For a prefix /usr/local whose lib folder does not exist, the walk goes from
  // /usr/local/lib/node_modules through /usr/local/lib to /usr/local, and that folder's permission
  // decides.
  stdfs::path p = stdfs::path(prefix) / "lib" / "node_modules";
  while (!p.empty() && p != p.root_path() && !stdfs::exists(p, ec)) p = p.parent_path();
  // A relative prefix can run out of parents and end empty, which counts as not writable. access()
  // asks for the real user's rights.
  return !p.empty() && ::access(p.c_str(), W_OK) == 0;
}

// The user's own npm prefix: the enhanced PATH holds its bin folder.
std::optional<std::string> user_npm_prefix() {
  auto home = env::home_dir();
  // Without a home there is no own prefix, and the callers stay with the global one.
  if (!home || home->empty()) return std::nullopt;
  return (*home / ".npm-global").string();
}

std::string moving_to_own_prefix(const std::string& global, const std::string& own) {
  return "npm 的全局前缀 " + global + " 当前用户无权写入，改为安装到用户自己的前缀 " + own +
         "（其 bin 目录已在本程序的 PATH 中）";
}

// Changes the bytes a to z only, so it does not depend on the locale and leaves UTF-8 text in
// npm's output whole.
std::string upper_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string parent_of(const std::string& p) { return stdfs::path(p).parent_path().string(); }

// Asks the registry for the package's published versions, in npm's order. The answer must be a
// JSON array of strings; anything else is reported as a list that could not be parsed.
Result<std::vector<std::string>> npm_view_versions(const std::string& package) {
  auto r = process::run_child_with_timeout(enhanced("npm", {"view", package, "versions", "--json"}), kNpmViewSecs);
  if (!r.ok()) {
    // Not being able to start npm gets its own wording, since the remedy differs from that of a
    // slow registry.
    if (r.error().kind() == AppError::Kind::StartFailed) return err("执行 npm 失败: " + r.error().message());
    return err(run_failure_text(r.error(), kNpmViewSecs));
  }
  if (ended_at_limit(*r)) return err(run_failure_text(AppError::timed_out("npm"), kNpmViewSecs));
  // npm's output is many lines of its own English: its code says why.
  if (!r->status.success()) return err("npm view 失败: " + npm_cause_of(lossy(r->err)));
  auto parsed = parse_json(lossy(r->out));
  if (!parsed.ok()) return err("解析版本列表失败: " + parsed.error().text());
  auto list = decode<std::vector<std::string>>(*parsed);
  if (!list.ok()) return err("解析版本列表失败: " + list.error().text());
  return std::move(list).value();
}

}  // namespace

// `timeout_secs` must be the limit the run was given: it appears in the time-out's text and is not
// carried by the failure itself.
FailureText run_failure_text(const AppError& failure, std::uint64_t timeout_secs) {
  switch (failure.kind()) {
    case AppError::Kind::StartFailed: return "启动子进程失败: " + failure.message();
    case AppError::Kind::TimedOut:
      return "操作超时（超过 " + std::to_string(timeout_secs) + " 秒仍未完成，可能是网络异常或镜像不可达）";
    case AppError::Kind::Io: return "执行子进程失败: " + failure.message();
    default: return failure.text();
  }
}

// Finds the first line giving npm's error code, in either of its two line styles, and returns the
// code in upper case; empty when no line gives one. "npm error code EACCES" yields "EACCES".
std::string npm_code_of(const std::string& npm_output) {
  for (auto raw : text::split(npm_output, '\n')) {
    auto line = text::trim(raw);
    for (std::string_view lead : {"npm error code ", "npm ERR! code "}) {
      if (!text::starts_with(line, lead)) continue;
      auto code = text::trim(line.substr(lead.size()));
      // Keeps the code's first word: the cut falls at the first blank or colon, and with neither
      // the whole rest stays.
      code = code.substr(0, code.find_first_of(" :"));
      return upper_ascii(std::string(code));
    }
  }
  return {};
}

// Turns npm's output into one sentence. The code picks the wording; the path is used for the
// permission codes only, and the last telling line only when the code is not one named below or
// there is none.
std::string npm_cause_of(const std::string& npm_output) {
  const std::string code = npm_code_of(npm_output);
  std::string path;
  std::string last;
  for (auto raw : text::split(npm_output, '\n')) {
    auto line = text::trim(raw);
    // The first path line wins, so a later one does not replace it.
    for (std::string_view lead : {"npm error path ", "npm ERR! path "})
      if (text::starts_with(line, lead) && path.empty()) path = std::string(text::trim(line.substr(lead.size())));
    // npm's closing lines point at its own log, not at the cause.
    if (!line.empty() && line.find("A complete log of this run") == std::string_view::npos &&
        line.find("_logs/") == std::string_view::npos)
      last = std::string(line);
  }
  // EPERM is named here as a permission problem, yet it is also one of the retry markers, so
  // install_tool_version may have tried --force before this sentence is shown.
  if (code == "EACCES" || code == "EPERM")
    return "没有写入权限: " + (path.empty() ? std::string("npm 的安装目录") : path);
  if (code == "E404" || code == "ETARGET" || code == "ENOVERSIONS") return "npm 仓库里没有这个包或这个版本 (" + code + ")";
  if (code == "ENOSPC") return "磁盘空间不足 (ENOSPC)";
  if (code == "EROFS") return "npm 的安装目录在只读文件系统上 (EROFS)";
  if (code == "E401" || code == "EAUTH" || code == "ENEEDAUTH") return "npm 仓库要求登录 (" + code + ")，请检查仓库地址或登录信息";
  if (code == "E403") return "npm 仓库拒绝了这次请求 (E403)，请检查仓库地址或代理";
  if (code == "EINTEGRITY") return "下载的包未通过校验 (EINTEGRITY)，请清理 npm 缓存后重试";
  if (code == "EBADENGINE" || code == "ENOTSUP") return "当前的 Node.js 不满足这个包的版本要求 (" + code + ")";
  // A proxy or firewall that replaces the registry's certificate.
  for (const char* cert : {"SELF_SIGNED_CERT_IN_CHAIN", "UNABLE_TO_GET_ISSUER_CERT_LOCALLY", "UNABLE_TO_VERIFY_LEAF_SIGNATURE",
                           "CERT_HAS_EXPIRED", "DEPTH_ZERO_SELF_SIGNED_CERT", "ERR_TLS_CERT_ALTNAME_INVALID"})
    if (code == cert) return "npm 仓库的证书未通过验证 (" + code + ")，多半是代理或防火墙替换了证书";
  // Codes of a connection that could not be made or broke off; they are kept apart from the
  // certificate codes above, where the registry's address did answer.
  for (const char* net : {"ENOTFOUND", "ETIMEDOUT", "ECONNREFUSED", "ECONNRESET", "EAI_AGAIN", "ENETUNREACH",
                          "EHOSTUNREACH", "ESOCKETTIMEDOUT", "ECONNABORTED"})
    if (code == net) return "无法连接 npm 仓库 (" + code + ")，请检查网络或代理";
  // A code without wording of its own keeps npm's last line beside it, so the detail is not lost.
  if (!code.empty()) return "npm 报错 " + code + ": " + last;
  return last.empty() ? std::string("npm 未说明原因") : last;
}

// None both for an unknown id and for an agent that has no npm package; callers report either as
// an unknown tool.
std::optional<std::string> npm_package_for_tool(const std::string& id) {
  const agents::Agent* agent = agents::find(id);
  if (!agent || agent->npm_package.empty()) return std::nullopt;
  return std::string(agent->npm_package);
}

// The agents installed from npm name their program; the others' scripts do.
std::optional<std::string> tool_executable_name(const std::string& id) {
  const agents::Agent* agent = agents::find(id);
  if (!agent || agent->npm_package.empty()) return std::nullopt;
  return std::string(agent->executable);
}

// Signs of leftover or busy files, which --force may get past. They are searched anywhere in the
// text, not just in the code line, and the text is raised to upper case first because the markers
// are.
bool has_retry_marker(const std::string& stderr_text) {
  auto up = upper_ascii(stderr_text);
  for (const char* m : {"EEXIST", "ENOTEMPTY", "EPERM", "ETXTBSY", "EBUSY"})
    if (up.find(m) != std::string::npos) return true;
  return false;
}

// Drops prereleases and platform builds, then turns the list round. npm gives the oldest first, so
// 1.0.0, 1.1.0-beta.1, 1.2.0 becomes 1.2.0, 1.0.0.
std::vector<std::string> filter_tool_versions(const std::string& tool_id, const std::vector<std::string>& versions) {
  static const std::array<const char*, 10> drop = {"-alpha", "-beta",    "-rc",   "-nightly", "-dev",
                                                   "-development", "-preview", "-darwin", "-linux", "-win32"};
  std::vector<std::string> out;
  for (const auto& v : versions) {
    // The marks are looked for anywhere in the version, so "1.2.0-linux-x64" goes as well as
    // "1.2.0-linux".
    bool skip = std::any_of(drop.begin(), drop.end(), [&](const char* d) { return v.find(d) != std::string::npos; });
    // The closing dot matters: "0.1." takes out 0.1.5 and leaves 0.10.0.
    if (tool_id == agents::kClaude.id && text::starts_with(v, "0.1.")) skip = true;
    if ((tool_id == agents::kGemini.id || tool_id == agents::kOpenCodeData.id) && text::starts_with(v, "0.0.")) skip = true;
    if (!skip) out.push_back(v);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void emit_install_progress(shell::AppHandle& app, std::optional<InstallStage> stage, const FailureText& message) {
  (void)app.emit(kToolInstallProgress, install_progress_event(stage, message));
  // The line also goes to the startup log, so an install can be followed there after the interface
  // has gone.
  platform::append_startup_log("[INSTALL] " + message);
}

// Runs the program itself with --version and takes the version from its stdout. Tools installed by
// a vendor script have no name in tool_executable_name and are refused here.
Result<std::string> detect_tool_version(const std::string& tool_id) {
  auto exe = tool_executable_name(tool_id);
  if (!exe) return err("未知工具");
  auto r = process::run_child_with_timeout(enhanced(*exe, {"--version"}), kVersionProbeSecs);
  if (!r.ok()) {
    if (r.error().kind() == AppError::Kind::StartFailed) return err("检测版本失败: " + r.error().message());
    return err(run_failure_text(r.error(), kVersionProbeSecs));
  }
  if (!r->status.success()) return err("版本检测失败");
  return extract_version_token(text::trim(lossy(r->out)));
}

// Answers the first match on the enhanced PATH, so it tells which copy would run, not how many
// there are. A failure, a time-out and an empty answer all mean not found.
std::optional<std::string> locate_tool_executable(const std::string& name) {
  auto r = process::run_child_with_timeout(enhanced("which", {name}), 10);
  if (!r.ok() || !r->status.success()) return std::nullopt;
  auto out = lossy(r->out);
  std::string first = out.substr(0, out.find('\n'));
  auto line = text::trim(first);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// Installs one npm tool at a version, or at "latest" when `version` is empty. What is found before
// npm runs (`previous`, `old_path`, `prefix`) is kept to the end, for the warnings, the restore
// and the history.
Result<std::string> install_tool_version(shell::AppHandle& app, ToolStore* store,
                                                      const std::string& tool_id, const std::string& version) {
  using S = InstallStage;
  auto say = [&](std::optional<S> stage, const FailureText& m) { emit_install_progress(app, stage, m); };
  auto package = npm_package_for_tool(tool_id);
  if (!package) return err("未知工具: " + tool_id);
  const std::string spec = *package + "@" + (version.empty() ? std::string("latest") : version);

  std::optional<std::string> previous;
  // A version that cannot be read does not stop the install: the tool may simply not be there yet.
  if (auto v = detect_tool_version(tool_id); v.ok()) previous = *v;
  auto npm = locate_tool_executable("npm");
  std::optional<std::string> prefix;
  if (npm) {
    // If npm does not tell its prefix, the install goes on without one; the writability test below
    // is then skipped, and an EACCES from npm is what leads to the user's own prefix.
    auto r = process::run_child_with_timeout(enhanced(*npm, {"prefix", "-g"}), 20);
    if (r.ok() && r->status.success()) {
      auto out = lossy(r->out);
      std::string first = out.substr(0, out.find('\n'));
      auto line = text::trim(first);
      if (!line.empty()) prefix = std::string(line);
    }
  }
  auto exe = tool_executable_name(tool_id);
  // Must be looked up before npm runs: it is later compared with the path found afterwards, to
  // tell a lost program from one that was not there.
  std::optional<std::string> old_path = exe ? locate_tool_executable(*exe) : std::nullopt;

  if (!npm) {
    const std::string msg =
        "找不到 npm，已中止安装。\n请先安装 Node.js + npm；若已经装过，多半是 npm 所在目录没有写进 ~/.bashrc / ~/.zshrc "
        "等登录时会加载的配置里（Homebrew 用户尤其常见），补上之后重启岚序再试。";
    say(S::Failed, msg);
    history(store, tool_id, "unknown", previous, false, *package);
    return err(msg);
  }
  say(S::Npm, "npm: " + *npm);
  say(S::Prefix, prefix ? "将安装到前缀: " + *prefix : std::string("未能确定 npm 全局前缀（npm prefix -g 无输出）"));
  if (old_path && previous) say(S::Checking, "当前已安装: " + *old_path + " (" + *previous + ")");
  else if (old_path) say(S::Checking, "当前已安装: " + *old_path);
  else say(S::Checking, "当前未检测到该工具（按全新安装处理）");

  if (tool_id == agents::kOpenCodeData.id && old_path) {
    // Both kinds of slash are made one so that a single pattern finds the folder, as in
    // /home/u/.opencode/bin/opencode.
    std::string slashed = *old_path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (slashed.find("/.opencode/") != std::string::npos) {
      // The upgrade command is run without a version, so a request for a given one is turned down
      // before anything is changed.
      if (!version.empty()) {
        const std::string msg = "当前的 opencode 是官方安装脚本装的（" + *old_path +
                                "），只能升到最新版、不支持指定版本。\n如需固定版本，请先删除 ~/.opencode 卸载它，再回来安装。";
        say(S::Failed, msg);
        return err(msg);
      }
      say(S::Upgrading, "检测到 opencode 由官方安装脚本安装（" + *old_path +
          "），改走 `opencode upgrade`，避免 npm 再装出第二份导致版本显示错乱。");
      auto r = process::run_child_with_timeout(enhanced(*old_path, {"upgrade"}), kNpmInstallSecs);
      if (!r.ok()) return err(run_failure_text(r.error(), kNpmInstallSecs));
      if (auto o = lossy(r->out); !o.empty()) say(std::nullopt, o);
      if (auto e = lossy(r->err); !e.empty()) say(std::nullopt, e);
      invalidate_enhanced_path_cache();
      bool ok = r->status.success();
      // Read again after the upgrade, since its output is not searched for the version reached.
      auto now = detect_tool_version("opencode");
      std::string new_version = now.ok() ? *now : std::string("unknown");
      history(store, "opencode", new_version, previous, ok, "opencode(script)");
      if (ok) {
        say(S::Done, "升级完成!");
        return "opencode 已升级到 " + new_version;
      }
      say(S::Failed, "升级失败");
      return err("opencode upgrade 失败: " + stderr_or_stdout(*r));
    }
  }

  // A global prefix this user may not write (Debian's npm as an ordinary
  // user: /usr) would fail with EACCES: the user's own prefix is taken.
  std::optional<std::string> own_prefix;
  // `own_prefix` stays empty when the prefix is unknown or writable, or when there is no home; npm
  // then uses its global prefix.
  if (prefix && !prefix_writable(*prefix))
    if ((own_prefix = user_npm_prefix())) say(S::OwnPrefix, moving_to_own_prefix(*prefix, *own_prefix));
  say(S::Installing, "正在安装 " + spec + " ...");
  auto first = run_npm_install(*npm, spec, false, own_prefix);
  if (!first.ok()) return err(first.error());
  process::RunOutput final_out = std::move(first).value();
  // The test above looks at one folder only, and not at all when the prefix is unknown, so npm may
  // still meet EACCES. The own prefix is then tried once; if it was already in use, this is
  // skipped.
  if (!final_out.status.success() && !own_prefix && npm_code_of(lossy(final_out.err)) == "EACCES") {
    if ((own_prefix = user_npm_prefix())) {
      say(S::OwnPrefix, moving_to_own_prefix(prefix.value_or("?"), *own_prefix));
      auto again = run_npm_install(*npm, spec, false, own_prefix);
      if (!again.ok()) return err(again.error());
      final_out = std::move(again).value();
    }
  }
  // Checked anew because the run in the own prefix may have succeeded. --force does not lift a
  // missing write permission, so EACCES is left out even where the text also holds a marker.
  if (!final_out.status.success()) {
    if (has_retry_marker(lossy(final_out.err)) && npm_code_of(lossy(final_out.err)) != "EACCES") {
      say(S::Retrying, "检测到残留文件/链接冲突，正在用 --force 重试...");
      // Keeps the prefix of the run before it, so the forced run does not go back to a folder the
      // user may not write.
      auto second = run_npm_install(*npm, spec, true, own_prefix);
      if (!second.ok()) return err(second.error());
      final_out = std::move(second).value();
    } else {
      say(S::RetrySkipped, "该错误重试 --force 无济于事（" + npm_cause_of(lossy(final_out.err)) + "），已跳过重试以免波及现有版本");
    }
  }
  // Shows the last run's output: each retry has replaced the one before it in `final_out`.
  if (auto o = lossy(final_out.out); !o.empty()) say(std::nullopt, o);
  if (auto e = lossy(final_out.err); !e.empty()) say(std::nullopt, e);
  bool ok = final_out.status.success();
  // Dropped before the lookup below, which has to see the folders as npm has left them.
  invalidate_enhanced_path_cache();
  std::optional<std::string> new_path = exe ? locate_tool_executable(*exe) : std::nullopt;

  bool restored = false;
  if (ok) {
    if (!new_path) {
      say(S::Warning, "注意：npm 报告安装成功，但 PATH 里仍找不到该命令，可能装到了不在 PATH 中的前缀。");
    } else if (old_path) {
      // The folders are compared, not the full paths: /usr/bin against /home/u/.npm-global/bin
      // means two copies, while the same folder means the old one was replaced.
      auto a = parent_of(*new_path), b = parent_of(*old_path);
      if (a.empty() || b.empty() || a != b)
        say(S::Warning, "注意：新版本装在 " + *new_path + "，原有的在 " + *old_path +
            " —— 机器上现在有两份，实际生效的取决于 PATH 顺序，建议卸载其中一份。");
    }
  } else if (old_path && !new_path) {
    // Tells that a restore was tried, not that it worked; the final error uses it to point to the
    // log for the result.
    restored = true;
    say(S::Interrupted, "安装被中断，且原有的 " + tool_id + " 已被 npm 摘除（" + *old_path + " 现在不存在）。正在尝试装回原版本...");
    // Goes back to the version found at the start; without a usable one, "latest" at least brings
    // the program back.
    std::string restore_spec =
        *package + "@" + (previous && !previous->empty() && *previous != "unknown" ? *previous : std::string("latest"));
    // Uses the same prefix as the failed install, and no --force.
    auto r = run_npm_install(*npm, restore_spec, false, own_prefix);
    if (!r.ok() || !r->status.success()) {
      FailureText why = r.ok() ? FailureText(lossy(r->err)) : r.error().text();
      say(S::RestoreFailed, "自动恢复失败：" + why + "\n请手动执行：npm install -g " + restore_spec);
    } else {
      invalidate_enhanced_path_cache();
      say(S::Restored, "已恢复到 " + restore_spec);
    }
  }

  std::string installed = version;
  // A version asked for by name is recorded as given; for "latest" the program is asked what it
  // has become.
  if (installed.empty()) {
    auto v = detect_tool_version(tool_id);
    installed = v.ok() ? *v : std::string("unknown");
  }
  history(store, tool_id, installed, previous, ok, *package);
  if (ok) {
    say(S::Done, "安装完成!");
    return "安装成功: " + spec;
  }
  say(S::Failed, "安装失败");
  // npm's own lines are in the log above: the failure names the cause once.
  return err("安装失败: " + npm_cause_of(stderr_or_stdout(final_out)) +
             (restored ? std::string("\n（原有版本已被中断的安装摘除，恢复结果见上方日志）") : std::string()));
}

// Newest first, with prereleases and platform builds left out, unlike list_claude_versions.
Result<std::vector<std::string>> list_tool_versions(const std::string& tool_id) {
  auto package = npm_package_for_tool(tool_id);
  if (!package) return err("未知工具: " + tool_id);
  TRY_ASSIGN(auto versions, npm_view_versions(*package));
  return filter_tool_versions(tool_id, versions);
}

// Installs the Claude Code package with events on a channel of its own. It calls npm by name
// rather than by a located path, and neither writes the install history nor restores a lost
// version.
Result<std::string> install_claude_code(shell::AppHandle& app, const std::optional<std::string>& version) {
  using S = InstallStage;
  auto say = [&](std::optional<S> stage, const FailureText& m) {
    (void)app.emit(kClaudeInstallProgress, install_progress_event(stage, m));
  };
  const std::string spec = "@anthropic-ai/claude-code@" + (version ? *version : std::string("latest"));
  std::optional<std::string> own_prefix;
  // A prefix that cannot be read, or reads as empty, is passed over and the install goes to npm's
  // global one.
  if (auto global = npm_global_prefix(); global.ok() && !global->empty() && !prefix_writable(*global))
    if ((own_prefix = user_npm_prefix())) say(S::OwnPrefix, moving_to_own_prefix(*global, *own_prefix));
  say(S::Installing, "正在安装 " + spec + " ...");
  auto first = run_npm_install("npm", spec, false, own_prefix);
  if (!first.ok()) return err(first.error());
  process::RunOutput out = std::move(first).value();
  // Any failure but EACCES is run again with --force, with no marker needed as in
  // install_tool_version.
  if (!out.status.success() && npm_code_of(lossy(out.err)) != "EACCES") {
    say(S::Retrying, "安装失败，正在使用 --force 重试...");
    auto second = run_npm_install("npm", spec, true, own_prefix);
    if (!second.ok()) return err(second.error());
    out = std::move(second).value();
  }
  if (auto o = lossy(out.out); !o.empty()) say(std::nullopt, o);
  if (auto e = lossy(out.err); !e.empty()) say(std::nullopt, e);
  // Done after success and failure alike, since a failed npm may also have changed what the PATH
  // finds.
  invalidate_enhanced_path_cache();
  if (out.status.success()) {
    say(S::Done, "安装完成!");
    return "安装成功: " + spec;
  }
  say(S::Failed, "安装失败");
  return err("安装失败: " + npm_cause_of(stderr_or_stdout(out)));
}

Result<std::vector<std::string>> list_claude_versions() {
  TRY_ASSIGN(auto versions, npm_view_versions("@anthropic-ai/claude-code"));
  // Only the order changes, to newest first: prereleases stay in the list.
  std::reverse(versions.begin(), versions.end());
  return versions;
}

// Answers npm's configured prefix, trimmed. The text may be empty on success, so callers check for
// that before using it as a path.
Result<std::string> npm_global_prefix() {
  process::Command cmd("npm", {"config", "get", "prefix"});
  apply_enhanced_path(cmd);
  process::RunOptions options;
  options.timeout = std::chrono::seconds(kNpmPrefixSecs);
  auto r = process::run(cmd, options);
  if (!r.ok()) {
    // This run reports its own failure type rather than AppError, so run_failure_text does not
    // apply and the time-out is told apart here.
    if (r.error().kind == process::RunFailure::TimedOut) return err(std::string("获取 npm 全局路径失败"));
    return err("执行 npm 失败: " + r.error().message);
  }
  if (!r->status.success()) return err(std::string("获取 npm 全局路径失败"));
  return std::string(text::trim(text::lossy_utf8(r->out)));
}

}  // namespace brinvel::providers
