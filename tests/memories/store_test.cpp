// The memory store on a real database, the prompt block, the automatic
// session summary and the hand-over file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/testing.h"
#include "database/database.h"
#include "memories/context.h"
#include "memories/store.h"

namespace brinvel::memories {
namespace {

using brinvel::testing::EnvGuard;
using brinvel::testing::TempDir;
namespace stdfs = std::filesystem;

// Member order matters: the folder must exist before the database opens in it, and on destruction
// the database goes first, while its folder is still there.
struct Db {
  TempDir tmp;
  db::Database db = std::move(db::Database::open((tmp.path() / "sessions.db").string()).value());
  // Sets project, title and content, and a transcript path when one is passed. Category, tags and
  // the automatic flag stay untouched, so the returned memory shows the store's own defaults for
  // them.
  ProjectMemory add(const std::string& project, const std::string& title, const std::string& content,
                    std::optional<std::string> jsonl = std::nullopt) {
    CreateMemoryInput in{project, title, content};
    in.jsonl_path = std::move(jsonl);
    auto r = db_add_project_memory(db, in);
    EXPECT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    return r.value();
  }
  // Rows added within one test usually share a second, so tests that depend on dates or order
  // write both times by SQL. The function returns void because ASSERT_TRUE leaves with a plain
  // return and does not compile in a function with a result.
  void set_times(const std::string& id, const std::string& created, const std::string& updated) {
    auto g = db::lock_conn(db.conn).value();
    ASSERT_TRUE(g->execute("UPDATE project_memories SET created_at = ?1, updated_at = ?2 WHERE id = ?3", created,
                           updated, id)
                    .ok());
  }
};

TEST(MemoryStore, AddsWithDefaultsListsNewestFirstAndRefusesEmptyFields) {
  Db d;
  auto a = d.add("/p", "first", "one");
  EXPECT_EQ(a.category, "general");
  EXPECT_EQ(a.tags, "");
  EXPECT_FALSE(a.is_auto);
  EXPECT_FALSE(a.jsonl_path);
  EXPECT_EQ(a.id.size(), 36u);
  auto b = d.add("/p", "second", "two");
  d.add("/q", "elsewhere", "x");
  // Both rows get the same creation time, so the update time has to decide: a with 2025-03-02
  // comes before b with 2025-03-01 11:00, although b was inserted later.
  d.set_times(a.id, "2025-03-01 10:20:30", "2025-03-02 00:00:00");
  d.set_times(b.id, "2025-03-01 10:20:30", "2025-03-01 11:00:00");
  auto list = db_list_project_memories(d.db, "/p");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, a.id);
  // Two rows of /p and one of /q make three: this list takes the connection and no project.
  EXPECT_EQ(list_all_project_memories(d.db.conn)->size(), 3u);

