#include <gtest/gtest.h>

#include "helpers.h"
#include "providers/install/tool_install.h"
#include "headless/headless_app.h"

using namespace brinvel;
using namespace brinvel::providers;
using brinvel::test::ScopedEnv;
using brinvel::test::TempDir;

namespace {

// A machine whose PATH starts with a folder holding a fake npm (and curl).
// The fake npm logs its arguments and installs a small fake agent into the
// same folder; `mode` decides how an install behaves.
class FakeNpm {
 public:
  TempDir dir;
  ScopedEnv env;
  std::filesystem::path bin = dir / "bin";
  std::filesystem::path state = dir / "state";
  shell::HeadlessApp app;

  explicit FakeNpm(const std::string& exe) {
    std::filesystem::create_directories(state);
    test::use_fake_login_shell(env, dir, bin.string() + ":/usr/bin:/bin");
    std::filesystem::create_directories(dir / "tmp");
    env.set("TMPDIR", (dir / "tmp").string());
    test::write_file(state / "exe", exe);
    test::write_file(state / "mode", "ok");
    const std::string S = state.string(), B = bin.string();
    test::write_script(bin / "npm", R"(S=)" + S + R"(; B=)" + B + R"SH(
echo "$*" >> $S/npm.log
case "$1" in
  prefix) echo "$S/prefix"; exit 0;;
  config) if [ -f $S/config-fails ]; then exit 2; fi; printf '  %s/global \n' "$S"; exit 0;;
  view) if [ -f $S/view-fails ]; then printf 'npm error code ENOTFOUND\nnpm error syscall getaddrinfo\nnpm error A complete log of this run can be found in: /h/.npm/_logs/1.log\n' >&2; exit 1; fi; cat $S/versions.json; exit 0;;
esac
force=no; pfx=; prev=
for a in "$@"; do [ "$a" = --force ] && force=yes; [ "$prev" = --prefix ] && pfx=$a; prev=$a; spec=$a; done
exe=$(cat $S/exe)
ver=${spec##*@}; [ "$ver" = latest ] && ver=3.0.0
install() { printf '#!/bin/sh\necho "%s %s"\n' "$exe" "$ver" > $B/$exe; chmod +x $B/$exe; echo "added 1 package"; exit 0; }
case "$(cat $S/mode)" in
  ok) install;;
  eexist) [ $force = yes ] && install; echo "npm ERR! code eexist: file already exists" >&2; exit 1;;
  network) echo "npm ERR! code ETIMEDOUT" >&2; exit 1;;
  eacces) if [ -n "$pfx" ]; then mkdir -p $pfx/bin; B=$pfx/bin; install; fi
    printf 'npm error code EACCES\nnpm error syscall mkdir\nnpm error path /usr/lib/node_modules/@openai\nnpm error errno -13\nnpm error A complete log of this run can be found in: /root/.npm/_logs/x.log\n' >&2; exit 243;;
  remove-old) [ -f $S/removed ] && install; rm -f $B/$exe; touch $S/removed; echo "npm ERR! broke" >&2; exit 1;;
