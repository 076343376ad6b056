/*
 * Exercises the self-check from log tails and panel probes through the gathered report to the
 * exported zip. Live data comes from functions in DiagnosticsSources, which the tests fill with
 * lambdas or leave unset to see the report degrade. The panel probes also accept a clock, so their
 * time budget can run out without waiting. Report and bundle tests work under a TestHome, whose
 * log directory the tested code finds without being handed it, and zips are read back with the
 * unzip program. The last test runs the built brinvel-invoke binary as a separate process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/diagnostics.h"
#include "base/process.h"
#include "support.h"

namespace brinvel::app {
namespace {

using testing::read_text;
using testing::write_text;

// A final line feed ends the last line and does not open an empty one, so "a\nb\nc\n" counts as
// three lines. Carriage returns before the line feed are dropped. A file with invalid UTF-8 reads
// as empty, exactly like a missing one.
TEST(LogTail, LastLinesJoinedWithoutFinalLineFeed) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    size_t n;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"three lines", std::string("a\nb\nc\n"), 50, "a\nb\nc"},
      {"last two", std::string("a\nb\nc"), 2, "b\nc"},
      {"carriage returns", std::string("a\r\nb\r\n"), 5, "a\nb"},
      {"empty lines kept", std::string("a\n\nb\n"), 5, "a\n\nb"},
      {"missing", std::nullopt, 5, ""},
      {"not UTF-8", std::string("a\xff\n"), 5, ""},
  };
  for (const auto& c : cases) {
    // Each row has a file of its own, so the missing row cannot pick up what an earlier row wrote.
    auto f = dir / c.name;
    if (c.content) write_text(f, *c.content);
    EXPECT_EQ(read_log_tail(f, c.n), c.expected) << c.name;
  }
}

TEST(PanelProbes, BudgetOfTenSecondsAcrossPanels) {
  auto t = std::chrono::steady_clock::now();
  platform::DiagnosticsSources src;
  // The labels come unsorted on purpose: the probes run and report in label order, which decides
  // who still gets a turn when the budget runs out.
  src.embed_panel_labels = [] {
    return std::vector<std::string>{"embed-f", "embed-b", "embed-a", "embed-e", "embed-d", "embed-c"};
  };
  int calls = 0;
  src.probe_panel_eval = [&](const std::string&, const std::string&, std::chrono::milliseconds limit) -> Result<Json> {
    ++calls;
    // Moves the fake clock by the whole limit the probe was given, as a hung panel would.
    t += limit;  // never answers
    return err(std::string("timeout after 3000ms"));
  };
  auto panels = probe_panels(src, [&] { return t; });
  // Panels that got no turn are still listed, so the reader sees that they exist and why nothing
  // is known about them.
  ASSERT_EQ(panels.size(), 6u);
  // One call for each probed panel also shows that a failed first script ends that panel. The
  // monitor script is not tried, which would spend the budget twice on a hung panel.
  EXPECT_EQ(calls, 4);  // at 0, 3, 6 and 9 seconds
  EXPECT_EQ(panels[0].label, "embed-a");
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(panels[i].probed);
    EXPECT_EQ(words_of(panels[i].eval_error), "timeout after 3000ms");
  }
  for (int i = 4; i < 6; ++i) {
    EXPECT_FALSE(panels[i].probed);
    EXPECT_EQ(words_of(panels[i].eval_error), "未探测：自检总预算已用尽（多半是前面的面板卡住了）");
  }
}

// A probe's failure is shown by its first 200 characters, whole ones, the
// kind's words counted, and bytes that are not UTF-8 shown as replacements.
TEST(PanelProbes, AFailedProbeShowsTheFirstTwoHundredWholeCharacters) {
  // This character takes three bytes in UTF-8, so a cut by bytes at 200 would keep 66 characters
  // and split the next. The expected text is 600 bytes long.
  std::string pages;
  for (int i = 0; i < 250; ++i) pages += "页";
  // The words "IO 错误: " are 7 characters, which leaves 193 of the 300 x's. In the last row the
  // literal is split before b, because b is a hex digit and would otherwise join the escape; the
  // bad byte comes out as U+FFFD.
  struct Case {
    const char* name;
    AppError failure;
    std::string shown;
  } cases[] = {
      {"three-byte characters", AppError(pages), pages.substr(0, 200 * 3)},
      {"the kind's words first", AppError::io(std::string(300, 'x')), "IO 错误: " + std::string(193, 'x')},
      {"bytes that are not UTF-8", AppError(std::string("a\xff" "b")), "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    platform::DiagnosticsSources src;
    src.embed_panel_labels = [] { return std::vector<std::string>{"embed-a"}; };
    src.probe_panel_eval = [&](const std::string&, const std::string&, std::chrono::milliseconds) -> Result<Json> {
      return c.failure;
    };
    auto panels = probe_panels(src);
    ASSERT_EQ(panels.size(), 1u) << c.name;
    EXPECT_TRUE(panels[0].probed) << c.name;
    EXPECT_EQ(words_of(panels[0].eval_error), c.shown) << c.name;
  }
}

TEST(PanelProbes, RoundTripAndMonitor) {
  platform::DiagnosticsSources src;
  src.embed_panel_labels = [] { return std::vector<std::string>{"embed-int", "embed-float", "embed-mon"}; };
  src.probe_panel_eval = [](const std::string& label, const std::string& script, std::chrono::milliseconds) -> Result<Json> {
    // A panel that answers 2.0 did evaluate the script, but only the integer 2 counts as a good
    // round trip. Its eval_error therefore stays null while eval_roundtrip_ok is false.
    if (script == "1+1") return label == "embed-float" ? Json(2.0) : Json(2);
    // The other script asks whether the monitor is installed, and its boolean answer is taken over
    // as it is.
    return Json(label == "embed-mon");
  };
  auto panels = probe_panels(src);
  ASSERT_EQ(panels.size(), 3u);
  EXPECT_EQ(Json(panels[0]).dump(), R"({"label":"embed-float","probed":true,"eval_roundtrip_ok":false,"eval_error":null,"monitor_installed":false})");
  EXPECT_EQ(Json(panels[1]).dump(), R"({"label":"embed-int","probed":true,"eval_roundtrip_ok":true,"eval_error":null,"monitor_installed":false})");
  EXPECT_TRUE(panels[2].monitor_installed);
  // Sources without any functions give an empty list; an unset function must not be called.
  EXPECT_TRUE(probe_panels(platform::DiagnosticsSources{}).empty());
}

TEST(DiagnosticReportTest, GathersWhatItCanAndDegradesTheRest) {
  testing::TestHome home;
  write_text(home.logs / "brinvel-startup.log", "one\ntwo\nthree\n");
  InstanceState state;
  state.db_path = home.dir / "sessions.db";
  write_text(state.db_path, std::string(4096, 'x'));
  // A fresh state has seen no heartbeat, which is reported as count 0 and age 0. The age alone
  // does not tell this from a heartbeat that has just arrived.
  platform::DiagState diag;
  platform::DiagnosticsSources src;
  // A failed count turns into 0 sessions and leaves the rest of the report intact, since a locked
  // database is one of the situations in which the report is needed.
  src.count_live_sessions = []() -> Result<std::uint32_t> { return AppError::database("locked"); };
  src.browser_capabilities = [] { return Json{{"backend", "webkitgtk"}}; };
  auto r = collect_diagnostics(diag, &state, src);
  EXPECT_EQ(r.app_version, "6.0.3");
  EXPECT_EQ(r.db_size_bytes, 4096u);
  EXPECT_EQ(r.db_session_count, 0u);
  EXPECT_EQ(r.frontend_heartbeat_count, 0u);
  EXPECT_EQ(r.frontend_heartbeat_age_secs, 0u);
  EXPECT_EQ(r.recent_startup_log, "one\ntwo\nthree");
  EXPECT_EQ(r.recent_panic_log, "");
  EXPECT_EQ(r.browser.backend, "webkitgtk");
  EXPECT_GT(r.total_memory, 0u);
  EXPECT_LE(r.available_memory, r.total_memory);
  Json j = r;
  std::vector<std::string> keys;
  // Only the first and last keys are held here, so fields can be added between them without
  // touching this test.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "app_version");
  EXPECT_EQ(keys.back(), "webview_runtime");
  EXPECT_EQ(j["webview_runtime"].dump(),
            R"({"baseline_version":null,"current_version":null,"changed":false,"supported":false,"loaded_runtime_modules":[]})");
}

// With -Z1 unzip prints one entry name on each line, in archive order. If it cannot be started,
// the returned text matches none of the names a test looks for, so those checks fail.
std::string unzip_list(const stdfs::path& zip) {
  auto r = process::run(process::Command("unzip", {"-Z1", zip.string()}), {});
  return r.ok() ? r->out : "unzip failed";
}

TEST(DiagnosticBundle, ZipOfTheReportAndTheLogFiles) {
  testing::TestHome home;
  write_text(home.logs / "brinvel-startup.log", "start\n");
  write_text(home.logs / "brinvel-startup.prev.log", "prev\n");
  write_text(home.logs / "notes.txt", "no");
  write_text(home.logs / "UPPER.LOG", "no");
  // A directory whose name ends in .log must be skipped, as there is no content to pack.
  stdfs::create_directories(home.logs / "dir.log");
  auto zip = home.dir / "bundle.zip";
  auto n = export_diagnostic_bundle(zip.string(), std::string("the report"));
  ASSERT_TRUE(n.ok()) << n.error().text().shown(words_for_test());
  // The report and the two .log files make 3. The text file, the upper-case extension and the
  // directory are left out.
  EXPECT_EQ(*n, 3u);
  auto listed = unzip_list(zip);
  EXPECT_TRUE(listed.starts_with("diagnostic-report.txt\n")) << listed;
  EXPECT_NE(listed.find("brinvel-startup.log\n"), std::string::npos);
  EXPECT_NE(listed.find("brinvel-startup.prev.log\n"), std::string::npos);
  EXPECT_EQ(listed.find("notes.txt"), std::string::npos);
  EXPECT_EQ(listed.find("UPPER.LOG"), std::string::npos);
  auto shown = process::run(process::Command("unzip", {"-p", zip.string(), "diagnostic-report.txt"}), {});
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->out, "the report");
  // In the verbose listing "Defl" begins the method name of a deflated entry, so this shows that
  // the bundle is compressed and not merely stored.
  auto verbose = process::run(process::Command("unzip", {"-v", zip.string()}), {});
  EXPECT_NE(verbose->out.find("Defl"), std::string::npos);

  // A report of blanks only is left out.
  auto blank = export_diagnostic_bundle((home.dir / "b.zip").string(), std::string("  \n"));
  // The two log files remain. The 99 stands for a failed export, a count that cannot occur here.
  EXPECT_EQ(blank.value_or(99), 2u);
}

TEST(DiagnosticBundle, FailuresAndEmptyLogDirectory) {
  testing::TestHome home;  // the log directory does not exist
  auto none = export_diagnostic_bundle((home.dir / "empty.zip").string(), std::nullopt);
  // Having nothing to pack is a success with count 0, not an error.
  EXPECT_EQ(none.value_or(99), 0u);
  auto bad = export_diagnostic_bundle((home.dir / "no/such/dir/x.zip").string(), std::string("r"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().shown(words_for_test()).starts_with("创建压缩包失败: No such file or directory")) << bad.error().text().shown(words_for_test());
  // The export reports the missing directory and does not create it.
  EXPECT_FALSE(stdfs::exists(home.dir / "no"));
}

TEST(DiagnosticBundle, AFailedExportKeepsTheFileAtThatPlaceWhole) {
  testing::TestHome home;
  write_text(home.logs / "brinvel-startup.log", std::string(4096, 'x') + "\n");
  auto zip = home.dir / "kept.zip";
  write_text(zip, "the person's earlier bundle");
  ::chmod(zip.c_str(), 0644);
  // Files cannot grow past a few bytes while the bundle is written, as on a full disk.
  auto failed = [&] {
    // The limit lasts only as long as this object, so it is lifted when the lambda returns and the
    // later export has room.
    testing::DiskNearlyFull full;
    EXPECT_TRUE(full.ok());
    return export_diagnostic_bundle(zip.string(), std::string("the report"));
  }();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(read_text(zip), "the person's earlier bundle");
  // Nothing named after the target with a further suffix may stay behind, so the failed attempt
  // has to clean up its partial file.
  for (auto& e : stdfs::directory_iterator(home.dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("kept.zip.")) << e.path();

  // With room on the disk the bundle replaces it whole, private (it holds the
  // logs and the report), with no backup of an export beside it.
  auto n = export_diagnostic_bundle(zip.string(), std::string("the report"));
  ASSERT_TRUE(n.ok()) << n.error().text().shown(words_for_test());
  EXPECT_EQ(*n, 2u);
  EXPECT_NE(unzip_list(zip).find("brinvel-startup.log"), std::string::npos);
  // The earlier file was 0644. The mode is not carried over from it, or the logs would be readable
  // by others.
  EXPECT_EQ(testing::file_mode(zip), 0600u);
  EXPECT_FALSE(stdfs::exists(home.dir / "kept.zip.bak"));

  // A link at the chosen place is written through, and stays a link.
  auto real = home.dir / "real.zip";
  write_text(real, "old");
  auto link = home.dir / "link.zip";
  stdfs::create_symlink(real, link);
  ASSERT_TRUE(export_diagnostic_bundle(link.string(), std::nullopt).ok());
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_NE(unzip_list(real).find("brinvel-startup.log"), std::string::npos);
}

TEST(DiagnosticCommands, ThroughTheRealDispatcher) {
  testing::TestHome home;
  write_text(home.logs / "brinvel-startup.log", "x\n");
  auto zip = home.dir / "via-invoke.zip";
  Json args{{"savePath", zip.string()}, {"report", "r"}};
  auto r = process::run(process::Command(std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke",
                                         {"export_diagnostic_bundle", args.dump()}),
                        {});
  ASSERT_TRUE(r.ok());
  // The binary prints the command's reply as JSON on standard output: 2, for the report and one
  // log file.
  EXPECT_EQ(r->out, "2\n") << r->err;
  EXPECT_NE(unzip_list(zip).find("brinvel-startup.log"), std::string::npos);

  auto c = process::run(process::Command(std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke", {"collect_diagnostics"}), {});
  ASSERT_TRUE(c.ok());
  auto report = parse_json(c->out);
  ASSERT_TRUE(report.ok()) << c->out << c->err;
  EXPECT_EQ((*report)["app_version"], "6.0.3");
  // Run from the command line, the report still comes out as valid JSON, with the browser backend
  // given as unknown.
  EXPECT_EQ((*report)["browser"]["backend"], "unknown");
}

}  // namespace
}  // namespace brinvel::app
