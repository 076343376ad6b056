// Commit-message drafts: reading the agent's answer (JSON, fenced JSON,
// plain text), the streamed reader, and the run itself with fake agents for
// the paths a real one rarely takes (failures with and without output, an
// empty answer, a dropped request), each leaving no patch file behind; the
// patch file is 0600 in a 0700 folder and the agent's input is /dev/null.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/testing.h"
#include "git/commit_message.h"

namespace brinvel::git {
namespace {

namespace stdfs = std::filesystem;

TEST(CommitAnswer, JsonFencedAndPlainText) {
  auto a = read_commit_answer(R"({"commits":[{"files":["a.cpp"],"message":"feat(git): 新增视图\n\n正文"},{"message":"fix: 修复"}]})");
  EXPECT_TRUE(a.parsed);
  ASSERT_EQ(a.commits.size(), 2u);
  EXPECT_EQ(a.commits[0].files, std::vector<std::string>{"a.cpp"});
  EXPECT_EQ(a.commits[0].message, "feat(git): 新增视图\n\n正文");
  EXPECT_TRUE(a.commits[1].files.empty());

  auto fenced = read_commit_answer("```json\n以下：{\"commits\":[{\"files\":[],\"message\":\"docs: x\"}]}\n```");
  EXPECT_TRUE(fenced.parsed);
  EXPECT_EQ(fenced.commits[0].message, "docs: x");

  auto plain = read_commit_answer(
      "Here you go:\n1. feat(ui): add the git view\n\n   with a body line\n2. `fix: repair diff`\n"
      "feat(ui): add the git view\n建议分开提交\n");
  EXPECT_FALSE(plain.parsed);
  ASSERT_EQ(plain.commits.size(), 2u);
  EXPECT_EQ(plain.commits[0].message, "feat(ui): add the git view\n\n   with a body line");
  EXPECT_EQ(plain.commits[1].message, "fix: repair diff");

  auto nothing = read_commit_answer("I cannot tell.");
  EXPECT_FALSE(nothing.parsed);
  ASSERT_EQ(nothing.commits.size(), 1u);
  EXPECT_EQ(nothing.commits[0].message, "I cannot tell.");
  auto empty_list = read_commit_answer("{\"commits\":[]}\nchore: tidy");
  EXPECT_FALSE(empty_list.parsed);
  EXPECT_EQ(empty_list.commits[0].message, "chore: tidy");
  auto bad_type = read_commit_answer(R"({"commits":[{"message":5}]})");
  EXPECT_FALSE(bad_type.parsed);

  EXPECT_EQ(strip_code_fence("  ```\nbody\n```  "), "body");
  EXPECT_EQ(strip_code_fence("```only"), "```only");
  EXPECT_EQ(commit_header_key("feat(ui)!: x\nbody"), "feat(ui)");
  EXPECT_EQ(commit_header_key("no colon"), std::nullopt);
}

TEST(CommitAnswer, StreamJsonReaderAndPrompts) {
  agents::AnswerReader r(true);
  EXPECT_FALSE(r.feed("not json"));
  EXPECT_FALSE(r.feed(R"({"type":"system"})"));
  EXPECT_TRUE(r.feed(R"({"type":"content_block_delta","delta":{"text":"{\"com"}})"));
  EXPECT_TRUE(r.feed(R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"},{"type":"tool_use"},{"type":"text","text":"B"}]}})"));
  EXPECT_EQ(r.answer(), "AB");
  EXPECT_TRUE(r.feed(R"({"type":"result","result":"final"})"));
  EXPECT_EQ(r.answer(), "final");
  agents::AnswerReader plain(false);
  plain.feed("one");
  plain.feed("   ");
  plain.feed("two");
  EXPECT_EQ(plain.answer(), "one\ntwo");

  auto with = commit_instructions(std::string("  fix: 登录 "), std::nullopt);
  EXPECT_TRUE(with.ends_with("用户已经写的开头（请尽量延续这个语气/方向）：\nfix: 登录"));
  EXPECT_EQ(commit_prompt("claude-code", "/p/diff.patch", "d", "I").rfind("请用 Read 工具读取 /p/diff.patch 这个", 0), 0u);
  auto gem = commit_prompt("gemini", "/p", std::string(7000, 'x'), "I");
  EXPECT_NE(gem.find("[diff 过长，已截断 1000 字符]"), std::string::npos);
  // No agent is told to skip its approvals or its sandbox.
  for (const char* p : {"claude-code", "codex", "gemini", "grok", "kimi-code", "codebuddy", "pi", "opencode"}) {
    for (const auto& a : agents::agent_call(p, "x").args) {
      EXPECT_EQ(a.find("dangerously"), std::string::npos) << p;
      EXPECT_NE(a, "--always-approve") << p;
      EXPECT_NE(a, "--yolo") << p;
    }
  }
}

// The drafted messages come back in the language they are asked in: a person
// reading English gets the whole request in English, a Chinese one the
// program's Chinese request.
TEST(CommitAnswer, InstructionsInTheReadersLanguage) {
  const auto has_han = [](const std::string& text) {
    for (unsigned char c : text)
      if (c >= 0xE4 && c <= 0xE9) return true;  // the lead byte of U+4E00..U+9FFF
    return false;
  };
  const auto english = commit_instructions(std::string("  fix: login "), std::nullopt, db::Language::English);
  EXPECT_FALSE(has_han(english)) << english;
  EXPECT_NE(english.find("Write every message in English"), std::string::npos);
  EXPECT_TRUE(english.ends_with("continue its tone and direction):\nfix: login"));
  for (const char* provider : {"claude-code", "gemini", "codex"}) {
    const auto prompt = commit_prompt(provider, "/p/diff.patch", std::string(7000, 'x'), english, db::Language::English);
    EXPECT_FALSE(has_han(prompt)) << provider;
    EXPECT_NE(prompt.find("English commit messages"), std::string::npos) << provider;
  }
  EXPECT_NE(commit_prompt("gemini", "/p", std::string(7000, 'x'), "I", db::Language::English)
                .find("[diff too long, 1000 characters cut]"),
            std::string::npos);
  EXPECT_TRUE(has_han(commit_instructions(std::nullopt, std::nullopt)));
  EXPECT_EQ(commit_instructions(std::nullopt, std::nullopt, db::Language::Chinese),
            commit_instructions(std::nullopt, std::nullopt));
}

TEST(CommitAnswer, TarvoDetection) {
  testing::TempDir d;
  EXPECT_EQ(detect_tarvo_project((d / "missing").string()), std::nullopt);
  EXPECT_EQ(detect_tarvo_project(d.path().string()), std::nullopt);
  stdfs::create_directories(d / "tarvo-modules");
  stdfs::create_directories(d / ".claude");
  testing::write_text(d / ".claude/framework-config.json", "{}");
  auto hit = detect_tarvo_project(d.path().string());
  ASSERT_TRUE(hit);
  EXPECT_NE(commit_instructions(std::nullopt, hit).find("【" + hit->first + " 专属规则"), std::string::npos);
  // In English the framework's platform prefixes stay its own markers.
  auto english = commit_instructions(std::nullopt, hit, db::Language::English);
  EXPECT_NE(english.find("[" + hit->first + " rules"), std::string::npos);
  EXPECT_NE(english.find("prefix `后端 `"), std::string::npos);
}


// Fake agents: shell scripts standing in for the agent executable.
struct FakeAgent {
  testing::TempDir dir;
  stdfs::path folder = dir / "patches";
  std::string program;
  explicit FakeAgent(const std::string& body) {
    program = (dir / "agent").string();
    testing::write_script(program, "#!/bin/bash\n" + body);
  }
  DraftRequest request(const std::string& provider = "codex") const {
    DraftRequest r;
    r.provider = provider;
    r.project_path = dir.path().string();
    r.diff = "diff --git a/x b/x\n+y\n";
    r.program = program;
    r.patch_folder = folder;
    return r;
  }
  bool no_patches_left() const { return stdfs::is_empty(folder); }
};

TEST(CommitDraftRun, FailurePathsLeaveNoPatch) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  } cases[] = {
      {"stderr", "echo boom >&2; exit 3", "codex CLI 失败 (exit=3): boom"},
      {"partial", "echo 'feat: half'; exit 1", "codex CLI 失败 (exit=1)，部分输出：feat: half"},
      {"silent", "exit 2", "codex CLI 失败 (exit=2)，无任何输出。可能原因：\n1) CLI 未安装或不在 PATH"},
      {"signal", "kill -9 $$", "codex CLI 失败 (exit=signal)，无任何输出。"},
      {"empty answer", "echo '   '; echo note >&2", "codex CLI 退出 0 但未生成任何内容（stderr: note）"},
  };
  for (const auto& c : cases) {
    FakeAgent agent(c.body);
    auto r = generate_commit_message(agent.request(), nullptr, nullptr);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text().shown(words_for_test()).rfind(c.expected, 0), 0u) << c.what << ": " << r.error().text().shown(words_for_test());
    EXPECT_TRUE(agent.no_patches_left()) << c.what;
  }
  FakeAgent agent("exit 0");
  auto req = agent.request();
  req.diff = " \n ";
  EXPECT_EQ(generate_commit_message(req, nullptr, nullptr).error().text().shown(words_for_test()), "diff 为空，无可生成的提交内容");
  req = agent.request();
  req.program = (agent.dir / "nothing-here").string();
  EXPECT_EQ(generate_commit_message(req, nullptr, nullptr).error().text().shown(words_for_test()).rfind("启动 codex CLI 失败: ", 0), 0u);
  EXPECT_TRUE(agent.no_patches_left());
}