esac
)SH");
  }
  void mode(const std::string& m) { test::write_file(state / "mode", m); }
  void existing(const std::string& exe, const std::string& version) {
    test::write_script(bin / exe, "echo '" + exe + " " + version + "'\n");
  }
  std::vector<std::string> install_calls() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_text(state / "npm.log"));
    for (std::string l; std::getline(in, l);)
      if (l.rfind("install", 0) == 0) out.push_back(l);
    return out;
  }
  std::vector<std::string> messages(std::string_view event = kToolInstallProgress.name) const {
    std::vector<std::string> out;
    for (auto& e : app.events())
      if (e.event == event) out.push_back(e.payload.at("message").get<std::string>());
    return out;
  }
  // The stage word of each event, "" where it marks none (npm's own output).
  std::vector<std::string> stages(std::string_view event = kToolInstallProgress.name) const {
    std::vector<std::string> out;
    for (auto& e : app.events())
      if (e.event == event) out.push_back(e.payload.at("stage").is_null() ? "" : e.payload.at("stage").get<std::string>());
    return out;
  }
  bool said(const std::string& fragment) const {
    for (auto& m : messages())
      if (m.find(fragment) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST(Install, PackageTablesAndVersionFilters) {
  EXPECT_EQ(npm_package_for_tool("pi"), "@earendil-works/pi-coding-agent");
  EXPECT_EQ(npm_package_for_tool("grok"), std::nullopt);
  EXPECT_EQ(tool_executable_name("kimi-code"), "kimi");
  EXPECT_EQ(tool_executable_name("antigravity"), std::nullopt);
  EXPECT_TRUE(has_retry_marker("npm ERR! code ebusy"));
  EXPECT_FALSE(has_retry_marker("npm ERR! code E404"));
  std::vector<std::string> all = {"0.0.9", "0.1.0", "0.1.5", "1.0.0-preview.1", "1.0.0", "1.1.0-linux", "1.2.0-rc.1", "1.2.0"};
  EXPECT_EQ(filter_tool_versions("gemini", all), (std::vector<std::string>{"1.2.0", "1.0.0", "0.1.5", "0.1.0"}));
  EXPECT_EQ(filter_tool_versions("claude-code", all), (std::vector<std::string>{"1.2.0", "1.0.0", "0.0.9"}));
}

TEST(Install, SuccessReportsEachStepAndRecordsHistory) {
  FakeNpm npm("codex");
  test::TestDb db;
  npm.existing("codex", "1.0.0");
  auto r = install_tool_version(npm.app, db.store.get(), "codex", "");
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(*r, "安装成功: @openai/codex@latest");
  auto msgs = npm.messages();
  ASSERT_GE(msgs.size(), 6u);
  EXPECT_EQ(msgs[0], "npm: " + (npm.bin / "npm").string());
  EXPECT_EQ(msgs[1], "将安装到前缀: " + (npm.state / "prefix").string());
  EXPECT_EQ(msgs[2], "当前已安装: " + (npm.bin / "codex").string() + " (1.0.0)");
  EXPECT_EQ(msgs[3], "正在安装 @openai/codex@latest ...");
  EXPECT_EQ(msgs[4], "added 1 package\n");
  EXPECT_EQ(msgs.back(), "安装完成!");
  EXPECT_EQ(npm.stages(), (std::vector<std::string>{"npm", "prefix", "checking", "installing", "", "done"}));
  EXPECT_EQ(npm.install_calls(), (std::vector<std::string>{"install -g @openai/codex@latest"}));
  auto rows = db.conns->query("SELECT tool_id, version, previous_version, status, npm_package FROM tool_install_history");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"codex", "3.0.0", "1.0.0", "success", "@openai/codex"}));
  EXPECT_NE(test::read_text(npm.dir / "logs/brinvel-startup.log").find("[INSTALL] 安装完成!"), std::string::npos);

  // A requested version is recorded as requested.
  ASSERT_TRUE(install_tool_version(npm.app, db.store.get(), "codex", "2.5.0").ok());
  auto history = db.store->list_install_history("codex", 20).value();
  ASSERT_EQ(history.size(), 2u);
  auto pinned = std::find_if(history.begin(), history.end(), [](auto& h) { return h.version == "2.5.0"; });
  ASSERT_NE(pinned, history.end());
  EXPECT_EQ(pinned->previous_version, "3.0.0");
  EXPECT_EQ(db.store->list_install_history("codex", 1).value().size(), 1u);
}

TEST(Install, LeftoverConflictIsRetriedWithForceOnce) {
  FakeNpm npm("claude");
  test::TestDb db;
  npm.mode("eexist");
  auto r = install_tool_version(npm.app, db.store.get(), "claude-code", "2.0.0");
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(npm.install_calls(), (std::vector<std::string>{"install -g @anthropic-ai/claude-code@2.0.0",
                                                           "install -g --force @anthropic-ai/claude-code@2.0.0"}));
  EXPECT_TRUE(npm.said("检测到残留文件/链接冲突，正在用 --force 重试..."));
  EXPECT_TRUE(npm.said("当前未检测到该工具（按全新安装处理）"));
  EXPECT_EQ(npm.stages(), (std::vector<std::string>{"npm", "prefix", "checking", "installing", "retrying", "", "done"}));
}

