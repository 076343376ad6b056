// Markdown and HTML exports, their text routines, and the temporary files.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "fixture.h"
#include "base/text.h"
#include "sessions/export.h"

namespace brinvel::sessions_test {
namespace {

using namespace sessions;

// Reads an expected output from the source tree. The tests compare it with the rendered text by
// plain equality, so one changed space or line feed in a renderer fails them.
std::string golden(const std::string& name) {
  return testing::read_text(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/sessions/golden" / name);
}

// One message of each of four roles, shared by the Markdown and HTML tests. The times differ in
// form on purpose: at UTC+08:00 the first, given in UTC, is 08:30:00, while the second already
// carries +08:00 and stays at 00:30:05. A change here also means new golden files and new counts
// in GoldenHtmlPage.
std::vector<DocMessage> sample() {
  return {{"human", "请看 `a.txt`", std::string("2025-06-01T00:30:00Z")},
          {"assistant", "好的\n```bash\nls\n```", std::string("2025-06-01T00:30:05.678+08:00")},
          {"system", "── /clear 分界线（会话 2） ──", std::nullopt},
          {"tool", "x", std::nullopt}};
}

TEST(ExportText, HtmlEscape) {
  // Single quotes stay as they are, and an entity already in the text is escaped again, so `&amp;`
  // comes out as `&amp;amp;` and the reader sees what was typed.
  EXPECT_EQ(html_escape(R"(a<b & "c" 'd' &amp;)"), R"(a&lt;b &amp; &quot;c&quot; 'd' &amp;amp;)");
}

TEST(ExportText, RenderCommandTags) {
  // The edges: five line feeds shrink to two, an escape character without `[` loses only itself,
  // and a colour sequence that never ends is dropped up to the end of the text. Known tags go
  // while their content stays; an unknown `<tag>` is left alone.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"<command-name>/model</command-name>", "/model"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"\n\n  text  \n\n", "text"},
      {"\x1bXkeep", "Xkeep"},
      {"cut \x1b[12", "cut"},
      {"<system-reminder>r</system-reminder> <tag>x</tag>", "r <tag>x</tag>"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_command_tags(c.in), c.out) << c.in;
}

TEST(ExportText, MarkdownToHtml) {
  const std::string head =
      R"(<pre><div class="code-header"><span class="code-dot"></span><span class="code-dot"></span><span class="code-dot"></span>)";
  struct Case {
    // A fence counts only at the start of a line. In " ```" the space makes it ordinary text, so
    // the first two backticks form an empty code span and the third opens another that the line's
    // end closes: two empty `<code>` pairs. Headings and bold pass through unchanged, an unclosed
    // fence is closed at the end of the text, and an empty one yields nothing.
    std::string in, out;
  } cases[] = {
      {"```bash\necho <x>\n```", head + "bash</div><code>echo &lt;x&gt;</code></pre>"},
      {"```\na\nb\n```", head + "code</div><code>a\nb</code></pre>"},
      {"```js\nunterminated", head + "js</div><code>unterminated</code></pre>"},
      {"```\n", ""},
      {"use `grep` now", "use <code>grep</code> now\n"},
      {"open `span", "open <code>span</code>\n"},
      {" ```\n# Title **bold**", " <code></code><code></code>\n# Title **bold**\n"},
      {"line\r\nnext\n", "line\nnext\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_html(c.in), c.out) << c.in;
}

// Runs with the C library's local zone set to a POSIX TZ text ("CST-8" is
// UTC+08:00, "EST5" UTC-05:00), and puts the zone back after.
class LocalZone {
 public:
  // The old value is copied into a string before set() runs, because the pointer from getenv may
  // not survive the setenv call.
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(zone);
  }
  // Runs on every way out of a test, a failed ASSERT included, so no later test inherits the zone.
  ~LocalZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // A copy would put the zone back a second time, at the end of its own life.
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;
  // May be called again while the object lives: old_ is left alone, so the destructor still
  // restores the zone from before the first change. tzset makes the C library take up the new TZ.
  void set(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor restores by unsetting it rather than by
  // writing an empty text.
  std::optional<std::string> old_;
};

// Message times are the machine's local times, whatever its zone.
TEST(ExportText, TimestampsShownInTheLocalZone) {
  // For example, 20:00 at -05:00 is 01:00 UTC on the next day, which "CST-8" shows as 09:00 on
  // January 1. A time without an offset is taken as local already and keeps its hour, fractions of
  // a second are cut off, and text that is no time comes back trimmed.
  struct Case {
    const char* zone;
    std::string in, out;
  } cases[] = {
      {"CST-8", "2025-06-01T00:30:00Z", "2025-06-01 08:30:00"},
      {"CST-8", "2025-06-01T08:30:00+08:00", "2025-06-01 08:30:00"},
      {"CST-8", "2025-12-31T20:00:00-05:00", "2026-01-01 09:00:00"},
      {"UTC0", "2025-01-02T03:04:05.678Z", "2025-01-02 03:04:05"},
      {"UTC0", "2025-06-01 00:30:00 UTC", "2025-06-01 00:30:00"},
      {"EST5", "2025-06-01T00:30:00Z", "2025-05-31 19:30:00"},
      {"EST5", "2025-06-01T00:30:00", "2025-06-01 00:30:00"},
      {"EST5", "  not a time  ", "not a time"},
  };
  // One guard covers the whole table; each case only switches its zone.
  LocalZone zone("UTC0");
  for (const auto& c : cases) {
    zone.set(c.zone);
    EXPECT_EQ(parse_timestamp_to_local(c.in), c.out) << c.zone << " " << c.in;
  }
}

TEST(ExportDocuments, GoldenMarkdown) {
  // The golden files hold the times as a machine at UTC+08:00 shows them.
  LocalZone zone("CST-8");
  MarkdownHeader h{"标题 <&>", "/home/ann/项目", "sid-1", {"sid-0", "sid-1"}, "合并 2 个会话（JSONL 原始文件）",
                   "2025年06月01日 09:00:00"};
  EXPECT_EQ(render_markdown(MarkdownKind::Full, h, sample()), golden("full.md"));
  // The same header goes in, with its linked sessions and source filled, yet the plain kind prints
  // neither.
  auto plain = render_markdown(MarkdownKind::Plain, h, sample());
  EXPECT_EQ(plain.find("关联会话"), std::string::npos);
  EXPECT_EQ(plain.find("数据来源"), std::string::npos);
  // Markdown keeps the title's `<&>` as typed; only the HTML page escapes it.
  EXPECT_NE(plain.find("导出工具: 岚序 Brinvel 会话导出\n---\n\n# 标题 <&>\n"), std::string::npos);
}

TEST(ExportDocuments, EnglishReadersGetEnglishLabels) {
  LocalZone zone("CST-8");
  MarkdownHeader h{"Title", "/home/ann/p", "sid-1", {"sid-0", "sid-1"}, "Merged 2 sessions (original JSONL files)",
                   "2025-06-01 09:00:00", db::Language::English};
  // None of these has a time, so the expected headings below end right after the role.
  const std::vector<DocMessage> messages = {{"human", "look at a.txt", std::nullopt},
                                            {"assistant", "done", std::nullopt},
                                            {"system", "── /clear boundary (session 2) ──", std::nullopt}};
  EXPECT_EQ(render_markdown(MarkdownKind::Full, h, messages),
            "---\nTitle: Title\nProject path: \"/home/ann/p\"\nSession: sid-1\nMessages: 3\n"
            "Linked sessions: sid-0 → sid-1\nExported: 2025-06-01 09:00:00\n"
            "Source: Merged 2 sessions (original JSONL files)\nExported by: Brinvel session export (full history)\n"
            "---\n\n# Title\n\n### User\n\nlook at a.txt\n\n### Assistant\n\n```\ndone\n```\n\n"
            "### System\n\n── /clear boundary (session 2) ──\n\n");
  HtmlPage page{"Title", "/home/ann/p", "sid-1", "2025-06-01 09:00:00"};
  page.language = db::Language::English;
  auto html = render_html(page, messages);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Title - Session export</title>"), std::string::npos);
  EXPECT_NE(html.find("&#128172;</span> 3 messages"), std::string::npos);
  EXPECT_NE(html.find("&#9889; Exported by Brinvel</div>"), std::string::npos);
  // Only the language changes between the two renderings of this page, so the lang attribute must
  // follow that field.
  page.language = db::Language::Chinese;
  EXPECT_NE(render_html(page, messages).find("<html lang=\"zh-CN\">"), std::string::npos);
}

TEST(ExportDocuments, GoldenHtmlPage) {
  LocalZone zone("CST-8");
  HtmlPage page{"标题 <&>", "/home/ann/项目", "sid-1", "2025-06-01 09:00:00"};
  auto html = render_html(page, sample());
  // Only the part from the message list up to the back-to-top button is held against the golden
  // file; the rest of the page is checked by the searches below. Both ends must be found before
  // substr may use them.
  auto at = html.find("    <div class=\"messages\">\n");
  ASSERT_NE(at, std::string::npos);
  auto end = html.find("  <button class=\"back-top\"");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(html.substr(at, end - at), golden("messages.html"));
  EXPECT_NE(html.find("<title>标题 &lt;&amp;&gt; - 会话导出</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>标题 &lt;&amp;&gt;</h1>"), std::string::npos);
  EXPECT_NE(html.find("&#128172;</span> 4 条消息"), std::string::npos);
  EXPECT_NE(html.find("User <strong>1</strong>"), std::string::npos);
  // Every role but "human" counts here: the assistant, system and tool messages of sample() make
  // 3.
  EXPECT_NE(html.find("Assistant <strong>3</strong>"), std::string::npos);
  EXPECT_NE(html.find("aria-label=\"Back to top\""), std::string::npos);
  for (const char* p : {"{lang}", "{title}", "{document}", "{project}", "{count_text}", "{time}", "{user_count}",
                        "{assistant_count}", "{brand}"})
    EXPECT_EQ(html.find(p), std::string::npos) << p;

  // A title that holds a placeholder stays as typed; the agent's name labels its cards.
  HtmlPage tricky{"{count} of {time}", "{title}", "ref", "T", "Codex", false};
  // Here the title and the project path look like placeholders themselves. They must come out
  // literally, which would fail if filled-in values were searched for placeholders again.
  auto page2 = render_html(tricky, sample());
  EXPECT_NE(page2.find("<h1>{count} of {time}</h1>"), std::string::npos);
  EXPECT_NE(page2.find("&#128193;</span> {title}</span>"), std::string::npos);
  EXPECT_NE(page2.find("<span class=\"role-label\">Codex</span>"), std::string::npos);
  // With the last field false the /clear line is not drawn as a divider. The search includes the
  // opening span so that it matches a drawn divider and not the bare class name.
  EXPECT_EQ(page2.find("clear-divider\"><span>"), std::string::npos);
  EXPECT_NE(page2.find("#3</span>"), std::string::npos);
}

TEST(ExportFiles, TemporaryNamesStayShortAndApart) {
  // Separators, spaces and the full-width question mark become underscores, while Chinese
  // characters and hyphens stay. In "a:b?" the replaced question mark meets the underscore before
  // the stamp, hence the two in a row.
  struct Case {
    std::string title, stem;
  } cases[] = {{"a/b c", "a_b_c_T"}, {"问题？x-1", "问题_x-1_T"}, {"", "_T"}, {"a:b?", "a_b__T"}};
  for (const auto& c : cases) EXPECT_EQ(temp_export_stem(c.title, "T"), c.stem) << c.title;

  World w;
  std::string long_title;
  for (int i = 0; i < 200; ++i) long_title += "长";
  auto stem = temp_export_stem(long_title, "20250101_000000");
  // 200 characters of 3 bytes are 600 bytes, far over the 255 a file name may have. The stem must
  // stay within 248 so that 7 bytes remain for what follows it.
  EXPECT_LE(stem.size() + 3 + 4, 255u);
  // The cut must fall between characters, not inside one of the 3-byte sequences.
  EXPECT_TRUE(text::is_valid_utf8(stem));
  auto first = write_temp_markdown(long_title, "one");
  auto second = write_temp_markdown(long_title, "two");
  ASSERT_TRUE(first.ok() && second.ok());
  // The same title written twice in quick succession must not overwrite the first file.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(testing::read_text(*first), "one");
  EXPECT_EQ(testing::read_text(*second), "two");
  EXPECT_EQ(stdfs::path(*first).parent_path(), w.dir / "tmp" / ("brinvel-compress-" + std::to_string(::getuid())));
}

TEST(ExportCommands, ChainDocumentsOfAClearedConversation) {
  World w;
  // A and B are separate transcripts of one folder. B opens with a /clear command, and the full
  // export of A is expected to carry on into B.
  w.transcript("/p", "A",
               {user("a1", std::nullopt, "2025-06-01T10:00:00Z", "question <one>"),
                assistant("a2", "a1", "2025-06-01T10:00:05Z", "answer one")},
               1000);
  w.transcript("/p", "B",
               {clear_command("b1", "2025-06-01T10:00:30Z"), user("b2", "b1", "2025-06-01T10:00:31Z", "question two")},
               2000);
  // At UTC-05:00 the messages show that zone's times and the header says which zone.
  LocalZone zone("EST5");
  // 10:00:05 UTC is 05:00:05 in this zone, the time searched for below.
  auto md = w.dir / "full.md";
  auto full = export_session_markdown_full(w.db, "/p", "A", "T", md.string());
  ASSERT_TRUE(full.ok()) << full.error().text().shown(words_for_test());
  EXPECT_EQ(full->source, "合并 2 个会话（JSONL 原始文件）");
  // A's two, the separator, B's question: the /clear command itself is no message.
  EXPECT_EQ(full->message_count, 4u);
  auto text = testing::read_text(md);
  EXPECT_EQ(text.find("command-name"), std::string::npos) << text;
  EXPECT_NE(text.find("关联会话: A → B\n"), std::string::npos);
  EXPECT_NE(text.find("── /clear 分界线（会话 2） ──"), std::string::npos);
  EXPECT_NE(text.find("`2025-06-01 05:00:05`"), std::string::npos) << text;
  EXPECT_NE(text.find("（时区 UTC-05:00，消息时间同此）\n"), std::string::npos) << text;

  auto plain = w.dir / "plain.md";
  // This export takes no database and writes A's transcript alone, so B's question must be
  // missing.
  ASSERT_TRUE(export_session_markdown("/p", "A", "T", plain.string()).ok());
  EXPECT_EQ(testing::read_text(plain).find("question two"), std::string::npos);

  auto html = w.dir / "page.html";
  ASSERT_TRUE(export_session_html(w.db, "/p", "A", "T", html.string()).ok());
  auto page = testing::read_text(html);
  EXPECT_NE(page.find("question &lt;one&gt;"), std::string::npos);
  EXPECT_NE(page.find("clear-divider"), std::string::npos);
  EXPECT_NE(page.find("2025-06-01 05:00:00</span>"), std::string::npos);
  EXPECT_NE(page.find(" (UTC-05:00)"), std::string::npos);

  auto temp = export_session_markdown_temp(w.db, "/p", "A", "T");
  ASSERT_TRUE(temp.ok());
  EXPECT_NE(testing::read_text(*temp).find("导出工具: 岚序 Brinvel 会话压缩导出"), std::string::npos);

  EXPECT_EQ(export_session_markdown("/p", "nope", "T", plain.string()).error().text().shown(words_for_test()), "未找到会话 JSONL 文件");
  auto missing_dir = export_session_html(w.db, "/p", "A", "T", (w.dir / "no/such/page.html").string());
  ASSERT_FALSE(missing_dir.ok());
  // Only the start is compared, since the system's own reason follows it.
  EXPECT_EQ(missing_dir.error().text().shown(words_for_test()).rfind("写入文件失败: ", 0), 0u);
  EXPECT_FALSE(stdfs::exists(w.dir / "no"));  // an export creates no folders
}

TEST(Export, AFailedWriteLeavesTheChosenFileAsItWas) {
  World w;
  w.transcript("/p", "A", {user("u1", std::nullopt, "2025-01-01T00:00:00Z", "question")});
  auto page = w.dir / "page.html";
  testing::write_text(page, "the user's own page");
  // The disk takes no more than a few bytes while the export is written
  // (files cannot grow past the limit, as on a full disk).
  auto failed = [&] {
    // The guard lives only inside the lambda, so the limit is gone before the checks below and
    // before the second export.
    testing::DiskNearlyFull full;
    // Without this check the test could not tell a limit that was never set from an export that
    // failed to notice it.
    EXPECT_TRUE(full.ok());
    return export_session_html(w.db, "/p", "A", "T", page.string());
  }();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().shown(words_for_test()).rfind("写入文件失败: ", 0), 0u) << failed.error().text().shown(words_for_test());
  EXPECT_EQ(testing::read_text(page), "the user's own page");
  EXPECT_FALSE(stdfs::exists(w.dir / "page.html.bak"));

  // No temporary file stays behind.
  for (auto& e : stdfs::directory_iterator(w.dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("page.html.")) << e.path();

  // Once the disk has room the same export replaces the file whole, without a backup beside it.
  ASSERT_TRUE(export_session_html(w.db, "/p", "A", "T", page.string()).ok());
  EXPECT_NE(testing::read_text(page).find("question"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(w.dir / "page.html.bak"));
}

}  // namespace
}  // namespace brinvel::sessions_test
