// The environment probe's script and the reading of its output.
#include <gtest/gtest.h>

#include "ssh/env_probe.h"

namespace brinvel::ssh {
namespace {

// Covers the probe from both ends: the inputs that shape the shell script, and the marker lines
// that come back as a report. The executable list is cleaned first, then written into the script's
// loop, and a list of the same kind later decides which tools the report holds. Version extraction
// and path cleaning are tested on their own. The parser is then fed a whole output text, so no
// remote host is needed. In this case five fixed names come first, the extra "git" is not
// repeated, and the names with a space, a semicolon or 65 characters are dropped.
TEST(SshProbe, ExecutableListKeepsOrderAndDropsUnsafeNames) {
  auto list = probe_executables({"claude", "git", "bad name", std::string(65, 'a'), "kimi", "a;rm"});
  const std::vector<std::string> want = {"node", "npm", "bun", "git", "tmux", "claude", "kimi"};
  EXPECT_EQ(list, want);
}

TEST(SshProbe, ScriptCarriesOnlyAbsoluteOverridesOfListedTools) {
  // One override per outcome: git's path is trimmed and used, claude's is left out for being
  // relative, and zzz is left out because it is not in the tool list.
  auto script = build_probe_script({"node", "git", "claude"},
                                   {{"git", " /opt/git/bin/git "}, {"claude", "relative/claude"}, {"zzz", "/x"}});
  EXPECT_NE(script.find("    'git') printf '%s' '/opt/git/bin/git' ;;"), std::string::npos);
  EXPECT_EQ(script.find("relative/claude"), std::string::npos);
  EXPECT_EQ(script.find("'zzz'"), std::string::npos);
  EXPECT_NE(script.find("for t in node git claude; do"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
}

TEST(SshProbe, VersionWords) {
  // A leading "v" and surrounding brackets are stripped, and a word that does not then start with
  // a digit is passed over: in "version x.1 2.0-rc1" both "version" and "x.1" are skipped.
  // Suffixes such as "a" and "-rc1" stay.
  const std::pair<const char*, const char*> cases[] = {
      {"claude 1.0.43 (Claude Code)", "1.0.43"}, {"v20.11.1", "20.11.1"}, {"git version 2.39.2", "2.39.2"},
      {"tmux 3.3a", "3.3a"},                      {"(1.2.3)", "1.2.3"},     {"version x.1 2.0-rc1", "2.0-rc1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extract_version(in), want) << in;
}

TEST(SshProbe, ResolvedPathIsCleanedAndCapped) {
  // The blank piece and the relative "rel" are dropped, and the second "/a" goes because the first
  // one keeps its place.
  EXPECT_EQ(resolve_path("/a:/b: :/a:rel:/c", "", {}), "/a:/b:/c");
  // The second argument comes before the listed directories, so "/usr/bin" leads and its repeat is
  // dropped. A space inside a piece is allowed.
  EXPECT_EQ(resolve_path("", "/usr/bin", {"/x y", "/usr/bin"}), "/usr/bin:/x y");
  EXPECT_EQ(resolve_path("", "", {}), "/usr/local/bin:/usr/bin:/bin");
  std::string long_path;
  // The pieces add up to 16890 bytes with their colons, well past the cap. Those up to dir999 take
  // 7890, and 33 more of 9 bytes, less the last colon, end at 8186.
  for (int i = 0; i < 2000; ++i) long_path += "/dir" + std::to_string(i) + ":";
  auto capped = resolve_path(long_path, "", {});
  EXPECT_LE(capped.size(), 8191u);
  // Cut at a piece boundary: the next piece (at most 9 bytes with its colon) would not fit.
  EXPECT_GT(capped.size(), 8191u - 10);
  // Taking one byte more than the result must give a colon. A cut inside a name would give another
  // character there.
  EXPECT_EQ(long_path.substr(0, capped.size() + 1), capped + ":");
}

TEST(SshProbe, ParsesTheMarkersIntoTheReport) {
  const std::string out =
      "motd noise __HOME__=/nope\n"
      "__BEGIN__\n"
      "__HOME__=/home/dev\n"
      "__UID__=unknown\n"
      "__DISTRO_ID__=ubuntu\n"
      "__DISTRO_LIKE__=debian\n"
      "__LOGIN_SHELL__=/bin/zsh\r\n"
      "__SHELL_MODE__=-l -i\n"
      "__SHELL_PATH__=/usr/local/bin:/usr/bin/\n"
      "__DIR__=/home/dev/.nvm/versions/node/v20/bin\n"
      "__NPM_BIN__=/home/dev/.npm-global/bin/npm\n"
      "__NPM_PREFIX__=/home/dev/.npm-global/\n"
      "__PROBE_PATH__=/usr/local/bin:/usr/bin:/home/dev/.nvm/versions/node/v20/bin\n"
      "__OVERRIDE_USED__git\n"
      "__OVERRIDE_MISSING__claude\n"
      "__TOOL__node|/home/dev/.nvm/versions/node/v20/bin/node|v20.1.0\n"
      "__TOOL__npm|/home/dev/.npm-global/bin/npm|10.2.0\n"
      "__TOOL__git|/opt/git/git|git version 2.40.1\n"
      "__TOOL__tmux|/usr/bin/tmux|tmux 3.3a\n"
      "__TOOL__claude|/usr/local/bin/claude|1.0.1 (Claude Code)\n"
      "__TOOL__bun||\n"
      "__TOOL__broken\n"
      "__END__\n";
  // The HOME text in the noise before the begin marker must not win over the real line. bun has an
  // empty path, codex has no line at all, and the "broken" line has no separators, so none of them
  // may yield an installed tool.
  auto r = parse_probe_output(out, {"node", "npm", "bun", "git", "tmux", "claude", "codex"});
  const auto& rep = r.report;
  EXPECT_EQ(rep.homeDir, "/home/dev");
  EXPECT_EQ(rep.loginShell, "/bin/zsh");
  EXPECT_EQ(rep.shellProbeMode, "-l -i");
  EXPECT_EQ(rep.distroId, "ubuntu");
  EXPECT_EQ(rep.distroFamily, "debian");
  // A UID of "unknown" must not read as root.
  EXPECT_FALSE(rep.isRoot);
  EXPECT_EQ(rep.npmPrefix, "/home/dev/.npm-global/");
  EXPECT_EQ(rep.resolvedPath, "/usr/local/bin:/usr/bin:/home/dev/.nvm/versions/node/v20/bin");
  ASSERT_EQ(rep.tools.size(), 7u);
  struct Want {
    const char* tool;
    bool installed;
    std::optional<std::string> source;
    std::optional<std::string> version;
  };
  // Sources follow a precedence. claude lies in a login-shell directory, yet its missing override
  // decides the label. npm counts as npm-prefix although the prefix ends in a slash, and tmux
  // matches "/usr/bin/" in the shell path despite the slash there. node is found through its
  // __DIR__ line.
  const Want want[] = {{"node", true, "scan", "20.1.0"},         {"npm", true, "npm-prefix", "10.2.0"},
                       {"bun", false, std::nullopt, std::nullopt}, {"git", true, "custom", "2.40.1"},
                       {"tmux", true, "login-shell", "3.3a"}, {"claude", true, "custom-missing", "1.0.1"},
                       {"codex", false, std::nullopt, std::nullopt}};
  // Tools come back in the order of the requested list, not of the output, where bun stands after
  // claude.
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(rep.tools[i].tool, want[i].tool);
    EXPECT_EQ(rep.tools[i].installed, want[i].installed) << want[i].tool;
    EXPECT_EQ(rep.tools[i].source, want[i].source) << want[i].tool;
    EXPECT_EQ(rep.tools[i].version, want[i].version) << want[i].tool;
  }
  // Tools without a path add no entry: seven requested, less bun and codex, leaves five.
  EXPECT_EQ(r.params.tool_paths.size(), 5u);
  EXPECT_EQ(r.params.npm_bin, "/home/dev/.npm-global/bin/npm");
}

TEST(SshProbe, DistroFamiliesAndRoot) {
  auto family = [](const std::string& id, const std::string& like) {
    // No begin or end marker is sent here, so the parser must also read a bare list of lines.
    return parse_probe_output("__DISTRO_ID__=" + id + "\n__DISTRO_LIKE__=" + like + "\n__UID__=0\n", {}).report;
  };
  EXPECT_EQ(family("rocky", "").distroFamily, "rhel");
  EXPECT_EQ(family("alpine", "").distroFamily, "alpine");
  // A known id without a family gives the word "unknown", whereas an id that is itself "unknown"
  // leaves both fields unset.
  EXPECT_EQ(family("arch", "").distroFamily, "unknown");
  EXPECT_EQ(family("unknown", "").distroFamily, std::nullopt);
  EXPECT_EQ(family("unknown", "").distroId, std::nullopt);
  EXPECT_TRUE(family("arch", "").isRoot);
}

}  // namespace
}  // namespace brinvel::ssh