TEST(Install, OtherFailuresAreNotForced) {
  FakeNpm npm("gemini");
  test::TestDb db;
  npm.mode("network");
  npm.existing("gemini", "0.5.0");
  auto r = install_tool_version(npm.app, db.store.get(), "gemini", "");
  ASSERT_FALSE(r.ok());
  // The failure names its cause once; npm's own lines went to the log.
  EXPECT_EQ(r.error().text().shown(words_for_test()), "安装失败: 无法连接 npm 仓库 (ETIMEDOUT)，请检查网络或代理");
  EXPECT_EQ(npm.install_calls().size(), 1u);
  EXPECT_TRUE(npm.said("该错误重试 --force 无济于事（无法连接 npm 仓库 (ETIMEDOUT)，请检查网络或代理）"));
  EXPECT_EQ(npm.messages().back(), "安装失败");
  EXPECT_EQ(npm.stages(),
            (std::vector<std::string>{"npm", "prefix", "checking", "installing", "retry_skipped", "", "failed"}));
  auto rows = db.conns->query("SELECT status, version FROM tool_install_history");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "failed");
  EXPECT_EQ(rows[0][1], "0.5.0");
}

TEST(Install, AGlobalPrefixTheUserMayNotWriteGoesToTheirOwn) {
  FakeNpm npm("codex");
  test::TestDb db;
  npm.mode("eacces");
  const std::string own = (npm.dir / "home/.npm-global").string();
  auto r = install_tool_version(npm.app, db.store.get(), "codex", "");
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(npm.install_calls(), (std::vector<std::string>{"install -g @openai/codex@latest",
                                                           "install -g --prefix " + own + " @openai/codex@latest"}));
  EXPECT_TRUE(npm.said("改为安装到用户自己的前缀 " + own));
  EXPECT_EQ(npm.stages(),
            (std::vector<std::string>{"npm", "prefix", "checking", "installing", "own_prefix", "", "done"}));
  // The agent is found where it went, through the PATH every child gets.
  EXPECT_EQ(locate_tool_executable("codex"), own + "/bin/codex");
  EXPECT_EQ(detect_tool_version("codex").value(), "3.0.0");
}

TEST(Install, NpmFailureCauses) {
  struct Case {
    const char* err;
    const char* cause;
  };
  const Case cases[] = {
      {"npm error code EACCES\nnpm error syscall mkdir\nnpm error path /usr/lib/node_modules/@anthropic-ai\n"
       "npm error A complete log of this run can be found in: /home/u/.npm/_logs/1.log\n",
       "没有写入权限: /usr/lib/node_modules/@anthropic-ai"},
      {"npm ERR! code E404\nnpm ERR! 404 Not Found - GET x\n", "npm 仓库里没有这个包或这个版本 (E404)"},
      {"npm error code ETARGET\nnpm error notarget No matching version found for a@9.9.9.\n",
       "npm 仓库里没有这个包或这个版本 (ETARGET)"},
      {"npm error code EAI_AGAIN\nnpm error request to x failed\n", "无法连接 npm 仓库 (EAI_AGAIN)，请检查网络或代理"},
      {"npm error code ENOSPC\n", "磁盘空间不足 (ENOSPC)"},
      {"npm error code EROFS\nnpm error path /usr/lib/node_modules\n", "npm 的安装目录在只读文件系统上 (EROFS)"},
      {"npm error code E401\nnpm error Unable to authenticate\n", "npm 仓库要求登录 (E401)，请检查仓库地址或登录信息"},
      {"npm error code E403\nnpm error 403 Forbidden - GET x\n", "npm 仓库拒绝了这次请求 (E403)，请检查仓库地址或代理"},
      {"npm error code EINTEGRITY\nnpm error sha512-x integrity checksum failed\n",
       "下载的包未通过校验 (EINTEGRITY)，请清理 npm 缓存后重试"},
      {"npm error code EBADENGINE\nnpm error engine Unsupported engine\n", "当前的 Node.js 不满足这个包的版本要求 (EBADENGINE)"},
      {"npm error code SELF_SIGNED_CERT_IN_CHAIN\nnpm error request to x failed, reason: self-signed certificate\n",
       "npm 仓库的证书未通过验证 (SELF_SIGNED_CERT_IN_CHAIN)，多半是代理或防火墙替换了证书"},
      {"npm error code EWHATEVER\nnpm error something odd\n", "npm 报错 EWHATEVER: npm error something odd"},
      {"segfault\n", "segfault"},
      {"", "npm 未说明原因"},
  };
  for (const auto& c : cases) EXPECT_EQ(npm_cause_of(c.err), c.cause) << c.err;
}

