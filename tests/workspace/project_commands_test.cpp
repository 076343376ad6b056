// The agents' slash commands and skills of a project: the places per agent,
// the skill front matter's user-invocable rule, TOML descriptions, the first
// of each name winning, and the front matter reader itself.
#include <gtest/gtest.h>

#include "support.h"
#include "workspace/project_commands.h"

namespace brinvel::workspace {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using test::put_all;

// Gives a test a home and a project of its own. The variables are unset because they could point
// an agent's folder outside the temporary one, and the developer's own commands would then enter
// the lists.
struct Homes {
  TempDir t;
  EnvGuard env;
  Homes() {
    env.set("HOME", (t / "home").string());
    for (auto v : {"CODEX_HOME", "GEMINI_HOME", "GROK_HOME", "KIMI_CODE_HOME", "CODEBUDDY_CONFIG_DIR", "PI_CODING_AGENT_DIR"})
      env.unset(v);
  }
  // The project lies beside the home folder and not inside it, so a file is found through one of
  // them only.
  std::string project() const { return (t / "proj").string(); }
};

std::vector<std::string> names(const std::vector<ProjectCommand>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.name);
  return out;
}

TEST(ScanProjectCommands, ClaudeMarkdownCommandsSortedWithDescriptionsAndArguments) {
  Homes h;
  // The extension is matched by case, so upper.MD is passed over. alpha.md has no front matter,
  // and its description comes from the heading, without the # and the spaces around it.
  put_all(h.t.path(), {{"proj/.claude/commands/zeta.md", "---\ndescription: \"Last one\"\n---\nRun $ARGUMENTS\n"},
                       {"proj/.claude/commands/alpha.md", "\n#  Alpha command \nNo args\n"},
                       {"proj/.claude/commands/upper.MD", "not listed"},
                       {"proj/.claude/commands/notes.txt", "ignored"}});
  auto cs = scan_project_commands(h.project(), "claude-code");
  ASSERT_EQ(names(cs), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(cs[0].description, "Alpha command");
  EXPECT_FALSE(cs[0].takes_args);
  EXPECT_EQ(cs[1].description, "Last one");
  EXPECT_TRUE(cs[1].takes_args);
  EXPECT_EQ(cs[1].file_path, h.project() + "/.claude/commands/zeta.md");
  // An agent id the scan does not know gets the same places as claude-code.
  EXPECT_EQ(names(scan_project_commands(h.project(), "anything-else")), names(cs));
  EXPECT_TRUE(scan_project_commands((h.t / "missing").string(), "claude-code").empty());
}

TEST(ScanProjectCommands, SkillsNeedUserInvocableTrueInsideTheFrontMatter) {
  Homes h;
  // The value counts without its quotes and in any case, so "TRUE" lists the skill. In the folder
  // named after, the line stands below the closing dashes and belongs to the body.
  put_all(h.t.path(), {{"proj/.pi/skills/listed/SKILL.md", "---\nuser-invocable: \"TRUE\"\ndescription: Go\n---\n{{args}}\n"},
                       {"proj/.pi/skills/no-line/SKILL.md", "---\ndescription: x\n---\n"},
                       {"proj/.pi/skills/after/SKILL.md", "---\ndescription: x\n---\nuser-invocable: 'True'\n"},
                       {"proj/.pi/skills/single/SKILL.md", "---\nuser-invocable: 'true'\n---\n"},
                       {"proj/.pi/skills/no-file/README.md", "x"}});
  auto cs = scan_project_commands(h.project(), "pi");
  // A skill takes its name from its folder, and a folder without a SKILL.md yields nothing.
  ASSERT_EQ(names(cs), (std::vector<std::string>{"listed", "single"}));
  EXPECT_EQ(cs[0].description, "Go");
  EXPECT_TRUE(cs[0].takes_args);
  EXPECT_EQ(cs[0].file_path, h.project() + "/.pi/skills/listed/SKILL.md");
}

TEST(ScanProjectCommands, GrokKeepsTheFirstOfEachNameAndGeminiReadsToml) {
  Homes h;
  put_all(h.t.path(), {{"proj/.grok/commands/deploy.md", "grok's"},
                       {"proj/.claude/commands/deploy.md", "claude's"},
                       {"proj/.claude/commands/only-claude.md", ""},
                       {"home/.grok/commands/home-cmd.md", ""},
                       {"proj/.gemini/commands/review.toml", "description = \"Review it\"\nprompt = \"{{args}}\"\n"},
                       {"proj/.gemini/commands/broken.toml", "description = \n"},
                       {"home/.gemini/commands/review.toml", "description = \"home copy\"\n"}});
  auto grok = scan_project_commands(h.project(), "grok");
  // Grok also reads Claude's project folder and its own in the home folder. Its project folder
  // comes before Claude's, so deploy is grok's; the merged list is sorted by name.
  EXPECT_EQ(names(grok), (std::vector<std::string>{"deploy", "home-cmd", "only-claude"}));
  EXPECT_EQ(grok[0].file_path, h.project() + "/.grok/commands/deploy.md");
  auto gemini = scan_project_commands(h.project(), "gemini");
  // A TOML file that does not parse is still listed, with an empty description. For review the
  // project's file wins over the home copy.
  ASSERT_EQ(names(gemini), (std::vector<std::string>{"broken", "review"}));
  EXPECT_EQ(gemini[0].description, "");
  EXPECT_EQ(gemini[1].description, "Review it");
  EXPECT_TRUE(gemini[1].takes_args);
}

// Among repeated description lines the last one counts, and a block scalar is not followed, so its
// value is the bare "|". Without a description the heading after the front matter serves, but
// front matter that is never closed gives none.
TEST(FrontMatter, DescriptionsAsWrittenAndTheirFallbacks) {
  struct Case {
    std::string text;
    std::optional<std::string> description;
  } cases[] = {
      {"---\nname: 'x'\ndescription: first\ndescription: \"\"\ndescription: 'last'\n---\nbody", "last"},
      {"---\ndescription: |\n  block\n---\n", "|"},
      {"---\nname: x\n---\n\n## Heading after\nmore", "Heading after"},
      {"\n\n# Title line\nbody", "Title line"},
      {"---\nname: never closed\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_skill_front_matter(c.text).description, c.description) << c.text;
  EXPECT_EQ(parse_skill_front_matter("---\nname: 'x'\n---\n").name, "x");
}

// A hint counts if something is left once its quotes are removed. Of the positionals, $1 and $3
// count, while $0 and $12 do not. Fenced code is skipped, and a fence closes only with its own
// marks: the ``` inside ~~~ does not end it, so $2 remains code.
TEST(SlashCommandFile, ArgumentsFromHintsPlaceholdersAndPositionals) {
  struct Case {
    std::string text;
    bool takes_args;
  } cases[] = {
      {"---\nargument-hint: [file]\n---\nbody", true},
      {"---\nargument-hint: ''\n---\nbody", false},
      {"Use $ARGUMENTS here", true},
      {"prompt = \"{{args}}\"", true},
      {"Fix issue $1 now", true},
      {"cost $0 and $12", false},
      {"```sh\necho $1\n```\nplain", false},
      {"~~~\n```\n$2\n~~~\nafter", false},
      {"```\nx\n```\nthen $3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_slash_command_file(c.text).takes_args, c.takes_args) << c.text;
}

}  // namespace
}  // namespace brinvel::workspace
