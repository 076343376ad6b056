// The broker's path rules and file tools on real folders: relative paths
// only, no "..", no secrets, no way out through a symbolic link, and the
// list, read, write and edit tools with their limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.h"
#include "base/testing.h"
#include "mcp_tool/tool.h"
#include "project_broker/paths.h"
#include "mcp_tool/tool.h"
#include "project_broker/tools.h"

namespace brinvel::project_broker {
namespace {

using brinvel::testing::TempDir;

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes
// exactly as given.
void put(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be read gives a marker text, so a comparison fails with a readable message.
std::string get(const stdfs::path& p) { return fs::read_file(p).value_or("<missing>"); }

// A project folder and a sibling folder "outside" in one temporary directory, so "../outside" from
// the project really leads somewhere. Tools are called by name through the registry, as a client's
// request would be.
struct Broker {
  TempDir tmp;
  // Canonical because the resolved paths are compared with root as they are; a temporary directory
  // reached through a link would otherwise make them differ. tmp must stay declared before both
  // paths, which are built from it.
  stdfs::path root = stdfs::canonical(tmp.path()) / "proj";
  stdfs::path outside = stdfs::canonical(tmp.path()) / "outside";
  mcp_tool::ToolRegistry registry;
  Broker() {
    stdfs::create_directories(root);
    stdfs::create_directories(outside);
    register_project_broker_tools(registry);
  }
  // Fills in the project root unless the test gives its own "path". The context is empty, so these
  // tools run without a database.
  mcp_tool::ToolResult call(const std::string& tool, Json args) {
    if (!args.contains("path")) args["path"] = root.string();
    return registry.dispatch(tool, mcp_tool::ToolContext{}, args);
  }
  // For calls that must succeed. A failure is recorded with its kind and message, and a null Json
  // comes back so that the test can go on.
  Json ok(const std::string& tool, Json args) {
    auto r = call(tool, std::move(args));
    EXPECT_TRUE(r.ok()) << tool << ": " << (r.ok() ? "" : std::string(mcp_tool::kind_word(r.error().kind)) + " " + r.error().message.shown(words_for_test()));
    return r.ok() ? *r : Json();
  }
  // For calls that must fail: the kind has to match exactly, while part need only occur somewhere
  // in the message. The ASSERT leaves this helper, not the test.
  void refused(const std::string& tool, Json args, const std::string& kind, const std::string& part) {
    auto r = call(tool, args);
    ASSERT_FALSE(r.ok()) << tool << " " << args.dump();
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), kind) << r.error().message.shown(words_for_test());
    EXPECT_NE(r.error().message.shown(words_for_test()).find(part), std::string::npos) << r.error().message.shown(words_for_test());
  }
};

TEST(BrokerPaths, RootAndFileResolutionRefuseWhatLeavesTheProject) {
  Broker b;
  put(b.root / "docs/guide.md", "g");
  // Backslashes count as separators, "." segments drop out and blanks around the name are trimmed.
  // new/file.txt does not exist, which is allowed because a write may create it.
  EXPECT_EQ(*resolve_project_file(b.root, "docs\\guide.md"), b.root / "docs/guide.md");
  EXPECT_EQ(*resolve_project_file(b.root, "./docs/./guide.md"), b.root / "docs/guide.md");
  EXPECT_EQ(*resolve_project_file(b.root, " new/file.txt "), b.root / "new/file.txt");
  stdfs::create_directory_symlink(b.root, b.tmp.path() / "link-to-root");
  // A root reached through a link resolves to the real folder, so later checks compare against one
  // form of the path.
  EXPECT_EQ(*resolve_project_root((b.tmp.path() / "link-to-root").string()), b.root);
  // The root is not trimmed, unlike the file argument above: the leading blank makes this a
  // different path.
  EXPECT_FALSE(resolve_project_root(" " + b.root.string()).ok());
  EXPECT_NE(resolve_project_root((b.root / "docs/guide.md").string()).error().text().shown(words_for_test()).find("不是目录"), std::string::npos);

  // Links inside the project that lead out, or to a secret, or nowhere.
  put(b.outside / "secret.txt", "s");
  stdfs::create_directory_symlink(b.outside, b.root / "out");
  stdfs::create_symlink(b.outside / "secret.txt", b.root / "secret-link");
  // The target does not exist, so a plain existence test on the link reports nothing there. It
  // still has to be refused, because writing through it would create a file outside.
  stdfs::create_symlink(b.outside / "not-yet.txt", b.root / "dangling");
  stdfs::create_directories(b.root / ".git");
  // This link stays inside the project but leads to a secret folder, so the name check has to
  // cover the resolved path as well as the requested one.
  stdfs::create_directory_symlink(b.root / ".git", b.root / "gitdir");
  struct Case {
    const char* file;
    const char* kind;
  };
  // The rows cover absolute and drive paths, "..", secret names in mixed case, and the links made
  // above. out/new.txt does not exist yet, so its parent folder has to be resolved to see that it
  // lies outside.
  for (const auto& c : {Case{"/etc/passwd", "denied"}, Case{"C:/x", "denied"}, Case{"../outside/secret.txt", "denied"},
                        Case{"a/../../x", "denied"}, Case{".ENV.local", "denied"}, Case{"keys/server.PEM", "denied"},
                        Case{".git/config", "denied"}, Case{"id_ED25519", "denied"}, Case{"out/secret.txt", "denied"},
                        Case{"out/new.txt", "denied"}, Case{"secret-link", "denied"}, Case{"dangling", "denied"},
                        Case{"gitdir/config", "denied"}}) {
    auto r = resolve_project_file(b.root, c.file);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(mcp_tool::kind_word(mcp_tool::tool_error_of(r.error()).kind), c.kind) << c.file << ": " << r.error().text().shown(words_for_test());
  }
  // Near misses of the secret names that must stay usable; the files need not exist for this.
  for (const char* fine : {".envrc", "env.example", "docs/key.txt"}) EXPECT_TRUE(resolve_project_file(b.root, fine).ok()) << fine;
}

// The kind comes from the function that made the failure, not from its words: the first text
// contains "拒绝" and is still "notfound".
TEST(BrokerPaths, ErrorKindsAndTextCutters) {
  // The broker's failures carry their kind, and their code for the interface.
  EXPECT_EQ(mcp_tool::kind_word(mcp_tool::tool_error_of(broker_missing("文件不存在: x（拒绝）")).kind), "notfound");
  EXPECT_EQ(mcp_tool::kind_word(mcp_tool::tool_error_of(broker_refused("非法技能名: ../x")).kind), "denied");
  EXPECT_EQ(broker_refused("x").code(), kBrokerDenied);
  EXPECT_EQ(broker_missing("x").text().shown(words_for_test()), "x");
  // Counts characters, not bytes: three characters of "记忆abc" are "记忆a", which is 7 bytes. The
  // flag says whether anything was cut, so a text of exactly the limit gives false.
  EXPECT_EQ(truncate_chars("记忆abc", 3), (std::pair<std::string, bool>{"记忆a", true}));
  EXPECT_EQ(truncate_chars("abc", 3), (std::pair<std::string, bool>{"abc", false}));
  // The ellipsis comes on top of the limit, so a limit of 3 gives four characters.
  EXPECT_EQ(ellipsize_chars("abcdef", 3), "abc…");
  // The summary trims the start, joins the lines with a blank and stops at the first empty line.
  EXPECT_EQ(first_paragraph_summary("  line one\nline two\n\nrest", 100), "line one line two");
  // The search ignores case but the snippet keeps the original spelling. No ellipsis is added
  // where the snippet reaches the end of the text.
  EXPECT_EQ(snippet_around("short Needle text", "needle"), "short Needle text");
  std::string long_text = std::string(100, 'x') + "NEEDLE" + std::string(100, 'y');
  auto s = snippet_around(long_text, "needle");
  ASSERT_TRUE(s);
  // 40 characters are kept on each side of the match, and 60 of the 100 fall away at either end,
  // hence both ellipses.
  EXPECT_EQ(*s, "…" + std::string(40, 'x') + "NEEDLE" + std::string(40, 'y') + "…");
  EXPECT_FALSE(snippet_around("abc", "zzz"));
}

TEST(BrokerFiles, ListsTheTreeWithinItsLimits) {
  Broker b;
  put(b.root / "a/b/c/d/e.txt", "x");
  put(b.root / "node_modules/m/index.js", "x");
  put(b.root / "z.txt", "x");
  put(b.outside / "o.txt", "x");
  stdfs::create_directory_symlink(b.outside, b.root / "out");
  auto one = b.ok("list_project_dir", {{"depth", 1}});
  EXPECT_EQ(one["count"], 3);  // a, out, z.txt; node_modules skipped
  EXPECT_EQ(one["entries"][0], (Json{{"dir", true}, {"path", "a"}}));
  auto deep = b.ok("list_project_dir", {{"depth", 9}});
  // A depth of 9 is lowered to 4 and the answer reports the depth used. e.txt lies on level 5, so
  // it is missing from the paths below.
  EXPECT_EQ(deep["depth"], 4);
  std::vector<std::string> paths;
  for (const auto& e : deep["entries"]) paths.push_back(e["path"]);
  // The linked folder "out" is listed as an entry but not entered, so o.txt does not appear. The
  // order is by path.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/d", "out", "z.txt"}));
  // node_modules named directly is listed; a sub that is missing or a secret is refused.
  EXPECT_EQ(b.ok("list_project_dir", {{"sub", "node_modules"}})["base"], "node_modules");
  b.refused("list_project_dir", {{"sub", "nope"}}, "notfound", "不是目录: nope");
  b.refused("list_project_dir", {{"sub", ".git"}}, "denied", "敏感路径");
  // Being shown in the listing does not make the link usable as a starting folder.
  b.refused("list_project_dir", {{"sub", "out"}}, "denied", "项目之外");
  // A name that is not UTF-8 is listed with U+FFFD and said to be one no call can use.
  put(b.root / "odd" / std::string("n\xffme.txt"), "x");
  put(b.root / "odd" / "fine.txt", "x");
  auto odd = b.ok("list_project_dir", {{"sub", "odd"}});
  EXPECT_EQ(odd["entries"][0], (Json{{"dir", false}, {"path", "odd/fine.txt"}}));
  // The invalid byte becomes U+FFFD in the path, so that path no longer names the real file; the
  // extra flag tells the caller so.
  EXPECT_EQ(odd["entries"][1], (Json{{"dir", false}, {"path", "odd/n\uFFFDme.txt"}, {"name_not_utf8", true}}));
  // 600 files against a cap of 500 entries.
  for (int i = 0; i < 600; ++i) put(b.root / "many" / ("f" + std::to_string(1000 + i)), "");
  EXPECT_EQ(b.ok("list_project_dir", {{"sub", "many"}})["count"], 500);
}

TEST(BrokerFiles, ReadsPagesAndGrepLinesAndRefusesBinaryOrHugeFiles) {
  Broker b;
  std::string hundred;
  for (int i = 0; i < 10; ++i) hundred += "line " + std::to_string(i) + "...\n";  // 10 lines of 10 characters
  put(b.root / "t.txt", hundred);
  for (auto [page, more, first] : {std::tuple{1, true, 'l'}, std::tuple{2, true, 'l'}, std::tuple{3, false, 'l'}}) {
    auto r = b.ok("read_project_file", {{"file", "t.txt"}, {"page", page}, {"page_size", 40}});
    EXPECT_EQ(r["hasMore"], more) << page;
    EXPECT_EQ(r["content"].get<std::string>().front(), first);
    EXPECT_EQ(r["totalChars"], 100);
    EXPECT_EQ(r["totalLines"], 10);
  }
  // A page past the end is an empty success, not an error.
  auto past = b.ok("read_project_file", {{"file", "t.txt"}, {"page", 4}, {"page_size", 40}});
  EXPECT_EQ(past["content"], "");
  EXPECT_EQ(past["hasMore"], false);
  // In 32-bit arithmetic (page - 1) * page_size would wrap round to 2 and return text from near
  // the start. The empty content shows that the offset does not wrap.
  auto huge_page =
      b.ok("read_project_file", {{"file", "t.txt"}, {"page", 4294967295u}, {"page_size", 4294967295u}});
  EXPECT_EQ(huge_page["content"], "");
  auto g = b.ok("read_project_file", {{"file", "t.txt"}, {"grep", "LINE 3"}});
  EXPECT_EQ(g["mode"], "grep");
  EXPECT_EQ(g["content"], "4: line 3...");
  EXPECT_EQ(g["matched"], 1);
  // A blank pattern counts as no pattern and falls back to paging.
  EXPECT_EQ(b.ok("read_project_file", {{"file", "t.txt"}, {"grep", "  "}})["mode"], "page");

  // The last two bytes can never occur in UTF-8, so this cannot be read as text. The length is
  // given explicitly to fix the size at 10 bytes.
  put(b.root / "img.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  b.refused("read_project_file", {{"file", "img.png"}}, "error", "二进制");
  put(b.root / "big.txt", std::string(6 * 1024 * 1024, 'a'));
  // The size limit holds for grep as well, although its answer could be short.
  b.refused("read_project_file", {{"file", "big.txt"}, {"grep", "a"}}, "error", "上限 5MB");
  b.refused("read_project_file", {{"file", "missing.txt"}}, "notfound", "读不到文件 missing.txt");
  // "." resolves to the project root, which is allowed as a path but is not a file.
  b.refused("read_project_file", {{"file", "."}}, "notfound", "不是文件");
  b.refused("read_project_file", {{"file", ""}}, "error", "项目内的路径为空 (field `file`)");
}

TEST(BrokerFiles, WritesAndEditsOnlyInsideTheProject) {
  Broker b;
  // The folders a and a/b do not exist yet; the write creates them.
  auto first = b.ok("write_project_file", {{"file", "a/b/c.txt"}, {"content", "hello"}});
  EXPECT_EQ(first["created"], true);
  EXPECT_EQ(first["note"], "已新建文件");
  EXPECT_EQ(first["bytesWritten"], 5);
  // Writing identical content still counts as overwriting.
  auto again = b.ok("write_project_file", {{"file", "a/b/c.txt"}, {"content", "hello"}});
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["note"], "已覆盖原文件");
  // Empty content is a valid file, whereas leaving content out is an error, as the next call
  // shows.
  EXPECT_EQ(b.ok("write_project_file", {{"file", "empty.txt"}, {"content", ""}})["bytesWritten"], 0);
  b.refused("write_project_file", {{"file", "x.txt"}}, "error", "missing field `content`");
  // No backup or temporary file is left beside the written one.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(b.root / "a/b"), stdfs::directory_iterator()), 1);

  put(b.outside / "victim.txt", "keep");
  stdfs::create_directory_symlink(b.outside, b.root / "out");
  stdfs::create_symlink(b.outside / "victim.txt", b.root / "victim-link");
  // Following this link would create planted.txt outside the project; the check at the end of this
  // block looks for exactly that.
  stdfs::create_symlink(b.outside / "planted.txt", b.root / "dangling");
  b.refused("write_project_file", {{"file", "out/victim.txt"}, {"content", "x"}}, "denied", "项目之外");
  b.refused("write_project_file", {{"file", "victim-link"}, {"content", "x"}}, "denied", "项目之外");
  b.refused("write_project_file", {{"file", "dangling"}, {"content", "x"}}, "denied", "拒绝");
  b.refused("write_project_file", {{"file", "../outside/victim.txt"}, {"content", "x"}}, "denied", "非法");
  b.refused("edit_project_file", {{"file", "victim-link"}, {"old_text", "keep"}, {"new_text", "x"}}, "denied", "项目之外");
  // Checked after all the refusals, because an error answer alone does not prove that nothing was
  // written.
  EXPECT_EQ(get(b.outside / "victim.txt"), "keep");
  EXPECT_FALSE(stdfs::exists(b.outside / "planted.txt"));

  // A FIFO or a socket in the project stays what it is; a NUL never cuts the name.
  ASSERT_EQ(::mkfifo((b.root / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for writing can block until a reader appears, and renaming a new file over it
  // would replace it. It therefore has to be recognised before either happens.
  b.refused("write_project_file", {{"file", "pipe"}, {"content", "x"}}, "error", "命名管道");
  EXPECT_TRUE(stdfs::is_fifo(b.root / "pipe"));
  // The explicit length keeps what follows the NUL in the argument. Cut at the NUL, the name would
  // be the existing a/b/c.txt, whose content is checked next.
  b.refused("write_project_file", {{"file", std::string("a/b/c.txt\0.x", 13)}, {"content", "x"}}, "error", "NUL");
  EXPECT_EQ(get(b.root / "a/b/c.txt"), "hello");

  put(b.root / "aa.txt", "aa");
  // With two matches the edit is refused, since it cannot tell which one is meant.
  b.refused("edit_project_file", {{"file", "aa.txt"}, {"old_text", "a"}}, "error", "命中 2 处");
  // new_text is left out and counts as empty, so both letters are deleted and the file ends up
  // empty.
  EXPECT_EQ(b.ok("edit_project_file", {{"file", "aa.txt"}, {"old_text", "a"}, {"replace_all", true}})["replaced"], 2);
  EXPECT_EQ(get(b.root / "aa.txt"), "");
  put(b.root / "aaa.txt", "aaa");
  // Matches do not overlap: "aa" is found once in "aaa", at the start, so no replace_all is needed
  // and the result is "ba".
  EXPECT_EQ(b.ok("edit_project_file", {{"file", "aaa.txt"}, {"old_text", "aa"}, {"new_text", "b"}})["replaced"], 1);
  EXPECT_EQ(get(b.root / "aaa.txt"), "ba");
  b.refused("edit_project_file", {{"file", "aaa.txt"}, {"old_text", "zz"}}, "notfound", "未找到要替换的 oldText");
  b.refused("edit_project_file", {{"file", "aaa.txt"}, {"old_text", ""}}, "error", "不能为空 (field `old_text`)");
  // Editing never creates a file; the message points to the tool that does.
  b.refused("edit_project_file", {{"file", "nope.txt"}, {"old_text", "a"}}, "notfound", "新建请用 write_project_file");
}

}  // namespace
}  // namespace brinvel::project_broker

namespace brinvel::project_broker {
namespace {

// Shows what counts as front matter. A byte order mark is skipped, quotes round a value are
// removed, and a "|" block loses its indentation but keeps its blank line. Without a closing "---"
// nothing is parsed and the whole text is the body.
TEST(BrokerSkills, FrontMatterNamesDescriptionsAndBlocks) {
  struct Case {
    const char* text;
    // nullopt means the key was not found, which the tests keep apart from a key that is there
    // without a value.
    std::optional<std::string> name, description;
    std::string body;
  };
  for (const auto& c : {
           Case{"\xEF\xBB\xBF---\nname: \"deploy\"\ndescription: Ship it\n---\nSteps\nmore\n", "deploy", "Ship it",
                "Steps\nmore"},
           Case{"---\ndescription: |\n  first line\n\n  second\nname: x\n---\n", "x", "first line\n\nsecond", ""},
           Case{"---\ndescription:\nname: y\n---\nb", "y", "", "b"},
           Case{"no front matter\n", std::nullopt, std::nullopt, "no front matter\n"},
           Case{"---\nname: open\n", std::nullopt, std::nullopt, "---\nname: open\n"},
       }) {
    auto fm = read_skill_front_matter(c.text);
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
    EXPECT_EQ(fm.body, c.body) << c.text;
  }
}

TEST(BrokerSkills, QueryTokens) {
  // A word with Chinese characters yields itself and each pair of neighbouring characters, so
  // "PTY卡死" gives four pairs, and the result comes out sorted. Such a word keeps its case.
  EXPECT_EQ(skill_query_tokens("PTY卡死"), (std::vector<std::string>{"PT", "PTY卡死", "TY", "Y卡", "卡死"}));
  // A plain ASCII word is lowered and kept whole, without pairs.
  EXPECT_EQ(skill_query_tokens("Deploy, 发布"), (std::vector<std::string>{"deploy", "发布"}));
  // Single characters are too short to be tokens.
  EXPECT_TRUE(skill_query_tokens("a b").empty());
}

TEST(BrokerSkills, CardMatchesAndSkillBodies) {
  Broker b;
  auto card0 = b.ok("inspect_project", Json::object());
  EXPECT_EQ(card0["hasClaudeSystem"], false);
  EXPECT_EQ(card0["skills"], (Json{{"count", 0}, {"items", Json::array()}}));
  // Having no skills folder is an error, not an empty list of matches.
  b.refused("match_project_skills", {{"query", "x"}}, "error", "没有 .claude/skills");

  // The dependency names add react and vite to the stack; the manifest itself stands for node, and
  // Cargo.toml for rust.
  put(b.root / "package.json", R"({"dependencies":{"react":"1","vite":"2"}})");
  put(b.root / "Cargo.toml", "");
  // Only "# Title" and "## Build" reach the outline. The others lack the blank after "#", are
  // indented or are too deep, and the trailing blanks of "## Build  " are dropped.
  put(b.root / "CLAUDE.md", "# Title\n#Bad\n  # Indented\n## Build  \n#### deep\n");
  put(b.root / ".claude/skills/deploy/SKILL.md", "---\nname: deploy\ndescription: Release the app to servers\n---\nRun ship.sh");
  put(b.root / ".claude/skills/deploy/scripts/ship.sh", "echo");
  // A skill folder without SKILL.md still appears on the card, with no description, but reading it
  // fails at the end of this test.
  put(b.root / ".claude/skills/empty/readme.txt", "");
  put(b.root / ".claude/skills/test-runner/SKILL.md", "---\ndescription: Runs the tests before a release\n---\n");
  put(b.root / ".claude/commands/review.md", "---\ndescription: Review a change\n---\n");
  put(b.root / ".claude/hooks/pre.sh", "");
  put(b.root / "README.md", "");
  // With README.md there are 26 documents, of which the card lists 21: README.md first and 20
  // more.
  for (int i = 0; i < 25; ++i) put(b.root / "docs" / ("d" + std::to_string(10 + i) + ".md"), "");
  put(b.outside / "leak.txt", "secret");
  stdfs::create_directory_symlink(b.outside, b.root / ".claude/skills/deploy/outlink");

  auto card = b.ok("inspect_project", Json::object());
  EXPECT_EQ(card["stack"], (Json{"rust", "node", "react", "vite"}));
  EXPECT_EQ(card["claudeMd"]["outline"], (Json{"# Title", "## Build"}));
  EXPECT_EQ(card["skills"]["count"], 3);
  EXPECT_EQ(card["skills"]["items"][1], (Json{{"desc", ""}, {"name", "empty"}}));
  EXPECT_EQ(card["commands"], (Json::array({Json{{"desc", "Review a change"}, {"name", "review"}}})));
  EXPECT_EQ(card["hooks"], (Json{"pre.sh"}));
  EXPECT_EQ(card["docs"].size(), 21u);
  EXPECT_EQ(card["docs"][0], "README.md");
  EXPECT_EQ(card["hasClaudeSystem"], true);

  auto m = b.ok("match_project_skills", {{"query", "release deploy"}});
  // deploy and test-runner match, the latter only through "release" in its description. The skill
  // "empty" matches nothing and is left out.
  EXPECT_EQ(m["total"], 2);
  EXPECT_EQ(m["matched"][0]["name"], "deploy");
  EXPECT_EQ(m["matched"][0]["score"], 9);  // "deploy" in the name (7), "release" in the description (2)
  // A limit of 0 is raised to 1 instead of returning nothing.
  EXPECT_EQ(b.ok("match_project_skills", {{"query", "release deploy"}, {"limit", 0}})["matched"].size(), 1u);

  // The limit cuts the body "Run ship.sh" after three characters, and the flag reports the cut.
  auto s = b.ok("read_project_skill", {{"name", "deploy"}, {"max_chars", 3}});
  EXPECT_EQ(s["body"], "Run");
  EXPECT_EQ(s["truncated"], true);
  // The link out of the project is not followed into the references.
  EXPECT_EQ(s["references"], (Json::array({Json{{"bytes", 4}, {"file", ".claude/skills/deploy/scripts/ship.sh"}}})));
  // The name becomes part of a path, so separators and ".." are refused before the disk is
  // consulted: "denied", not "notfound".
  for (const char* bad : {"../x", "a/b", "a\\b"}) b.refused("read_project_skill", {{"name", bad}}, "denied", "非法技能名");
  b.refused("read_project_skill", {{"name", "empty"}}, "notfound", "读不到技能 empty 的 SKILL.md");
}

}  // namespace
}  // namespace brinvel::project_broker

#include "database/settings.h"
#include "memories/store.h"
#include "sessions/records.h"
#include "database/setting_rows.h"

namespace brinvel::project_broker {
namespace {

// A registry with a real database file behind it, for the tools that need stored data. tmp is
// declared first, so the database is released before its folder goes. Unlike Broker, call adds no
// default path.
struct Library {
  TempDir tmp;
  std::shared_ptr<db::Database> db =
      std::make_shared<db::Database>(db::Database::open((tmp.path() / "sessions.db").string()).value());
  mcp_tool::ToolRegistry registry;
  Library() { register_project_broker_tools(registry); }
  mcp_tool::ToolResult call(const std::string& tool, const Json& args) {
    mcp_tool::ToolContext ctx;
    ctx.db = db;
    return registry.dispatch(tool, ctx, args);
  }
};

TEST(BrokerRecall, MemoriesByExactPathSessionsByKeyAndQuerySnippets) {
  Library l;
  auto memory = [&](const std::string& path, const std::string& title, const std::string& content,
                    const std::string& tags) {
    memories::CreateMemoryInput in{path, title, content};
    in.tags = tags;
    ASSERT_TRUE(memories::db_add_project_memory(*l.db, in).ok());
  };
  // Memories are looked up by the exact path text, so the third one, under "/work/app", is not
  // found for "/Work/App/".
  memory("/Work/App/", "Rollback", std::string(300, 'r') + " use the rollback job", "ops");
  memory("/Work/App/", "Style", "tabs", "deploy");
  memory("/work/app", "Elsewhere", "not under the exact path", "");
  // Sessions are matched by a normalised path: case and trailing separators do not count, so s1
  // and s2 belong to "/Work/App/" and s3 does not.
  for (auto [id, path, title] : {std::tuple{"s1", "/work/app", "Deploy fix"}, std::tuple{"s2", "/WORK/APP\\", "Other"},
                                 std::tuple{"s3", "/work/other", "Deploy there"}}) {
    sessions::CreateSessionInput in;
    in.id = id;
    in.title = title;
    in.project_path = path;
    ASSERT_TRUE(sessions::create_session(*l.db, in).ok());
  }
  auto all = l.call("recall_project_experience", {{"path", "/Work/App/"}});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)["depth"], "cheap");
  EXPECT_EQ((*all)["fromMemory"].size(), 2u);
  EXPECT_EQ((*all)["fromSessions"].size(), 2u);

  // The query is trimmed and ignores case. It narrows the results within the project only, so
  // "Deploy there" of s3 stays out although its title matches.
  auto q = l.call("recall_project_experience", {{"path", "/Work/App/"}, {"query", " DEPLOY "}});
  ASSERT_TRUE(q.ok());
  // A match in the tags only: the content's first 160 characters.
  ASSERT_EQ((*q)["fromMemory"].size(), 1u);
  EXPECT_EQ((*q)["fromMemory"][0]["snippet"], "tabs");
  ASSERT_EQ((*q)["fromSessions"].size(), 1u);
  EXPECT_EQ((*q)["fromSessions"][0]["snippet"], "Deploy fix");

  // The depth is read without regard to case, and a deep recall returns the whole content instead
  // of a snippet.
  auto deep = l.call("recall_project_experience", {{"path", "/Work/App/"}, {"query", "rollback"}, {"depth", "DEEP"}});
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ((*deep)["depth"], "deep");
  EXPECT_EQ((*deep)["fromMemory"][0]["snippet"], std::string(300, 'r') + " use the rollback job");
  // "deeper" is not a known depth and is treated as the cheap one. The text after the match is
  // shorter than the context allowed, so only the front gets an ellipsis.
  auto cheap = l.call("recall_project_experience", {{"path", "/Work/App/"}, {"query", "rollback"}, {"depth", "deeper"}});
  // 40 bytes before the match: 31 of the r run and " use the ".
  EXPECT_EQ((*cheap)["fromMemory"][0]["snippet"], "…" + std::string(31, 'r') + " use the rollback job");
}

TEST(BrokerAsk, RefusedWhenSwitchedOffOrTheFolderIsMissing) {
  Library l;
  // The path is used untrimmed: the temporary folder exists, but the same name with a blank after
  // it does not.
  auto missing = l.call("ask_project", {{"path", l.tmp.path().string() + " "}, {"prompt", "hi"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(mcp_tool::kind_word(missing.error().kind), "notfound");
  EXPECT_EQ(missing.error().message.shown(words_for_test()), "目标项目目录不存在: " + l.tmp.path().string() + " ");
  // Only the exact text "false" switches the tool off. The folder is missing in all three rounds,
  // so "denied" in the last one also shows that the switch is checked before the folder.
  for (auto [value, refused] : {std::pair{"False", false}, std::pair{"0", false}, std::pair{"false", true}}) {
    ASSERT_TRUE(db::store_setting(*l.db, "mcp.askProjectEnabled", value).ok());
    auto r = l.call("ask_project", {{"path", "/nonexistent-dir"}, {"prompt", "hi"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(mcp_tool::kind_word(r.error().kind), refused ? "denied" : "notfound") << value;
  }
}

// Without the user's leave the delegated run may only read; the prompt stays
// the prompt whatever it begins with.
TEST(BrokerAsk, RunsReadOnlyUnlessTheUserAllowsTheBypass) {
  // The "--" ends the options, so a prompt that begins with a dash cannot be taken for one. The
  // list contains Read as the only allowed tool.
  const std::vector<std::string> read_only = {"-p", "--allowedTools", "Read", "--permission-mode", "default", "--",
                                              "-rm everything"};
  EXPECT_EQ(ask_project_args(false, "-rm everything"), read_only);
  EXPECT_EQ(ask_project_args(true, "-rm everything"),
            (std::vector<std::string>{"-p", "--dangerously-skip-permissions", "--", "-rm everything"}));
  Library l;
  mcp_tool::ToolContext ctx;
  ctx.db = l.db;
  // Only the exact text "true" grants the bypass; "True" and "1" do not. The final "false" follows
  // a stored "true", so it also shows that the permission can be withdrawn.
  for (auto [value, allowed] : {std::pair{"", false}, std::pair{"True", false}, std::pair{"1", false},
                                std::pair{"true", true}, std::pair{"false", false}}) {
    // An empty value is not stored, so that round asks about a setting that nobody has written.
    if (*value) {
      ASSERT_TRUE(db::store_setting(*l.db, mcp_tool::kApprovalBypassSetting.key(), value).ok());
    }
    EXPECT_EQ(mcp_tool::approval_bypass_allowed(ctx), allowed) << value;
  }
  // Without a database the setting cannot be read, and the answer has to be no.
  EXPECT_FALSE(mcp_tool::approval_bypass_allowed(mcp_tool::ToolContext{})) << "no database";
}

}  // namespace
}  // namespace brinvel::project_broker
