/*
 * Exercises the marked block of rules that the program keeps inside the instruction files of
 * Claude Code and Codex: finding its state, writing it, and prompting when it is old. Most tests
 * call the functions directly on a GuidanceFixture, whose agent directories lie under a temporary
 * home; the last one runs the brinvel-invoke program instead. Writing replaces only the block,
 * keeps the user's text around it and saves the previous content as a backup. Cursor has no such
 * file, so for it only the text to copy is available.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/guidance.h"
#include "base/process.h"
#include "support.h"

namespace brinvel::app {
namespace {

using testing::read_text;
using testing::write_text;

// Both paths derive from state.dirs, the same directories the code under test compares against, so
// claude_md() is by construction the one path accepted for Claude Code. Neither file exists until
// a test writes it.
struct GuidanceFixture {
  testing::TempDir dir;
  InstanceState state;
  GuidanceFixture() {
    state.dirs = agent_dirs_for(dir / "home", std::nullopt);
  }
  stdfs::path claude_md() const { return state.dirs.claude / "CLAUDE.md"; }
  stdfs::path agents_md() const { return state.dirs.codex / "AGENTS.md"; }
};

// A kind may come as a bare name or as an object with that name as its one key and null as the
// value. An unknown name is answered with the list of accepted ones, and a number is refused.
TEST(Guidance, KindAcceptsTextOrSingleKeyObject) {
  EXPECT_EQ(resolve_guidance_target(Json("codex")).value(), GuidanceKind::Codex);
  EXPECT_EQ(resolve_guidance_target(Json{{"claude_code", nullptr}}).value(), GuidanceKind::ClaudeCode);
  EXPECT_EQ(resolve_guidance_target(Json("vim")).error().text().shown(words_for_test()),
            "unknown variant `vim`, expected one of `claude_code`, `codex`, `cursor`");
  EXPECT_FALSE(resolve_guidance_target(Json(3)).ok());
}

TEST(Guidance, BlockStates) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string state;
  };
  // The begin marker stops short of the version, so each case adds its own " vN -->".
  std::string b = kGuidanceBegin, e = kGuidanceEnd;
  // Versions compare as numbers: as text "12" would sort before "6" and v12 would look outdated. A
  // block without a version counts as outdated, a begin marker without its end as no block, and a
  // file that is not UTF-8 as missing.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "missing"},
      {"no block", std::string("# mine\n"), "no_block"},
      {"begin without end", b + " v6 -->\nx\n", "no_block"},
      {"v5", "top\n" + b + " v5 -->\nx\n" + e + "\n", "outdated"},
      {"v6", b + " v6 -->\nx\n" + e, "up_to_date"},
      {"v12", b + " v12 -->\nx\n" + e, "up_to_date"},
      {"no version", b + " -->\nx\n" + e, "outdated"},
      {"not UTF-8", std::string("\xff\xfe"), "missing"},
  };
  for (const auto& c : cases) {
    auto f = dir / c.name;
    if (c.content) write_text(f, *c.content);
    EXPECT_EQ(read_guidance_state(f).first, c.state) << c.name;
  }
}

TEST(Guidance, ApplyCreatesAppendsAndReplacesInPlace) {
  GuidanceFixture f;
  auto path = f.claude_md().string();
  // A missing file: its directory and a file of the block alone, no backup.
  auto r = apply_guidance(f.state, GuidanceKind::ClaudeCode, path, "  body one \n");
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(*r, path);
  // The body is trimmed before it goes between the markers: "  body one \n" is written as "body
  // one".
  EXPECT_EQ(read_text(f.claude_md()), guidance_block("body one") + "\n");
  // The same content spelled out in full, so that guidance_block() is not checked only against
  // itself.
  EXPECT_EQ(read_text(f.claude_md()), std::string(kGuidanceBegin) + " v6 -->\nbody one\n" + kGuidanceEnd + "\n");
  EXPECT_FALSE(stdfs::exists(f.state.dirs.claude / "CLAUDE.md.brinvel.bak"));

  // User text without a block: the block follows after one empty line.
  write_text(f.claude_md(), "# My rules\n\n- be brief\n\n\n");
  ASSERT_TRUE(apply_guidance(f.state, GuidanceKind::ClaudeCode, path, "body two").ok());
  // The three newlines that ended the user's text shrink to one empty line before the block, while
  // the backup below keeps them as they were.
  std::string with_block = "# My rules\n\n- be brief\n\n" + guidance_block("body two") + "\n";
  EXPECT_EQ(read_text(f.claude_md()), with_block);
  EXPECT_EQ(read_text(f.state.dirs.claude / "CLAUDE.md.brinvel.bak"), "# My rules\n\n- be brief\n\n\n");

  // Text after the block as well; a second application replaces the block only.
  write_text(f.claude_md(), with_block + "\n## after\n");
  ASSERT_TRUE(apply_guidance(f.state, GuidanceKind::ClaudeCode, path, "body three").ok());
  auto text = read_text(f.claude_md());
  // The old body is gone, and the text on both sides, including the empty line before "## after",
  // is as it was.
  EXPECT_EQ(text, "# My rules\n\n- be brief\n\n" + guidance_block("body three") + "\n\n## after\n");
  EXPECT_EQ(text.find("body two"), std::string::npos);
}

TEST(Guidance, ApplyWritesThroughItsOwnTemporaryName) {
  GuidanceFixture f;
  auto path = f.claude_md().string();
  stdfs::create_directories(f.state.dirs.claude);
  // A "{name}.tmp" of someone else beside the file is not the program's: it
  // stays untouched, and no temporary file is left after the write.
  write_text(f.state.dirs.claude / "CLAUDE.md.tmp", "the user's scratch\n");
  ASSERT_TRUE(apply_guidance(f.state, GuidanceKind::ClaudeCode, path, "one").ok());
  EXPECT_EQ(read_text(f.state.dirs.claude / "CLAUDE.md.tmp"), "the user's scratch\n");
  for (const auto& e : stdfs::directory_iterator(f.state.dirs.claude))
    EXPECT_FALSE(e.path().filename().string().ends_with("brinvel-tmp")) << e.path();
  EXPECT_TRUE(stdfs::exists(f.state.dirs.claude / "CLAUDE.md.tmp"));
}

// A CLAUDE.md a dotfile manager links elsewhere is written where the link
// points and stays a link; a file in its place that cannot be read (a folder,
// a FIFO) fails with the I/O text instead of being taken as empty, and is left
// as it is.
TEST(Guidance, ApplyWritesThroughALinkAndRefusesWhatItCannotRead) {
  GuidanceFixture f;
  auto path = f.claude_md().string();
  stdfs::create_directories(f.state.dirs.claude);
  auto kept = f.dir / "dotfiles" / "CLAUDE.md";
  write_text(kept, "# kept in my dotfiles\n");
  stdfs::create_symlink(kept, f.claude_md());
  ASSERT_TRUE(apply_guidance(f.state, GuidanceKind::ClaudeCode, path, "linked").ok());
  EXPECT_TRUE(stdfs::is_symlink(f.claude_md()));
  EXPECT_EQ(read_text(kept), "# kept in my dotfiles\n\n" + guidance_block("linked") + "\n");
  // The backup lies beside the link, in the agent's directory, and not beside the file the link
  // points to.
  EXPECT_EQ(read_text(f.state.dirs.claude / "CLAUDE.md.brinvel.bak"), "# kept in my dotfiles\n");

  // Removing a symlink removes the link alone; the name is then free for the directory that takes
  // its place.
  stdfs::remove(f.claude_md());
  stdfs::create_directories(f.claude_md());
  auto r = apply_guidance(f.state, GuidanceKind::ClaudeCode, path, "two");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().shown(words_for_test()).starts_with("IO 错误: ")) << r.error().text().shown(words_for_test());
  EXPECT_TRUE(stdfs::is_directory(f.claude_md()));

  stdfs::remove(f.claude_md());
  // Opening a FIFO for reading blocks until a writer appears, and here none ever does. The file's
  // type has to be checked before the read, or this test would hang.
  ASSERT_EQ(::mkfifo(f.claude_md().c_str(), 0600), 0);
  r = apply_guidance(f.state, GuidanceKind::ClaudeCode, path, "three");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().shown(words_for_test()).find("命名管道"), std::string::npos)
      << r.error().text().shown(words_for_test());
  EXPECT_TRUE(stdfs::is_fifo(f.claude_md()));
}

TEST(Guidance, ApplyRefusesOtherPathsAndCursor) {
  GuidanceFixture f;
  // The path has the right file name but belongs to another instance's directory. It is refused
  // before anything is created, and the message names both paths.
  auto other = (f.dir / "home/.claude-instance-2/CLAUDE.md").string();
  auto r = apply_guidance(f.state, GuidanceKind::ClaudeCode, other, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "非法的指令文件目标（不等于当前实例路径 " + f.claude_md().string() + "）: " + other);
  EXPECT_FALSE(stdfs::exists(other));
  // The same path written differently is the same file.
  auto dotted = (f.state.dirs.claude / "." / "CLAUDE.md").string();
  EXPECT_TRUE(apply_guidance(f.state, GuidanceKind::ClaudeCode, dotted, "x").ok());
  EXPECT_EQ(apply_guidance(f.state, GuidanceKind::Cursor, "AGENTS.md", "x").error().text().shown(words_for_test()),
            "Cursor 不支持写盘，请复制到项目 AGENTS.md");
  EXPECT_EQ(guidance_target(f.state, GuidanceKind::Cursor).error().text().shown(words_for_test()),
            "Cursor 无全局记忆文件，请用复制方式写入项目 AGENTS.md");
  // Cursor is refused for writing and has no target, but its text can still be fetched, with a
  // note on where to paste it.
  auto cursor_body = guidance_body(GuidanceKind::Cursor);
  EXPECT_NE(cursor_body.find("本段放到 Cursor 的**项目根** `AGENTS.md`"), std::string::npos);
  EXPECT_TRUE(cursor_body.starts_with("# 岚序 Brinvel · AI 协作规则（由岚序自动写入，勿手改本区块内部）\n\n你已接入 **岚序 Brinvel** 的 MCP 服务。"));
}

TEST(Guidance, UpdateNoticeFollowsTheSignature) {
  GuidanceFixture f;
  platform::MemorySettingsStore store;
  // Nothing installed: nothing to prompt.
  auto n = guidance_update_notice(f.state, &store);
  EXPECT_FALSE(n.shouldPrompt);
  // The signature joins the block version with a fingerprint of each agent's text, so a change to
  // either text gives a new signature. Its length is 3 for "v6-", 8, 1 for the dash and 8, which
  // makes 20.
  EXPECT_EQ(n.signature, "v6-" + guidance_fingerprint(GuidanceKind::ClaudeCode) + "-" +
                             guidance_fingerprint(GuidanceKind::Codex));
  EXPECT_EQ(n.signature.size(), 3u + 8 + 1 + 8);

  // Only the Codex file gets an old block. The Claude Code file is still absent, and an absent
  // file is not outdated, so one entry is expected.
  write_text(f.agents_md(), std::string(kGuidanceBegin) + " v5 -->\nold\n" + kGuidanceEnd + "\n");
  n = guidance_update_notice(f.state, &store);
  ASSERT_EQ(n.outdated.size(), 1u);
  // Compared as text, which fixes the order of the keys as well as their names.
  EXPECT_EQ(Json(n.outdated[0]).dump(), R"({"kind":"codex","label":"Codex","guidancePath":")" + f.agents_md().string() + "\"}");
  EXPECT_TRUE(n.shouldPrompt);

  // Dismissing stores the signature that was shown. The file stays listed as outdated afterwards;
  // only the prompt is held back.
  ASSERT_TRUE(dismiss_guidance_notice(store, n.signature).ok());
  n = guidance_update_notice(f.state, &store);
  EXPECT_FALSE(n.shouldPrompt);
  EXPECT_EQ(n.outdated.size(), 1u);

  // A dismissal of an older text does not silence the current one.
  (void)store.set(kGuidanceDismissedKey, "v6-00000000-00000000");
  EXPECT_TRUE(guidance_update_notice(f.state, &store).shouldPrompt);
  // Unreadable settings count as never dismissed.
  EXPECT_TRUE(guidance_update_notice(f.state, nullptr).shouldPrompt);
}

TEST(Guidance, CommandsThroughTheRealDispatcher) {
  testing::TestHome home;
  auto invoke = [](std::vector<std::string> args) {
    auto r = process::run(process::Command(std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke", std::move(args)), {});
    // Output and error text are joined, so results and refusals can be searched in the same way.
    return r.ok() ? r->out + r->err : std::string("run failed");
  };
  auto target = invoke({"guidance_target", R"({"kind":"claude_code"})"});
  EXPECT_NE(target.find(R"("state":"missing","currentContent":null)"), std::string::npos) << target;
  auto bad = invoke({"guidance_suggestion", R"({"kind":"vim"})"});
  EXPECT_NE(bad.find("unknown variant `vim`"), std::string::npos) << bad;
  // Only the current instance's path is accepted, so a successful write also shows that the child
  // process works in the test's home.
  auto path = (home.home / ".claude/CLAUDE.md").string();
  auto applied = invoke({"apply_guidance", Json{{"kind", "claude_code"}, {"guidancePath", path}, {"body", "b"}}.dump()});
  EXPECT_NE(applied.find(path), std::string::npos) << applied;
  EXPECT_TRUE(stdfs::exists(path));
}

}  // namespace
}  // namespace brinvel::app