TEST(Install, AVersionNpmRemovedIsPutBack) {
  FakeNpm npm("codex");
  test::TestDb db;
  npm.mode("remove-old");
  npm.existing("codex", "1.0.0");
  auto r = install_tool_version(npm.app, db.store.get(), "codex", "9.0.0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "安装失败: npm ERR! broke\n（原有版本已被中断的安装摘除，恢复结果见上方日志）");
  EXPECT_EQ(npm.install_calls(),
            (std::vector<std::string>{"install -g @openai/codex@9.0.0", "install -g @openai/codex@1.0.0"}));
  EXPECT_TRUE(npm.said("安装被中断，且原有的 codex 已被 npm 摘除（" + (npm.bin / "codex").string()));
  EXPECT_TRUE(npm.said("已恢复到 @openai/codex@1.0.0"));
  EXPECT_EQ(npm.stages(), (std::vector<std::string>{"npm", "prefix", "checking", "installing", "retry_skipped", "",
                                                    "interrupted", "restored", "failed"}));
  EXPECT_TRUE(std::filesystem::exists(npm.bin / "codex"));
}

TEST(Install, UnknownToolsAndOpenCodeFromItsScript) {
  FakeNpm npm("opencode");
  test::TestDb db;
  EXPECT_EQ(install_tool_version(npm.app, db.store.get(), "grok", "").error().text().shown(words_for_test()), "未知工具: grok");
  auto home = npm.dir / "home";
  test::write_script(home / ".opencode/bin/opencode", "[ \"$1\" = upgrade ] && echo upgraded && exit 0; echo 'opencode 0.9.1'\n");
  npm.env.set("PATH", (home / ".opencode/bin").string() + ":/usr/bin:/bin");
  invalidate_enhanced_path_cache();
  test::write_script(npm.dir / "fake-shell", "echo \"PATH=" + npm.bin.string() + ":" + (home / ".opencode/bin").string() + ":/usr/bin:/bin\"\n");
  std::filesystem::remove(npm.bin / "opencode");

  auto pinned = install_tool_version(npm.app, db.store.get(), "opencode", "1.0.0");
  ASSERT_FALSE(pinned.ok());
  EXPECT_NE(pinned.error().text().shown(words_for_test()).find("只能升到最新版、不支持指定版本"), std::string::npos);
  EXPECT_TRUE(db.conns->query("SELECT * FROM tool_install_history").empty());

  auto upgraded = install_tool_version(npm.app, db.store.get(), "opencode", "");
  ASSERT_TRUE(upgraded.ok()) << upgraded.error().text().shown(words_for_test());
  EXPECT_EQ(*upgraded, "opencode 已升级到 0.9.1");
  auto stages = npm.stages();
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(stages.end() - 3, stages.end()),
            (std::vector<std::string>{"upgrading", "", "done"}));
  EXPECT_TRUE(npm.install_calls().empty());
  auto rows = db.conns->query("SELECT npm_package, status FROM tool_install_history");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "opencode(script)");
}