  struct Case {
    CreateMemoryInput in;
    const char* message;
  };
  // Each case blanks one field and keeps the other two valid, so the message shows which check
  // answered. Blanks and a newline count as empty.
  for (const auto& c : {Case{{" ", "t", "c"}, "项目路径不能为空"}, Case{{"/p", "  ", "c"}, "标题不能为空"},
                        Case{{"/p", "t", "\n"}, "内容不能为空"}}) {
    auto r = db_add_project_memory(d.db, c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().shown(words_for_test()), c.message);
  }
  // The refused inputs left no row behind; a and b are still the whole list.
  EXPECT_EQ(db_list_project_memories(d.db, "/p")->size(), 2u);
}

TEST(MemoryStore, UpdateChangesOnlyGivenFieldsAndUnknownIdsAreNotFound) {
  Db d;
  auto a = d.add("/p", "title", "content");
  // The old date makes the later change of updated_at visible; an update within the same second as
  // the insert could leave equal text.
  d.set_times(a.id, "2020-01-01 00:00:00", "2020-01-01 00:00:00");
  // A value that looks like SQL is stored as text.
  ASSERT_TRUE(db_update_project_memory(d.db, a.id, {std::nullopt, "x'; DROP TABLE project_memories; --", "t1", std::nullopt})
                  .ok());
  // The first value() unwraps the query's result, the second the row that was found.
  auto m = db_get_project_memory(d.db, a.id).value().value();
  EXPECT_EQ(m.title, "title");
  EXPECT_EQ(m.content, "x'; DROP TABLE project_memories; --");
  EXPECT_EQ(m.tags, "t1");
  EXPECT_EQ(m.category, "general");
  EXPECT_NE(m.updated_at, "2020-01-01 00:00:00");

  // Both calls run while the list is built, before the loop body. The update carries a valid
  // title, so the unknown id is what gets refused, and both calls must answer with the same code
  // and text.
  for (auto r : {db_update_project_memory(d.db, "nope", {"t", std::nullopt, std::nullopt, std::nullopt}),
                 db_delete_project_memory(d.db, "nope")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "NOT_FOUND");
    EXPECT_EQ(r.error().message().shown(words_for_test()), "记忆 'nope' 不存在");
  }
  ASSERT_TRUE(db_delete_project_memory(d.db, a.id).ok());
  EXPECT_TRUE(db_list_project_memories(d.db, "/p")->empty());
}

TEST(MemoryPrompt, EmptyWithoutMemoriesElseHeadingEntriesDetailsAndHint) {
  Db d;
  TempDir project;
  // Without memories the prompt is an empty string, with neither heading nor hint.
  EXPECT_EQ(build_memory_prompt(d.db, project.path().string()).value(), "");
  auto a = d.add(project.path().string(), "Build", "use ninja", "/t/s1.jsonl");
  auto b = d.add(project.path().string(), "Style", "tabs");
  // Creation and update day differ for a, which shows the entry's date to be the creation day: the
  // text below has 2025-03-01, not 2025-03-02.
  d.set_times(a.id, "2025-03-01 10:20:30", "2025-03-02 00:00:00");
  d.set_times(b.id, "2025-02-01 08:00:00", "2025-02-01 08:00:00");
  // The detail line belongs to the entry with a transcript path; b has none and stays one line.
  // The text ends without a newline.
  EXPECT_EQ(build_memory_prompt(d.db, project.path().string()).value(),
            "## 项目记忆（来自同项目的其他会话）\n\n"
            "- [2025-03-01] Build: use ninja\n  → 详情: /t/s1.jsonl\n"
            "- [2025-02-01] Style: tabs\n\n"
            "如需某条记忆的完整上下文，可以用 Read 工具读取对应的 .jsonl 文件。");
}

TEST(MemorySummary, TitleCutsAtFiftyCharactersAndSectionsAppearOnlyWithContent) {
  struct Case {
    std::vector<std::string> topics;
    std::string session_title, title;
  };
  // Fifty characters stay whole. Fifty-one become 47 plus three dots, so the shortened title is
  // itself 50 long.
  std::string fifty(50, 'a'), fiftyone(51, 'b');
  // The sign takes three bytes in UTF-8, so 60 of them are 180 bytes. A cut after 47 bytes would
  // split the sixteenth sign; the expected title keeps 47 whole signs.
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "记";
  std::string chinese47;
  for (int i = 0; i < 47; ++i) chinese47 += "记";
  // The cases also fix the order of sources: the first topic wins over the session title "s", the
  // session title serves when there are no topics, and a fixed text when both are empty.
  for (const auto& c : {Case{{fifty}, "s", fifty}, Case{{fiftyone}, "s", std::string(47, 'b') + "..."},
                        Case{{chinese}, "", chinese47 + "..."}, Case{{}, "My session", "My session"},
                        Case{{}, "", "会话摘要"}}) {
    sessions::SessionSummary s;
    s.key_topics = c.topics;
    EXPECT_EQ(summary_memory_text(s, c.session_title).title, c.title);
  }
  sessions::SessionSummary s;
  s.key_topics = {"fix build", "add test"};
  // Eight commands go in and five come out. The closing line still says 8 tool calls because it
  // takes the summary's counters, not the length of a list.
  for (int i = 1; i <= 8; ++i) s.commands_executed.push_back("cmd" + std::to_string(i));
  s.total_messages = 9;
  s.human_messages = 2;
  s.assistant_messages = 7;
  s.tool_use_count = 8;
  EXPECT_EQ(summary_memory_text(s, "").content,
            "## 用户需求\n1. fix build\n2. add test\n\n## 关键命令\n$ cmd1\n$ cmd2\n$ cmd3\n$ cmd4\n$ cmd5\n\n"
            "---\n9条消息 | 用户2条 | AI7条 | 工具调用8次");
  // With the list empty the command heading disappears too, and the file section takes its place,
  // with + for created and ~ for modified files.
  s.commands_executed.clear();
  s.files_created = {"/a"};
  s.files_modified = {"/b"};
  EXPECT_EQ(summary_memory_text(s, "").content,
            "## 用户需求\n1. fix build\n2. add test\n\n## 文件变更\n+ /a\n~ /b\n\n---\n9条消息 | 用户2条 | AI7条 | 工具调用8次");
}

struct ClaudeHome {
  TempDir dir;
  EnvGuard env;
  ClaudeHome() { env.set("CLAUDE_CONFIG_DIR", dir.path().string()); }
  // Writes one user record and one assistant record whose Write call names a.txt, for the project
  // /work/app with its slashes turned to dashes. A second call with the same sid replaces the
  // file. The prompt goes into the JSON unescaped, so it must hold no quotes or backslashes. The
  // stream is a temporary and closes before the path is returned.
  stdfs::path add(const std::string& sid, const std::string& prompt) {
    auto p = dir / ("projects/-work-app/" + sid + ".jsonl");
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << R"({"type":"user","uuid":"u1","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":")"
                     << prompt << R"("}})" << "\n"
                     << R"({"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"2025-01-01T00:00:01Z",)"
                     << R"("message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Write",)"
                     << R"("input":{"file_path":"/work/app/a.txt","content":"x"}}]}})" << "\n";
    return p;
  }
};

