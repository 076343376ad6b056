// The dangerous-command guard: its settings entry, its exchange directory and
// answers, the watcher, and the real hook script under node (detection rules,
// allowed, refused, not picked up); the compaction hook's output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/process.h"
#include "base/testing.h"
#include "claude_chat/danger_guard.h"
#include "claude_chat/settings_files.h"
#include "platform/settings_store.h"

namespace brinvel::claude_chat {
namespace {

namespace stdfs = std::filesystem;

// Reads the file anew on each call, so the assertions see what the last install or uninstall left
// on disk, not a document held in memory.
Json settings_of(const testing::TempDir& d) { return Json::parse(testing::read_text(d / "settings.json")); }

TEST(DangerGuardInstall, KeepsOtherEntriesAndLeavesOneGuard) {
  testing::TempDir d;
  // The second entry is a guard installed under another path. It has to be recognised by the
  // script name in its command, because the path differs from the one this install writes.
  testing::write_text(d / "settings.json",
                      R"({"model":"x","hooks":{"PreToolUse":[{"matcher":"A","hooks":[{"type":"command","command":"a"}]},)"
                      R"({"matcher":"Bash|PowerShell","hooks":[{"command":"node old/dangerous-command-guard.cjs"}]},)"
                      R"({"matcher":"B","hooks":[]}],"Stop":[]}})");
  // The second call must find the entry of the first and replace it. Appending without looking
  // would leave four entries here.
  ASSERT_TRUE(install_danger_guard(d.path()).ok());
  ASSERT_TRUE(install_danger_guard(d.path()).ok());
  auto doc = settings_of(d);
  auto& pre = doc["hooks"]["PreToolUse"];
  // Three entries went in and three come out, but not the same ones: the old guard is dropped and
  // the new one goes to the end, so B moves from index 2 to index 1.
  ASSERT_EQ(pre.size(), 3u);
  EXPECT_EQ(pre[0]["matcher"], "A");
  EXPECT_EQ(pre[1]["matcher"], "B");
  // The script path stands in quotes, so that a config directory with a space in its name stays
  // one argument to node.
  EXPECT_EQ(pre[2]["hooks"][0]["command"], "node \"" + (d / "hooks" / kGuardScriptName).string() + "\"");
  EXPECT_EQ(pre[2]["hooks"][0]["timeout"], 130000);
  EXPECT_EQ(doc["model"], "x");
  EXPECT_TRUE(doc["hooks"].contains("Stop"));
  // Two installs have run by now, so this shows only that a backup is kept, not which of the
  // former documents it holds.
  EXPECT_TRUE(stdfs::exists(d / "settings.json.bak"));
  EXPECT_TRUE(danger_guard_installed(d.path()));
  // Installed is what settings.json says, not whether the script is there.
  stdfs::remove(d / "hooks" / kGuardScriptName);
  EXPECT_TRUE(danger_guard_installed(d.path()));
  // A refresh alone puts the deleted script back, with exactly the embedded text and without
  // another install.
  refresh_danger_guard_script(d.path());
  EXPECT_EQ(testing::read_text(d / "hooks" / kGuardScriptName), guard_script_text());
  ASSERT_TRUE(uninstall_danger_guard(d.path()).ok());
  // Only the guard's entry goes: three less one leaves A and B.
  EXPECT_EQ(settings_of(d)["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_FALSE(danger_guard_installed(d.path()));
}

TEST(DangerGuardInstall, OddDocuments) {
  struct Case {
    const char* content;  // nullptr: no file
    bool install_ok;
  };
  // A missing file, one with just a byte order mark and blanks, and a "hooks" or "PreToolUse" of
  // the wrong kind are all built upon. A top-level array and broken JSON are refused, since
  // writing there would discard what the user has.
  const Case cases[] = {{nullptr, true}, {R"({"hooks":"text"})", true}, {R"({"hooks":{"PreToolUse":{}}})", true},
                        {"\xEF\xBB\xBF  ", true},  {"[1]", false},                           {"{broken", false}};
  for (const auto& c : cases) {
    // A new directory for each case keeps the settings and script of one install from reaching the
    // next.
    testing::TempDir d;
    if (c.content) testing::write_text(d / "settings.json", c.content);
    auto r = install_danger_guard(d.path());
    EXPECT_EQ(r.ok(), c.install_ok) << (c.content ? c.content : "<none>");
    if (r.ok()) {
      // However odd the start, the result is a proper array with the guard as its single entry; a
      // member of the wrong kind gives way to one of the right kind.
      EXPECT_EQ(settings_of(d)["hooks"]["PreToolUse"].size(), 1u);
    } else if (std::string(c.content) == "[1]") {
      EXPECT_EQ(r.error().text().shown(words_for_test()), (d / "settings.json").string() + " 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）");
      // A refusal leaves the file byte for byte as it was.
      EXPECT_EQ(testing::read_text(d / "settings.json"), "[1]");
    } else {
      // rfind with position 0 tests for a prefix. What follows it is the parser's own wording,
      // which is not pinned.
      EXPECT_EQ(r.error().text().shown(words_for_test()).rfind("解析 JSON 失败: ", 0), 0u) << r.error().text().shown(words_for_test());
    }
  }
  // Uninstalling where nothing was ever installed succeeds and must not create a settings file as
  // a side effect.
  testing::TempDir none;
  ASSERT_TRUE(uninstall_danger_guard(none.path()).ok());
  EXPECT_FALSE(stdfs::exists(none / "settings.json"));
}

TEST(DangerGuardExchange, AnswersAndTheWatcher) {
  testing::TempDir t;
  auto dir = t / "guard";
  // The id becomes part of a file name, "<id>.res.json", so an empty id, a dot, a path separator
  // or a letter outside ASCII is refused.
  for (const char* bad : {"", "../x", "a.b", "a/b", "ü"})
    EXPECT_EQ(respond_danger_command(dir, bad, true).error().text().shown(words_for_test()), "非法的确认 id") << bad;
  // An id longer than the guard ever sends is refused in words before it
  // becomes a file name (the system's "File name too long" never reaches the caller).
  const auto too_long = respond_danger_command(dir, std::string(100000, 'a'), true);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().text().shown(words_for_test()), "参数无效: 确认 id 过长（100000 字节），不是危险命令确认发出的 id");
  // The ids are checked before the disk is touched: after all the refusals above not even the
  // exchange directory exists.
  EXPECT_FALSE(stdfs::exists(dir));
  // The first accepted answer creates the directory. 64 characters pass and 100000 do not; where
  // between them the limit lies is not fixed here.
  ASSERT_TRUE(respond_danger_command(dir, std::string(64, 'a'), true).ok());
  ASSERT_TRUE(respond_danger_command(dir, "abc", true).ok());
  EXPECT_EQ(testing::read_text(dir / "abc.res.json"), R"({"approved":true})");
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link standing where the directory should be
  // would not pass with its target's mode.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second answer to the same id replaces the first, so the file ends with false rather than
  // keeping the earlier true.
  ASSERT_TRUE(respond_danger_command(dir, "abc", false).ok());
  EXPECT_EQ(testing::read_text(dir / "abc.res.json"), R"({"approved":false})");

  // The one request that meets the format. Each of the next three departs from it in a single way:
  // "ts" as text, no "sessionId", and text after the closing brace.
  testing::write_text(dir / "good.req.json", R"({"id":"good","command":"rm -rf x","label":"L","sessionId":"s","ts":5})");
  testing::write_text(dir / "textts.req.json", R"({"id":"a","command":"c","label":"L","sessionId":"s","ts":"5"})");
  testing::write_text(dir / "nosession.req.json", R"({"id":"a","command":"c","label":"L","ts":5})");
  testing::write_text(dir / "trailing.req.json", R"({"id":"a","command":"c","label":"L","sessionId":"","ts":5} x)");
  // A name ending in ".req.tmp" stands for a request still being written; the watcher must neither
  // read nor remove it.
  testing::write_text(dir / "half.req.tmp", "{");
  // The target receives a well-formed request on the next line, so being a link is the only reason
  // left for the watcher to pass this entry over.
  stdfs::create_symlink(t / "elsewhere", dir / "link.req.json");
  testing::write_text(t / "elsewhere", R"({"id":"evil","command":"c","label":"L","sessionId":"","ts":5})");
  std::vector<Json> emitted;
  danger_watch_pass(dir, [&](const DangerRequest&, const Json& p) { emitted.push_back(p); });
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], Json::parse(R"({"id":"good","command":"rm -rf x","label":"L","sessionId":"s","ts":5})"));
  // A pass consumes accepted and rejected requests alike, so a bad one is not met again on the
  // next pass. symlink_status is needed for the link: a check that follows it would look at the
  // target instead.
  for (const char* gone : {"good.req.json", "textts.req.json", "nosession.req.json", "trailing.req.json", "link.req.json"})
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / gone))) << gone;
  EXPECT_TRUE(stdfs::exists(dir / "half.req.tmp"));
  // Answers stay in place, because it is the hook and not the watcher that has to read them.
  EXPECT_TRUE(stdfs::exists(dir / "abc.res.json"));

  // A directory open to others is refused, answers included.
  ::chmod(dir.c_str(), 0755);
  // The id is the same one that was accepted twice above, so the refusal comes from the
  // directory's mode of 0755 alone.
  EXPECT_FALSE(respond_danger_command(dir, "abc", true).ok());
}