TEST(Install, VersionLists) {
  FakeNpm npm("claude");
  test::write_file(npm.state / "versions.json", R"(["0.0.1","0.1.2","1.0.0-beta.1","1.0.0","1.0.1"])");
  EXPECT_EQ(list_tool_versions("claude-code").value(), (std::vector<std::string>{"1.0.1", "1.0.0", "0.0.1"}));
  EXPECT_EQ(list_claude_versions().value(),
            (std::vector<std::string>{"1.0.1", "1.0.0", "1.0.0-beta.1", "0.1.2", "0.0.1"}));
  EXPECT_EQ(list_tool_versions("grok").error().text().shown(words_for_test()), "未知工具: grok");
  test::write_file(npm.state / "versions.json", R"({"not":"a list"})");
  EXPECT_EQ(list_tool_versions("codex").error().text().shown(words_for_test()).rfind("解析版本列表失败: ", 0), 0u);
  test::write_file(npm.state / "view-fails", "");
  // npm's many lines of its own English are read for their code, as an install's are.
  EXPECT_EQ(list_claude_versions().error().text().shown(words_for_test()), "npm view 失败: 无法连接 npm 仓库 (ENOTFOUND)，请检查网络或代理");
}

TEST(Install, ClaudeCodeInstallerRetriesOnceWithForce) {
  FakeNpm npm("claude");
  npm.mode("network");
  auto r = install_claude_code(npm.app, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "安装失败: 无法连接 npm 仓库 (ETIMEDOUT)，请检查网络或代理");
  EXPECT_EQ(npm.install_calls(), (std::vector<std::string>{"install -g @anthropic-ai/claude-code@latest",
                                                           "install -g --force @anthropic-ai/claude-code@latest"}));
  auto msgs = npm.messages(kClaudeInstallProgress.name);
  EXPECT_EQ(msgs.front(), "正在安装 @anthropic-ai/claude-code@latest ...");
  EXPECT_EQ(msgs[1], "安装失败，正在使用 --force 重试...");
  EXPECT_EQ(npm.stages(kClaudeInstallProgress.name), (std::vector<std::string>{"installing", "retrying", "", "failed"}));
  EXPECT_TRUE(npm.messages().empty());
  npm.mode("ok");
  EXPECT_EQ(install_claude_code(npm.app, std::string("2.1.0")).value(), "安装成功: @anthropic-ai/claude-code@2.1.0");
}

TEST(ScriptInstall, ProxiedDownloadOverHttpsThenRun) {
  FakeNpm npm("grok");
  auto settings = SettingsList{{"agents.grokInstallScriptUrl", "https://grok.example.test/cli/install.sh"},
                               {"network.proxy.grok", "true"}, {"network.proxyHost", "10.9.8.7"},
                               {"network.proxyPassword", "p@ss"}, {"network.proxyPort", "8899"},
                               {"network.proxyUsername", "u"}};
  test::TestDb db;
  auto store = std::make_shared<SqliteToolStore>(db.conns, [&]() -> Result<SettingsList> { return settings; });
  const std::string S = npm.state.string();
  test::write_script(npm.bin / "curl", "echo \"$*\" > " + S + "/curl.log\necho 'echo \"proxy=$HTTPS_PROXY\"; echo done'\n");
  auto r = install_with_script(npm.app, store.get(), grok_installer());
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(*r, "Grok Build CLI 安装完成");
  auto curl_args = test::read_text(npm.state / "curl.log");
  EXPECT_EQ(curl_args, "--proto =https --proto-redir =https --tlsv1.2 -fsSL https://grok.example.test/cli/install.sh\n");
  EXPECT_EQ(curl_args.find(" -k"), std::string::npos);
  auto msgs = npm.messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "正在安装 Grok Build CLI (grok) ...");
  EXPECT_EQ(msgs[1], "已开启「走代理」，安装脚本将通过代理 10.9.8.7:8899 下载");
  EXPECT_EQ(msgs[2], "proxy=http://u:p%40ss@10.9.8.7:8899\ndone\n");
  EXPECT_EQ(msgs[3], "安装完成！若未自动识别，请点「重新检测」。");
  EXPECT_EQ(npm.stages(), (std::vector<std::string>{"installing", "proxy", "", "done"}));
  auto rows = db.conns->query("SELECT tool_id, version, previous_version, status, npm_package FROM tool_install_history");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"grok", "latest", std::nullopt, "success", "grok"}));
  // The script's private copy is gone.
  EXPECT_TRUE(std::filesystem::is_empty(npm.dir / ("tmp/brinvel-install-" + std::to_string(::getuid()))));
}