TEST(CommitDraftRun, PrivatePatchNullInputAndStreamedChunks) {
  // The agent reports what it saw: its input, the patch's and the folder's modes, the patch itself.
  FakeAgent agent(
      "patch=$(printf '%s' \"${@: -1}\" | sed -n 's/^请用 Read 工具读取 \\(.*\\) 这个 patch.*/\\1/p')\n"
      "echo '{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"feat: \"}}'\n"
      "printf '{\"type\":\"result\",\"result\":\"{\\\\\"commits\\\\\":[{\\\\\"files\\\\\":[\\\\\"x\\\\\"],\\\\\"message\\\\\":\\\\\"%s %s %s %s\\\\\"}]}\"}\\n' "
      "\"$(readlink /proc/self/fd/0)\" \"$(stat -c %a \"$patch\")\" \"$(stat -c %a \"$(dirname \"$patch\")\")\" \"$(head -c 10 \"$patch\")\"\n");
  std::vector<std::string> chunks;
  auto r = generate_commit_message(agent.request("claude-code"), nullptr,
                                   [&](const std::string& s) { chunks.push_back(s); });
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_TRUE(r->parsed);
  EXPECT_EQ(r->commits[0].message, "/dev/null 600 700 diff --git");
  EXPECT_EQ(r->commits[0].files, std::vector<std::string>{"x"});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "feat: ");
  EXPECT_TRUE(agent.no_patches_left());
}