// ---- the hook script under node -------------------------------------------------

bool node_present() {
  const char* path = std::getenv("PATH");
  if (process::find_in_path("node", path ? path : "")) return true;
  // Both the list and the name are wrapped in commas, so only whole names match: "node,git"
  // becomes ",node,git," and contains ",node,", while "nodejs" does not match.
  const char* skip = std::getenv("BRINVEL_SKIP_PEERS");
  if (skip && ("," + std::string(skip) + ",").find(",node,") != std::string::npos) return false;
  // Without an explicit request to skip, a missing node counts as a failure, so these cases cannot
  // drop out unnoticed. The caller still stops at its own skip line.
  ADD_FAILURE() << "node is missing (BRINVEL_SKIP_PEERS=node skips these cases)";
  return false;
}

process::RunOutput run_node(const stdfs::path& script, std::vector<std::string> args, const std::string& input,
                            std::map<std::string, std::optional<std::string>> env = {}) {
  process::Command cmd("node", {script.string()});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = std::move(env);
  process::RunOptions o;
  // Above the hook's own longest wait (two minutes): only a hang reaches it.
  o.timeout = std::chrono::minutes(10);
  o.stdin_data = input;
  auto r = process::run(cmd, o);
  // A run that fails is recorded here, and the caller goes on with an empty output instead of
  // reading a value that is not there.
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : process::RunOutput{};
}

