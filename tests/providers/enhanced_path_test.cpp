/*
 * Checks how the search path for command line tools is put together and how their version output
 * is read. The path tests replace the login shell with a script through use_fake_login_shell,
 * build the path, then inspect both the entries and the start-up log written under the same
 * temporary directory. The built path is cached for the whole process, so a changed shell script
 * is seen only after an invalidation; the helper and the ScopedEnv destructor both do one, which
 * keeps tests apart. The remaining tests feed fixed texts to the parsers and run small scripts
 * under a time limit.
 */
#include <gtest/gtest.h>

#include <set>

#include "helpers.h"
#include "base/log.h"
#include "providers/enhanced_path.h"

using namespace brinvel;
using namespace brinvel::providers;
using brinvel::test::ScopedEnv;
using brinvel::test::TempDir;

namespace {

// Keeps empty entries, so "a::b" gives "a", "" and "b", and an empty string gives one empty entry.
// The result therefore has at least one element, and indexing [0] is valid.
std::vector<std::string> split_path(const std::string& p) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    auto e = p.find(':', b);
    out.push_back(p.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

// Relies on use_fake_login_shell having pointed BRINVEL_LOG_DIR at dir/logs. A log that was not
// written reads as empty text, so a find() on it simply fails.
std::string startup_log(const TempDir& dir) { return test::read_text(dir / "logs/brinvel-startup.log"); }

}  // namespace

TEST(CliVersion, ParsesTheVersionOutputsOfRealTools) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  };
  // A leading v and a pre-release suffix are kept, a trailing comma is dropped, and a dot in prose
  // without digits is no version. The 29-digit component is rejected as a whole, not shortened.
  const std::vector<Case> cases = {
      {"2.1.3 (Claude Code)", "2.1.3"},
      {"codex-cli 0.46.0,", "0.46.0"},
      {"v1.2.3", "v1.2.3"},
      {"unknown", std::nullopt},
      {"this is a sentence. it has no digits at all", std::nullopt},
      {"gemini 0.61.0-preview.2", "0.61.0-preview.2"},
      {"1.0", "1.0"},
      {"version 12345678901234567890123456789.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cli_version(c.output), c.version) << c.output;
  EXPECT_EQ(extract_version_token("tool 3.4.5-beta+"), "3.4.5");
  EXPECT_EQ(first_nonempty_line("\n  \n  x y \nz"), "x y");
  EXPECT_EQ(first_nonempty_line(" \n\t\n"), std::nullopt);
}

TEST(EnhancedPath, AppendUniqueDropsTrailingSlashTwinsAndBareSlashes) {
  std::string path;
  std::set<std::string> seen;
  // All calls share path and seen, so "/usr/bin/" is recognised as a twin of the first entry.
  // "/opt/x/ " loses its blank but keeps its slash, because the first spelling seen is the one
  // written.
  for (const char* e : {"/usr/bin", "/usr/bin/", "/opt/x/ ", "/", "//", "", "  "}) append_unique_path_entry(e, path, seen);
  EXPECT_EQ(path, "/usr/bin:/opt/x/");
  // Empty pieces between or after colons are not counted.
  EXPECT_EQ(count_path_entries("a::b:"), 2u);
}

TEST(EnhancedPath, NewestTwoVersionDirectoriesWin) {
  TempDir d;
  // v20.10.0 and v20.9.0 are there to tell number order from text order: compared as text, 20.9.0
  // would come first.
  for (const char* v : {"v18.17.0", "v20.1.0", "v9.0.0", "v20.10.0", "v20.9.0"}) std::filesystem::create_directories(d / v);
  test::write_file(d / "v99.0.0", "a file, not a version directory");
  // The file v99.0.0 and this link v50.0.0 both carry higher numbers than the real directories.
  // Either would take a place in the result if plain files or links to directories were accepted.
  std::filesystem::create_directory_symlink(d / "v9.0.0", d / "v50.0.0");
  auto dirs = newest_version_bin_dirs(d.path().string(), "bin");
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], d.path().string() + "/v20.10.0/bin");
  EXPECT_EQ(dirs[1], d.path().string() + "/v20.9.0/bin");

  TempDir e;
  for (const char* v : {"v18.17.0", "20.1.0", "v9.0.0"}) std::filesystem::create_directories(e / v);
  // Names without a v are ranked together with those that have one, and an empty suffix adds no
  // trailing slash.
  auto two = newest_version_bin_dirs(e.path().string(), "");
  EXPECT_EQ(two, (std::vector<std::string>{e.path().string() + "/20.1.0", e.path().string() + "/v18.17.0"}));
  EXPECT_TRUE(newest_version_bin_dirs((e / "missing").string(), "bin").empty());
}