// The agent is asked in English when the interface is: the whole prompt it gets holds no Chinese.
TEST(CommitDraftRun, AnEnglishReaderAsksInEnglish) {
  FakeAgent agent("printf '%s' \"${@: -1}\" > \"$(dirname \"$0\")/prompt\"; echo 'feat: add x'\n");
  auto req = agent.request();
  req.language = db::Language::English;
  auto r = generate_commit_message(req, nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  const auto prompt = testing::read_text(agent.dir / "prompt");
  EXPECT_EQ(prompt.rfind("Use the Read tool to read the patch file ", 0), 0u) << prompt.substr(0, 200);
  for (unsigned char c : prompt) ASSERT_FALSE(c >= 0xE4 && c <= 0xE9) << prompt;
  req.language = db::Language::Chinese;
  ASSERT_TRUE(generate_commit_message(req, nullptr, nullptr).ok());
  EXPECT_EQ(testing::read_text(agent.dir / "prompt").rfind("请用 Read 工具读取 ", 0), 0u);
}

TEST(CommitDraftRun, PatchFolderOfAnotherKindIsRefused) {
  testing::TempDir d;
  stdfs::create_directory_symlink(d.path(), d / "link");
  auto r = PatchFile::create("x", d / "link");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()).rfind("创建临时目录失败: ", 0), 0u);
  ::chmod(d.path().c_str(), 0755);
  auto ok = PatchFile::create("x", d.path());
  ASSERT_TRUE(ok.ok());
  struct stat st {};
  ::stat(d.path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto path = (*ok)->path();
  EXPECT_TRUE(stdfs::exists(path));
  ok = Result<std::unique_ptr<PatchFile>>(err("gone"));
  EXPECT_FALSE(stdfs::exists(path));
}