TEST(DangerGuardScript, Rules) {
  if (!node_present()) GTEST_SKIP() << "skipped on request: node (BRINVEL_SKIP_PEERS)";
  testing::TempDir d;
  testing::write_text(d / "guard.cjs", guard_script_text());
  // Each command stands beside the id of the rule it must hit, or an empty string for none.
  // Several differ by little: "chmod -r" is harmless to the guard and "chmod -R" with 000 is not,
  // and "rm -r" without -f falls to another rule than "rm -r -f".
  const std::pair<const char*, const char*> cases[] = {
      {"rm -r -f build", "rm-rf"},           {"rm -r build", "ps-remove-recurse"},
      {"rm file.txt", ""},                   {"git clean -n", ""},
      {"git clean -fd", "git-clean-force"},  {"git reset --hard HEAD~1", "git-reset-hard"},
      {"chmod -r 000 x", ""},                {"chmod -R 000 x", "chmod-recursive-000"},
      {"   ", ""},                           {"sudo rm --no-preserve-root -x /", "rm-no-preserve-root"},
      {"dd if=a of=/dev/sda", "dd-to-device"}, {"echo > /dev/nvme0n1", "overwrite-device"},
      {":(){ :|:& };:", "fork-bomb"},        {"psql -c 'DROP TABLE users'", "sql-drop"},
      {"format c:", "win-format"},           {"mkfs.ext4 /dev/sdb1", "mkfs"},
      {"del /s x", "win-del-recursive"},     {"rmdir /s x", "win-rd-recursive"},
      {"[System.IO.Directory]::Delete('x')", "ps-dotnet-delete"},
  };
  // The comparison is exact, so --detect must print the bare rule id with no line feed after it.
  for (auto [command, rule] : cases)
    EXPECT_EQ(run_node(d / "guard.cjs", {"--detect", command}, "").out, rule) << command;
}