// The login shell is probed in four modes; the first that prints a non-empty
// PATH wins and names the mode in the start-up log.
TEST(EnhancedPath, LoginShellModesAreTriedInOrder) {
  struct Case {
    std::string script;  // prints PATH only for some argument sets
    std::string label;
    // When no mode prints a PATH this is /usr/bin, the head of the PATH that use_fake_login_shell
    // puts in the environment.
    std::string first_entry;
  };
  // The second script answers -l -i with an empty PATH, which does not count, so -l wins. The
  // third shows that exit status 3 does not spoil the answer, that the carriage return is cut off
  // and that only the first PATH line is used. In the bare mode -c is the first argument.
  const std::vector<Case> cases = {
      {"[ \"$1\" = -l ] && [ \"$2\" = -i ] && echo PATH=/li/bin; exit 0", "-l -i", "/li/bin"},
      {"if [ \"$1\" = -l ] && [ \"$2\" = -i ]; then echo PATH=; elif [ \"$1\" = -l ]; then echo 'PATH=/l/bin'; fi",
       "-l", "/l/bin"},
      {"[ \"$1\" = -i ] && printf 'X=1\\nPATH=/i/bin\\r\\nPATH=/later\\n'; exit 3", "-i", "/i/bin"},
      {"[ \"$1\" = -c ] && echo PATH=/bare/bin", "裸", "/bare/bin"},
      {"echo nothing", "失败", "/usr/bin"},
  };
  for (const auto& c : cases) {
    TempDir d;
    ScopedEnv env;
    test::use_fake_login_shell(env, d, "unused");
    // Replaces the script the helper wrote. It must happen before the first build, since the
    // result is cached from then on.
    test::write_script(d / "fake-shell", c.script + "\n");
    auto path = build_enhanced_path();
    auto entries = split_path(path);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0], c.first_entry) << c.label;
    // The closing " |" matters: it keeps the label -l from also matching a log line for -l -i.
    EXPECT_NE(startup_log(d).find("shell 模式=" + c.label + " |"), std::string::npos) << startup_log(d);
    EXPECT_EQ(path.find("/later"), std::string::npos);
  }
}

TEST(EnhancedPath, MissingShellFallsBackToBinSh) {
  TempDir d;
  ScopedEnv env;
  test::use_fake_login_shell(env, d, "unused");
  // The substitute shell is the machine's own, so its PATH is unknown here. The test asks only for
  // a non-empty result and for the first mode's label.
  env.set("SHELL", (d / "no-such-shell").string());
  EXPECT_FALSE(build_enhanced_path().empty());
  EXPECT_NE(startup_log(d).find("shell 模式=-l -i |"), std::string::npos) << startup_log(d);
}

TEST(EnhancedPath, AddsExistingCandidatesVersionManagersAndNpmPrefixes) {
  TempDir d;
  ScopedEnv env;
  auto home = d / "home";
  auto fake_bin = d / "fakebin";
  // The fake bin directory comes first in the reported PATH, so the npm script written there is
  // found ahead of an installed npm.
  test::use_fake_login_shell(env, d, fake_bin.string() + ":/usr/bin:/bin");
  for (const char* v : {"v16.0.0", "v18.17.0", "v20.1.0"}) std::filesystem::create_directories(home / ".nvm/versions/node" / v / "bin");
  std::filesystem::create_directories(home / ".local/bin");
  std::filesystem::create_directories(d / "npm-global/bin");
  std::filesystem::create_directories(home / ".npm-rc/bin");
  test::write_script(fake_bin / "npm", "[ \"$1 $2\" = 'prefix -g' ] && echo '" + (d / "npm-global").string() + "'\n");
  // The prefix is quoted and starts with ~, so the expected last entry needs the quotes removed
  // and the home directory filled in. The line before it must not be taken for a prefix.
  test::write_file(home / ".npmrc", "registry-ish=1\nprefix = \"~/.npm-rc\"\n");

  auto path = build_enhanced_path();
  auto entries = split_path(path);
  // Gives entries.size() for an entry that is absent, so "less than size" below means present and
  // "equal to size" means absent, as for v16.0.0, the third newest node version.
  auto pos = [&](const std::string& e) { return std::find(entries.begin(), entries.end(), e) - entries.begin(); };
  ASSERT_EQ(entries[0], fake_bin.string());
  EXPECT_LT(pos((home / ".local/bin").string()), static_cast<long>(entries.size()));
  EXPECT_LT(pos((home / ".nvm/versions/node/v20.1.0/bin").string()), pos((home / ".nvm/versions/node/v18.17.0/bin").string()));
  EXPECT_EQ(pos((home / ".nvm/versions/node/v16.0.0/bin").string()), static_cast<long>(entries.size()));
  // The npm prefixes close the list, first the one npm prints and then the one from .npmrc.
  EXPECT_EQ(entries[entries.size() - 2], (d / "npm-global/bin").string());
  EXPECT_EQ(entries.back(), (home / ".npm-rc/bin").string());
  // /usr/bin came from the shell: it is neither repeated nor listed as added.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "/usr/bin"), 1);
  auto log = startup_log(d);
  EXPECT_NE(log.find("新增: " + (home / ".local/bin").string()), std::string::npos) << log;
  EXPECT_EQ(log.find("新增: /usr/bin"), std::string::npos);
  // This directory was not created, so it must not be added.
  EXPECT_EQ(path.find((home / ".claude/local").string()), std::string::npos);
}