// A store whose settings hold both script addresses, plus `extra`.
static std::shared_ptr<SqliteToolStore> store_with_urls(test::TestDb& db, SettingsList extra = {}) {
  extra.push_back({"agents.antigravityInstallScriptUrl", "https://agy.example.test/cli/install.sh"});
  extra.push_back({"agents.grokInstallScriptUrl", "https://grok.example.test/cli/install.sh"});
  return std::make_shared<SqliteToolStore>(db.conns, [extra]() -> Result<SettingsList> { return extra; });
}

TEST(ScriptInstall, CutOffDownloadIsNeverRun) {
  FakeNpm npm("agy");
  test::TestDb db;
  auto store = store_with_urls(db);
  const std::string S = npm.state.string();
  test::write_script(npm.bin / "curl", "echo 'touch " + S + "/ran'\necho 'curl: (18) transfer closed' >&2\nexit 18\n");
  auto r = install_with_script(npm.app, store.get(), antigravity_installer());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "安装失败: curl: (18) transfer closed\n");
  EXPECT_FALSE(std::filesystem::exists(npm.state / "ran"));
  auto rows = db.conns->query("SELECT tool_id, status, npm_package FROM tool_install_history");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"antigravity", "failed", "agy"}));
}

TEST(ScriptInstall, UnreachableHostAdviceDependsOnTheProxySwitch) {
  FakeNpm npm("agy");
  test::write_script(npm.bin / "curl", "echo 'curl: (6) Could not resolve host' >&2\nexit 6\n");
  test::TestDb plain_db;
  auto plain = store_with_urls(plain_db);
  auto r = install_with_script(npm.app, plain.get(), antigravity_installer());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()).rfind("安装失败：无法连接 ", 0), 0u) << r.error().text().shown(words_for_test());
  EXPECT_NE(r.error().text().shown(words_for_test()).find("无法连接 agy.example.test，"), std::string::npos) << r.error().text().shown(words_for_test());
  EXPECT_NE(r.error().text().shown(words_for_test()).find("「设置 → Antigravity」"), std::string::npos);
  EXPECT_NE(r.error().text().shown(words_for_test()).find("\n原始错误: curl: (6) Could not resolve host\n"), std::string::npos);

  test::TestDb db;
  auto proxied = store_with_urls(db, {{"network.proxy.antigravity", "true"}});
  EXPECT_EQ(install_with_script(npm.app, proxied.get(), antigravity_installer()).error().text().shown(words_for_test()),
            "安装失败: curl: (6) Could not resolve host\n");
  auto grok = install_with_script(npm.app, plain.get(), grok_installer());
  EXPECT_NE(grok.error().text().shown(words_for_test()).find("请在 Grok 设置中开启「走代理」后重试"), std::string::npos);
}