TEST(DangerGuardScript, AllowedRefusedAndNotPickedUp) {
  if (!node_present()) GTEST_SKIP() << "skipped on request: node (BRINVEL_SKIP_PEERS)";
  testing::TempDir d;
  testing::write_text(d / "guard.cjs", guard_script_text());
  // The hook gets TMPDIR through this map and the test process through the guard below. Both must
  // hold the same value, or the two sides would look for requests in different directories.
  std::map<std::string, std::optional<std::string>> env = {{"TMPDIR", d.path().string()},
                                                           {"BRINVEL_SESSION_ID", "chat-1"}};
  testing::EnvGuard tmp;
  tmp.set("TMPDIR", d.path().string());
  // Has to come after TMPDIR is set, since the directory is worked out from the environment of
  // this process.
  const auto dir = danger_guard_dir();
  const std::string input = R"({"tool_name":"Bash","tool_input":{"command":"rm -rf build"}})";

  // Answered requests: the window's few seconds to pick a request up are
  // given to this test's watcher as a ceiling a hang alone reaches, since on
  // a busy machine node's start and the watcher's first look can take longer.
  auto answered_env = env;
  answered_env["BRINVEL_TEST_AUTOMATION"] = "1";
  answered_env["BRINVEL_GUARD_TEST_PICKUP_MS"] = "300000";
  for (bool approve : {true, false}) {
    // run_node blocks until the hook exits, and the hook exits only once it is answered or gives
    // up, so the answer has to come from a second thread.
    std::thread answerer([&] {
      testing::wait_until([&] {
        // Starts as false in each pass, so the wait repeats until a pass really finds the request;
        // passes before node has started find nothing.
        bool done = false;
        danger_watch_pass(dir, [&](const DangerRequest& r, const Json&) {
          EXPECT_EQ(r.command, "rm -rf build");
          EXPECT_EQ(r.session_id, "chat-1");
          EXPECT_EQ(r.id.size(), 16u);
          EXPECT_TRUE(respond_danger_command(dir, r.id, approve).ok());
          done = true;
        });
        return done;
      }, std::chrono::minutes(5));
    });
    auto out = run_node(d / "guard.cjs", {}, input, answered_env);
    // The thread holds the loop's variable by reference, so it must end before the next round
    // begins.
    answerer.join();
    if (approve) {
      // Exit code 0 lets Claude Code run the command. Code 2 blocks it and hands the hook's stderr
      // to the model, which is why the refusal text is checked below.
      EXPECT_EQ(out.status.code, 0);
      EXPECT_EQ(out.err, "");
    } else {
      EXPECT_EQ(out.status.code, 2);
      EXPECT_NE(out.err.find("命中规则：rm 递归强制删除（-rf）"), std::string::npos) << out.err;
      EXPECT_NE(out.err.find("命令：rm -rf build\n\n【重要，必须遵守】"), std::string::npos) << out.err;
    }
  }
  // Nobody picks the request up: after 4 s the hook refuses and leaves nothing behind.
  auto out = run_node(d / "guard.cjs", {}, input, env);
  EXPECT_EQ(out.status.code, 2);
  // The hook has to take back its own request when it gives up; otherwise a watcher starting later
  // would ask about a command that was already refused.
  for (auto& e : stdfs::directory_iterator(dir))
    EXPECT_FALSE(e.path().string().ends_with(".req.json")) << e.path();
  // Picked up but never answered: the whole wait (shortened for the test) ends in a refusal.
  env["BRINVEL_TEST_AUTOMATION"] = "1";
  env["BRINVEL_GUARD_TEST_WAIT_MS"] = "1500";
  std::thread picker([&] {
    testing::wait_until([&] {
      bool seen = false;
      // The pass takes the request file away, which counts as picked up, but the callback writes
      // no answer. The hook therefore gets past its pickup limit and runs into the longer wait.
      danger_watch_pass(dir, [&](const DangerRequest&, const Json&) { seen = true; });
      return seen;
    }, std::chrono::milliseconds(5000));
  });
  auto unanswered = run_node(d / "guard.cjs", {}, input, env);
  picker.join();
  EXPECT_EQ(unanswered.status.code, 2);
  // No dangerous command, or input that is not JSON: no question at all.
  EXPECT_EQ(run_node(d / "guard.cjs", {}, R"({"tool_input":{"command":"ls -la"}})", env).status.code, 0);
  // Input the hook cannot read leads to no question and no refusal: it exits with 0.
  EXPECT_EQ(run_node(d / "guard.cjs", {}, "not json", env).status.code, 0);
}