TEST(MemorySummary, AutoSummaryWritesOnceAndRefreshesTheSameMemory) {
  Db d;
  ClaudeHome home;
  // No transcript: nothing written.
  auto none = auto_summarize_session(d.db, "/work/app", "s1", "Title", "c1");
  ASSERT_TRUE(none.ok()) << none.error().text().shown(words_for_test());
  // A missing transcript is a success without a memory, not an error.
  EXPECT_FALSE(*none);
  EXPECT_TRUE(db_list_project_memories(d.db, "/work/app")->empty());

  auto path = home.add("c1", "first request");
  auto first = auto_summarize_session(d.db, "/work/app", "s1", "Title", "c1");
  ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "" : first.error().text().shown(words_for_test()));
  // The title comes from the transcript's first request, although the session title "Title" was
  // passed as well.
  EXPECT_EQ((*first)->title, "first request");
  EXPECT_EQ((*first)->category, "summary");
  EXPECT_EQ((*first)->tags, "auto");
  EXPECT_TRUE((*first)->is_auto);
  EXPECT_EQ((*first)->jsonl_path, path.string());
  // The created file is taken from the file_path of the Write call in the transcript.
  EXPECT_NE((*first)->content.find("+ /work/app/a.txt"), std::string::npos);

  // The same id replaces the transcript, so the new title can tell a refreshed memory from one
  // left as it was.
  home.add("c1", "second request");
  // Several summaries of one session at once still leave one memory.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(auto_summarize_session(d.db, "/work/app", "s1", "Title", "c1").ok()); });
  // The threads use d by reference, so they must end before the list is read and before d is
  // destroyed.
  for (auto& t : threads) t.join();
  auto list = db_list_project_memories(d.db, "/work/app").value();
  ASSERT_EQ(list.size(), 1u);
  // The same id means the row was updated in place, not replaced by a new one.
  EXPECT_EQ(list[0].id, (*first)->id);
  EXPECT_EQ(list[0].title, "second request");
}

TEST(MemoryFile, WritesAPrivateFileAndRefusesIdsThatAreNotPlainNames) {
  TempDir runtime;
  EnvGuard env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  auto p = write_memory_prompt_file("first", "s-1");
  ASSERT_TRUE(p.ok()) << p.error().text().shown(words_for_test());
  auto again = write_memory_prompt_file("second", "s-1");
  ASSERT_TRUE(again.ok());
  // The path depends on the session id and not on the text, so the second call replaces the first
  // prompt.
  EXPECT_EQ(*again, *p);
  EXPECT_EQ(fs::read_file(*p).value(), "second");
  EXPECT_EQ(brinvel::testing::mode_of(*p), 0600u);
  EXPECT_EQ(brinvel::testing::mode_of(stdfs::path(*p).parent_path()), 0700u);
  EXPECT_EQ(stdfs::path(*p).filename(), "memory-s-1.txt");
  // The id becomes part of the file name, memory-s-1.txt for s-1, so a slash in it would lead to
  // another folder.
  for (std::string bad : {"", "../x", "a/b", ".."}) EXPECT_FALSE(write_memory_prompt_file("x", bad).ok()) << bad;
  // Nothing but the one file is left in the folder.
  int files = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(stdfs::path(*p).parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace brinvel::memories

#include "memories/generate.h"

namespace brinvel::memories {
namespace {

TEST(MemoryGenerate, FindsTranscriptsInEachAgentsOwnStore) {
  TempDir home;
  EnvGuard env;
  // All lookups are pointed into the temporary folder, so transcripts of the user running the test
  // cannot be found.
  env.set("HOME", home.path().string())
      .set("CODEX_HOME", (home / "codex").string())
      .set("CLAUDE_CONFIG_DIR", (home / "claude").string())
      .unset("GEMINI_HOME");
  auto put = [](const stdfs::path& p) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << "{}\n";
  };
  // The id stands at the end of the file name here, after the time, while the other store uses it
  // as the whole name.
  auto codex = home / "codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-c-77.jsonl";
  put(codex);
  put(home / "claude/projects/-work-app/c-77.jsonl");
  // Both stores hold the id c-77, so the agent's name alone decides which file is returned. For
  // gemini nothing was put down, and a match in another agent's store must not stand in for it.
  EXPECT_EQ(locate_session_transcript("codex", "c-77"), codex);
  EXPECT_EQ(locate_session_transcript("claude-code", "c-77"), home / "claude/projects/-work-app/c-77.jsonl");
  EXPECT_EQ(locate_session_transcript("gemini", "c-77"), std::nullopt);
  EXPECT_EQ(locate_session_transcript("codex", "nope"), std::nullopt);
  // An id that is not one plain name never becomes part of a search.
  EXPECT_EQ(locate_session_transcript("claude-code", "../claude/projects/-work-app/c-77"), std::nullopt);
  // The spaces around the path keep it apart from the Chinese text and the full-width comma.
  EXPECT_NE(ai_memory_prompt("/t/x.jsonl").find("会话记录文件 /t/x.jsonl ，"), std::string::npos);
}

}  // namespace
}  // namespace brinvel::memories