// A patch whose writer was killed before it could remove it is swept at the
// next start; a patch of a process that still runs (another instance
// drafting) and files of other names stay.
TEST(CommitDraftRun, PatchesOfEndedProcessesAreSweptAtTheNextStart) {
  testing::TempDir d;
  ::chmod(d.path().c_str(), 0700);
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string ours = "diff-" + std::to_string(::getpid()) + "-a.patch";
  const std::string left = "diff-" + std::to_string(dead) + "-b.patch";
  for (const auto& name : {ours, left, std::string("diff-notapid-c.patch"), std::string("notes.txt")})
    testing::write_text(d / name, "x");
  auto live = PatchFile::create("diff", d.path());
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(sweep_stale_patches(d.path()), 1u);
  EXPECT_FALSE(stdfs::exists(d / left));
  for (const auto& name : {ours, std::string("diff-notapid-c.patch"), std::string("notes.txt")})
    EXPECT_TRUE(stdfs::exists(d / name)) << name;
  EXPECT_TRUE(stdfs::exists((*live)->path()));
  // A folder that is a link is not swept.
  stdfs::create_directory_symlink(d.path(), d / "link");
  testing::write_text(d / left, "x");
  EXPECT_EQ(sweep_stale_patches(d / "link"), 0u);
  EXPECT_TRUE(stdfs::exists(d / left));
}

TEST(CommitDraftRun, DroppedRequestKillsTheAgentAndWhatItStarted) {
  FakeAgent agent("sleep 300 & echo $! > \"$(dirname \"$0\")/grandchild\"\necho 'fix: started'\nwait\n");
  CommitDrafts drafts;
  auto req = agent.request();
  req.request_id = "r1";
  std::atomic<bool> first{false};
  std::thread dropper([&] {
    while (!first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(drafts.cancel("r1"));
  });
  auto started = std::chrono::steady_clock::now();
  auto r = generate_commit_message(req, &drafts, [&](const std::string&) { first = true; });
  dropper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "已取消生成提交消息");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(agent.no_patches_left());
  auto grandchild = std::stoi(testing::read_text(agent.dir / "grandchild"));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(grandchild); }));
  EXPECT_FALSE(drafts.cancel("r1"));
}

}  // namespace
}  // namespace brinvel::git

namespace brinvel::git {
namespace {

// A project on a host has no local folder: the agent works beside the patch.
TEST(CommitDraftRun, HostProjectRunsBesideThePatch) {
  FakeAgent agent("echo \"chore: $(pwd)\"");
  auto req = agent.request();
  req.project_path = "";
  auto r = generate_commit_message(req, nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->commits[0].message, "chore: " + agent.folder.string());
}

}  // namespace
}  // namespace brinvel::git