TEST(CompactHookScript, WritesTheLanguageInstructionFromTheFirstFileThatHasOne) {
  if (!node_present()) GTEST_SKIP() << "skipped on request: node (BRINVEL_SKIP_PEERS)";
  testing::TempDir config, project;
  stdfs::create_directories(config / "hooks");
  testing::write_text(config / "hooks" / kCompactScriptName, compact_script_text());
  testing::write_text(config / "settings.json", R"({"language":"English"})");
  const auto script = config / "hooks" / kCompactScriptName;
  // The path is joined into the JSON without escaping, which works as long as the temporary
  // directory's name has no quote or backslash.
  const std::string input = R"({"cwd":")" + project.path().string() + R"("})";
  auto out = run_node(script, {}, input);
  EXPECT_EQ(out.status.code, 0);
  // The whole output is compared, so a line feed at the end would fail as well.
  EXPECT_EQ(out.out,
            "Write the entire summary in English: every section heading, explanation, task and next step. When listing "
            "the user's messages, quote them verbatim in their original language instead of translating them. Keep "
            "code identifiers, file paths, commands and error messages in their original form.");
  stdfs::create_directories(project / ".claude");
  // The project's file wins over the config directory's "English". Its byte order mark is skipped
  // and the blanks around the name are trimmed.
  testing::write_text(project / ".claude" / "settings.json", "\xEF\xBB\xBF{\"language\":\" 简体中文 \"}");
  EXPECT_EQ(run_node(script, {}, input).out.rfind("Write the entire summary in 简体中文: ", 0), 0u);
  // Inside the raw literal \n is a JSON escape, so the name holds a real line feed. Such a name is
  // passed over and the search goes on to the project's settings.json.
  testing::write_text(project / ".claude" / "settings.local.json", R"({"language":"bad\nname"})");
  EXPECT_EQ(run_node(script, {}, input).out.rfind("Write the entire summary in 简体中文: ", 0), 0u);
  // A number is no language name, and the input names no project, so nothing is printed. The
  // script still exits with 0.
  testing::write_text(config / "settings.json", R"({"language":5})");
  auto none = run_node(script, {}, "not json");
  EXPECT_EQ(none.status.code, 0);
  EXPECT_EQ(none.out, "");
}