TEST(EnhancedPath, CachedUntilInvalidated) {
  TempDir d;
  ScopedEnv env;
  test::use_fake_login_shell(env, d, "/first/bin");
  EXPECT_EQ(split_path(build_enhanced_path())[0], "/first/bin");
  // The shell now answers differently, yet the next build still returns the first path until the
  // cache is invalidated.
  test::write_script(d / "fake-shell", "echo PATH=/second/bin\n");
  EXPECT_EQ(split_path(build_enhanced_path())[0], "/first/bin");
  invalidate_enhanced_path_cache();
  EXPECT_NE(startup_log(d).find("[PATH] 增强 PATH 缓存已失效"), std::string::npos);
  EXPECT_EQ(split_path(build_enhanced_path())[0], "/second/bin");
  // The command is never run; only the PATH placed in its environment is read.
  process::Command c("x");
  apply_enhanced_path(c);
  EXPECT_EQ(split_path(*c.env["PATH"])[0], "/second/bin");
}

TEST(DetectCommand, ExitStatusOutputAndTimeLimit) {
  TempDir d;
  test::write_script(d / "quiet", "exit 0\n");
  test::write_script(d / "fails", "echo 1.2.3; exit 1\n");
  test::write_script(d / "slow", "sleep 30\n");
  test::write_script(d / "prints", "printf '  2.0.1 (tool)\\n\\n'\n");
  // Success without output still means the tool exists, hence "unknown", whereas a failing exit
  // status discards even a printed version. The detect call returns the first non-empty line
  // trimmed; the cli call returns the output untouched.
  EXPECT_EQ(run_detect_command_with_timeout(process::Command((d / "quiet").string()), 5), "unknown");
  EXPECT_EQ(run_detect_command_with_timeout(process::Command((d / "fails").string()), 5), std::nullopt);
  EXPECT_EQ(run_detect_command_with_timeout(process::Command((d / "prints").string()), 5), "2.0.1 (tool)");
  EXPECT_EQ(run_cli_command_with_timeout(process::Command((d / "prints").string()), 5), "  2.0.1 (tool)\n\n");
  EXPECT_EQ(run_cli_command_with_timeout(process::Command((d / "quiet").string()), 5), "");
  EXPECT_EQ(run_detect_command_with_timeout(process::Command((d / "missing").string()), 5), std::nullopt);

  std::vector<std::string> warnings;
  // Filtered by level and target so that unrelated log lines do not disturb the count. The sink
  // holds a reference to warnings, so it has to be removed before that vector goes out of scope.
  int sink = brinvel::log::add_sink([&](brinvel::log::Level l, std::string_view target, std::string_view m) {
    if (l == brinvel::log::Level::Warn && target == "brinvel_lib::providers") warnings.emplace_back(m);
  });
  // The script sleeps 30 seconds against a limit of 1, so the call must give up, return nothing
  // and log exactly one warning that states the limit.
  EXPECT_EQ(run_detect_command_with_timeout(process::Command((d / "slow").string()), 1), std::nullopt);
  brinvel::log::remove_sink(sink);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "CLI 检测超时 (1s)，强制终止子进程");
}