// Without its address a script installer refuses before anything runs and
// names the setting; an address that is not HTTPS is refused the same way.
TEST(ScriptInstall, UnsetOrNonHttpsAddressIsRefusedAtOnce) {
  FakeNpm npm("grok");
  const std::string S = npm.state.string();
  test::write_script(npm.bin / "curl", "touch " + S + "/curl-ran\n");
  struct Case {
    const ScriptInstaller* installer;
    SettingsList settings;
    std::string error;
  } cases[] = {
      {&grok_installer(), {}, "未设置 Grok Build CLI (grok) 的安装脚本地址：请在设置项 agents.grokInstallScriptUrl"},
      {&antigravity_installer(), {{"agents.antigravityInstallScriptUrl", "  "}},
       "未设置 Antigravity CLI (agy) 的安装脚本地址：请在设置项 agents.antigravityInstallScriptUrl"},
      {&grok_installer(), {{"agents.grokInstallScriptUrl", "http://grok.example.test/cli/install.sh"}},
       "安装脚本地址必须是 HTTPS 地址（设置项 agents.grokInstallScriptUrl）: http://grok.example.test/cli/install.sh"},
      {&antigravity_installer(), {{"agents.grokInstallScriptUrl", "https://grok.example.test/cli/install.sh"}},
       "未设置 Antigravity CLI (agy) 的安装脚本地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    test::TestDb db;
    auto settings = c.settings;
    auto store = std::make_shared<SqliteToolStore>(db.conns, [settings]() -> Result<SettingsList> { return settings; });
    auto r = install_with_script(npm.app, store.get(), *c.installer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().shown(words_for_test()).rfind(c.error, 0), 0u) << r.error().text().shown(words_for_test());
    auto info = tool_installer_info(store.get(), c.installer->tool_id);
    EXPECT_TRUE(info.script);
    EXPECT_FALSE(info.ready);
    EXPECT_EQ(info.setting_key, std::string(c.installer->setting->key()));
    ASSERT_TRUE(info.message);
    EXPECT_EQ(info.message->shown(words_for_test()), r.error().text().shown(words_for_test()));
    EXPECT_EQ(db.conns->query("SELECT * FROM tool_install_history").size(), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(npm.state / "curl-ran"));
  EXPECT_TRUE(npm.messages().empty());
  EXPECT_FALSE(install_with_script(npm.app, nullptr, grok_installer()).ok());

  test::TestDb db;
  auto configured = store_with_urls(db);
  auto ready = tool_installer_info(configured.get(), "grok");
  EXPECT_TRUE(ready.ready);
  EXPECT_EQ(ready.message, std::nullopt);
  auto npm_tool = tool_installer_info(nullptr, "codex");
  EXPECT_FALSE(npm_tool.script);
  EXPECT_TRUE(npm_tool.ready);
  EXPECT_EQ(npm_tool.setting_key, std::nullopt);
}

TEST(NpmPrefix, AnswersNpmsGlobalPrefixTrimmed) {
  FakeNpm npm("codex");
  auto r = npm_global_prefix();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(*r, (npm.state / "global").string());
  EXPECT_NE(test::read_text(npm.state / "npm.log").find("config get prefix"), std::string::npos);
  test::write_file(npm.state / "config-fails", "");
  auto failed = npm_global_prefix();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().shown(words_for_test()), "获取 npm 全局路径失败");
}

namespace {

TEST(Install, StepFailuresAreWordedByTheirKind) {
  struct Case {
    AppError failure;
    std::uint64_t limit;
    std::string text;
  } cases[] = {
      {AppError::start_failed("No such file or directory (os error 2)"), 60,
       "启动子进程失败: No such file or directory (os error 2)"},
      {AppError::timed_out("npm: 300 s"), 300, "操作超时（超过 300 秒仍未完成，可能是网络异常或镜像不可达）"},
      {AppError::io("Interrupted system call (os error 4)"), 60, "执行子进程失败: Interrupted system call (os error 4)"},
      {AppError("something else"), 60, "something else"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_failure_text(c.failure, c.limit).shown(words_for_test()), c.text) << c.text;
}

TEST(Install, AProgramThatCannotStartIsNamedByTheStep) {
  TempDir dir;
  ScopedEnv env;
  // npm and the agent are found first on the path, but their interpreter
  // does not exist, so neither can be started.
  auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  for (const char* name : {"npm", "codex"}) {
    test::write_file(bin / name, "#!/nonexistent/brinvel-interpreter\n");
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
  test::use_fake_login_shell(env, dir, bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(detect_tool_version("codex").error().text().shown(words_for_test()), "检测版本失败: No such file or directory (os error 2)");
  EXPECT_EQ(list_tool_versions("codex").error().text().shown(words_for_test()), "执行 npm 失败: No such file or directory (os error 2)");
}

}  // namespace