TEST(ReplyLanguage, SetClearDefaultAndTheHook) {
  testing::TempDir d;
  // The settled mark as the store keeps it.
  platform::MemorySettingsStore stored;
  // Both functions hold the store by reference, so it must outlive the settings object.
  SettingAccess settings{[&] { return stored.get(kDefaultSettledKey); },
                         [&] { return stored.set(kDefaultSettledKey, true); }};
  EXPECT_EQ(set_claude_reply_language(d.path(), settings, std::string("a\tb")).error().text().shown(words_for_test()),
            "语言名称不能包含换行或控制字符");
  EXPECT_EQ(set_claude_reply_language(d.path(), settings, std::string(41, 'x'))
                .error()
                .text()
                .shown(words_for_test()),
            "语言名称过长（最多 40 个字符）");
  // Forty characters of three bytes each make 120 bytes. Passing shows that the limit counts
  // characters, while 41 plain letters are one too many.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "中";
  EXPECT_TRUE(set_claude_reply_language(d.path(), settings, forty).ok());
  // Trimming comes before the check for control characters: the line feed at the end is dropped,
  // whereas the tab inside "a\tb" was refused.
  auto set = set_claude_reply_language(d.path(), settings, std::string(" English\n"));
  ASSERT_TRUE(set.ok()) << set.error().text().shown(words_for_test());
  EXPECT_EQ(set.value().value, "English");
  EXPECT_TRUE(set.value().compact_hook_installed);
  // An explicit choice settles the matter, so that a later default does not override it.
  EXPECT_TRUE(stored.get(kDefaultSettledKey).value());
  EXPECT_TRUE(stdfs::exists(d / "hooks" / kCompactScriptName));
  // A second synchronisation writes nothing.
  auto before = stdfs::last_write_time(d / "settings.json");
  ASSERT_TRUE(sync_compact_language_hook(d.path()).ok());
  EXPECT_EQ(stdfs::last_write_time(d / "settings.json"), before);
  // The user's own command in the same entry survives clearing.
  auto doc = settings_of(d);
  // One entry now holds two commands, the app's and the user's. Clearing has to take out the
  // single command, not the entry around it.
  doc["hooks"]["PreCompact"][0]["hooks"].push_back({{"type", "command"}, {"command", "mine"}});
  testing::write_text(d / "settings.json", doc.dump());
  auto cleared = set_claude_reply_language(d.path(), settings, std::nullopt);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared.value().value, std::nullopt);
  EXPECT_EQ(settings_of(d)["hooks"]["PreCompact"], Json::parse(R"([{"hooks":[{"type":"command","command":"mine"}]}])"));
  EXPECT_FALSE(stdfs::exists(d / "hooks" / kCompactScriptName));

  testing::TempDir fresh;
  // The mark left by the explicit choices above is removed first, as it would keep the default
  // from being applied.
  ASSERT_TRUE(stored.remove(kDefaultSettledKey).ok());
  ASSERT_TRUE(apply_claude_reply_language_default(fresh.path(), settings, "en-US").ok());
  // An English locale changes nothing and leaves the mark unset, so the default can still take
  // effect on a later call with another locale.
  EXPECT_FALSE(stored.get(kDefaultSettledKey).value());
  // The locale is trimmed before it is matched. This time the language is written and the mark is
  // set.
  ASSERT_TRUE(apply_claude_reply_language_default(fresh.path(), settings, " zh-CN ").ok());
  EXPECT_EQ(settings_of(fresh)["language"], "简体中文");
  EXPECT_TRUE(stored.get(kDefaultSettledKey).value());
}

}  // namespace
}  // namespace brinvel::claude_chat
