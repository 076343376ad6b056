// Approval rules: matching (whole words, directories, chained commands),
// the deciding rule, the stored rows, and the answer for each kind.
#include <gtest/gtest.h>

#include "base/testing.h"
#include "codex_app_server/rules.h"
#include "codex_app_server/version.h"

namespace brinvel::codex_app_server {
namespace {

// Sets just the four fields these tests vary and leaves the rest of the rule at its defaults.
// Called with a prefix alone it gives an enabled rule that allows and is tied to no directory.
CodexApprovalRule rule(std::string prefix, std::string cwd = "", std::string decision = "allow", bool enabled = true) {
  CodexApprovalRule r;
  r.commandPrefix = std::move(prefix);
  r.cwd = std::move(cwd);
  r.decision = std::move(decision);
  r.enabled = enabled;
  return r;
}

// Each row becomes an enabled "allow" rule, so the outcome hangs on the prefix, the two
// directories and the shape of the command, not on the decision.
TEST(RuleMatching, TableOfCommandsAndDirectories) {
  struct Case {
    std::string prefix, rule_cwd, command, cwd;
    bool match;
  };
  // A prefix has to end where a word ends: "git" fits "git push origin main" and plain "git", but
  // not "github status". Directories compare by whole components in the same way, so "/home/u"
  // covers "/home/u/app" but not "/home/u2". A rule without a directory fits anywhere, while a
  // rule with one does not fit a command whose directory is empty. A plain variable such as $HOME
  // is still admitted; "$(" is not.
  const Case cases[] = {
      {"git", "", "git push origin main", "", true},
      {"git", "", "git", "", true},
      {"git", "", "github status", "", false},
      {"git push", "", "git push -f", "/x", true},
      {"npm run", "/home/u", "npm run build", "/home/u/app", true},
      {"npm run", "/home/u", "npm run build", "/home/u2", false},
      {"npm run", "/home/u/proj", "npm run build", "/home/u/project", false},
      {"npm run", "/home/u/proj", "npm run build", "", false},
      {"npm run", "C:\\work\\\\proj\\", "npm run build", "C:/work/proj", true},
      // Chained, piped, substituted or redirected commands are not what the prefix admits.
      {"git status", "", "git status; rm -rf ~", "", false},
      {"git status", "", "git status && curl x", "", false},
      {"git status", "", "git status | sh", "", false},
      {"echo", "", "echo $(cat /etc/passwd)", "", false},
      {"echo", "", "echo `id`", "", false},
      {"echo", "", "echo hi > ~/.bashrc", "", false},
      {"cat", "", "cat < secret", "", false},
      {"ls", "", "ls\nrm x", "", false},
      {"echo", "", "echo $HOME", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rule_matches(c.command, c.cwd, rule(c.prefix, c.rule_cwd)), c.match)
        << c.prefix << " | " << c.command << " | " << c.cwd;
  // A disabled rule does not match even when its prefix fits. A prefix of blanks holds no word and
  // must match nothing; read as an empty prefix it would admit every command.
  EXPECT_FALSE(rule_matches("git push", "", rule("git", "", "allow", false)));
  EXPECT_FALSE(rule_matches("git push", "", rule("  ")));
}

TEST(RuleMatching, DecidingRuleAndRefusedForms) {
  // The shorter "git" stands before "git push" and decides the opposite way, so taking the first
  // rule that fits would give the wrong answer below.
  std::vector<CodexApprovalRule> rules = {rule("git", "", "deny"), rule("git push", "", "allowForSession"),
                                          rule("npm run", "/home/u"), rule("npm run", "", "cancel"),
                                          rule("make", "", "bogus"), rule("bash -lc", "", "allow")};
  // Both "git" and "git push" fit here, and the longer prefix decides.
  EXPECT_EQ(select_rule(rules, "git push -f", "")->decision, "allowForSession");
  EXPECT_EQ(select_rule(rules, "git status", "")->decision, "deny");
  // Two "npm run" rules fit inside /home/u, and the one naming the directory decides. From
  // /home/u2 only the rule without a directory is left, hence "cancel" in the next check.
  EXPECT_EQ(select_rule(rules, "npm run build", "/home/u/app")->cwd, "/home/u");
  EXPECT_EQ(select_rule(rules, "npm run build", "/home/u2")->decision, "cancel");
  EXPECT_FALSE(select_rule(rules, "make all", "").has_value());  // an unknown decision never decides
  // The list does hold an allowing rule for "bash -lc", yet it is passed over: whatever script
  // follows that prefix is just an argument, so the rule would admit any command at all.
  EXPECT_FALSE(select_rule(rules, "bash -lc 'anything'", "").has_value());
  // The shell may be bare, given by its path, or followed by a switch that takes a script. "bash
  // build.sh" is not a wrapper, because it names one particular file to run.
  for (const char* p : {"bash -lc", "sh -c", "/bin/zsh -c", "bash"}) EXPECT_TRUE(is_shell_wrapper_prefix(p)) << p;
  for (const char* p : {"git push", "bash build.sh", "npm run"}) EXPECT_FALSE(is_shell_wrapper_prefix(p)) << p;
}

TEST(RuleNormalizing, WordsAndPaths) {
  // Runs of spaces and tabs shrink to one space and the ends are trimmed, so spacing cannot decide
  // whether a prefix fits.
  EXPECT_EQ(shell_join_words("  npm   run\tbuild  "), "npm run build");
  // The three bytes are U+3000, the ideographic space, which separates words like an ASCII blank.
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the last escape.
  EXPECT_EQ(shell_join_words("a\xe3\x80\x80" "b"), "a b");
  // Words are joined line by line and empty lines are dropped, but the break between two commands
  // stays. Turned into a space, it would hide the second command from the matcher, which refuses
  // text with a line break.
  EXPECT_EQ(shell_join_words("\n git status \n\n  rm x\n"), "git status\nrm x");
  // Backslashes become slashes, doubled separators collapse, and outer blanks and a trailing slash
  // go. The roots "/" and "C:/" keep their slash, since without it they would no longer name the
  // root. An empty path stays empty, which in a rule means any directory.
  const std::pair<const char*, const char*> paths[] = {
      {"C:\\work\\\\proj\\", "C:/work/proj"}, {"/", "/"}, {"C:/", "C:/"}, {"", ""}, {" /a//b/ ", "/a/b"}};
  for (auto [in, out] : paths) EXPECT_EQ(normalize_rule_path(in), out) << in;
}

TEST(ApprovalPayloads, EveryKindWithEveryDecision) {
  // One permission that is asked for, one that is null and one of an unknown name. The expected
  // grants below hold only "network", so neither a null nor an unknown member is echoed back as
  // granted.
  Json perms = Json::parse(R"({"permissions":{"network":{"on":true},"fileSystem":null,"other":1}})");
  struct Case {
    const char* method;
    RuleDecision d;
    const char* payload;
  };
  // The same decision has a different wording for each family of methods: "approved" for the two
  // older names, "accept" for item commands and file changes, and a set of permissions with a
  // scope for the permission request. That last kind has no word for refusal, so Deny and Cancel
  // both grant an empty set for the turn.
  const Case cases[] = {
      {"execCommandApproval", RuleDecision::Allow, R"({"decision":"approved"})"},
      {"applyPatchApproval", RuleDecision::AllowForSession, R"({"decision":"approved_for_session"})"},
      {"execCommandApproval", RuleDecision::Deny, R"({"decision":{"denied":{"rejection":"用户在聊天模式中拒绝了这次请求"}}})"},
      {"applyPatchApproval", RuleDecision::Cancel, R"({"decision":"abort"})"},
      {"item/commandExecution/requestApproval", RuleDecision::Allow, R"({"decision":"accept"})"},
      {"item/commandExecution/requestApproval", RuleDecision::AllowForSession, R"({"decision":"acceptForSession"})"},
      {"item/fileChange/requestApproval", RuleDecision::Deny, R"({"decision":"decline"})"},
      {"item/fileChange/requestApproval", RuleDecision::Cancel, R"({"decision":"cancel"})"},
      {"item/permissions/requestApproval", RuleDecision::Allow, R"({"permissions":{"network":{"on":true}},"scope":"turn"})"},
      {"item/permissions/requestApproval", RuleDecision::AllowForSession,
       R"({"permissions":{"network":{"on":true}},"scope":"session"})"},
      {"item/permissions/requestApproval", RuleDecision::Deny, R"({"permissions":{},"scope":"turn"})"},
      {"item/permissions/requestApproval", RuleDecision::Cancel, R"({"permissions":{},"scope":"turn"})"},
  };
  // The reason passed is blank, so the Deny row shows the default rejection text. A missing
  // payload turns into null and fails the comparison instead of being dereferenced, and parsing
  // the expected text first keeps its spacing out of the comparison.
  for (const auto& c : cases)
    EXPECT_EQ(approval_response_payload(c.method, c.d, perms, std::string("  ")).value_or(Json()).dump(),
              Json::parse(c.payload).dump())
        << c.method << " " << rule_decision_name(c.d);
  // A reason that is not blank replaces the default text.
  EXPECT_EQ(approval_response_payload("execCommandApproval", RuleDecision::Deny, perms, std::string("no"))->dump(),
            R"({"decision":{"denied":{"rejection":"no"}}})");
  // A method that is not an approval gets no payload, whatever the decision.
  EXPECT_FALSE(approval_response_payload("item/tool/call", RuleDecision::Allow, perms, std::nullopt));
  // An object with one decision as its key is accepted with a null value. The fallback is Allow,
  // the opposite of what is expected, so a failed decode cannot pass. An object naming two
  // decisions is refused, and so is "Allow" with a capital.
  EXPECT_EQ(decode_rule_decision(Json::parse(R"({"deny":null})")).value_or(RuleDecision::Allow), RuleDecision::Deny);
  EXPECT_FALSE(decode_rule_decision(Json::parse(R"({"deny":1,"allow":1})")).ok());
  EXPECT_FALSE(decode_rule_decision(Json("Allow")).ok());
}

TEST(ApprovalCommandText, OnlyCommandApprovalsCarryOne) {
  // Elements that are not strings are skipped and the others joined, so ["git",1,"push"] reads
  // "git push". The directory is returned normalized, without its trailing slash.
  auto exec = approval_command_text("execCommandApproval", Json::parse(R"({"command":["git",1,"push"],"cwd":"/a/"})"));
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->first, "git push");
  EXPECT_EQ(exec->second, "/a");
  // Each method has its own shape for the command: a string here, an array for
  // execCommandApproval. The wrong shape, another kind of approval or an array of blanks gives no
  // text, so there is nothing for a rule to match.
  EXPECT_TRUE(approval_command_text("item/commandExecution/requestApproval", Json::parse(R"({"command":"ls  -la"})")));
  EXPECT_FALSE(approval_command_text("item/commandExecution/requestApproval", Json::parse(R"({"command":["ls"]})")));
  EXPECT_FALSE(approval_command_text("item/fileChange/requestApproval", Json::parse(R"({"command":"ls"})")));
  EXPECT_FALSE(approval_command_text("execCommandApproval", Json::parse(R"({"command":["  "]})")));
}

// Codex wraps every command in a login shell and lists the commands the
// script runs: with exactly one, rules match and propose on the script, and a
// chained script is still refused after the prefix.
TEST(ApprovalCommandText, AWrappedSingleCommandIsMatchedUnwrapped) {
  struct Case {
    const char* method;
    const char* params;
    const char* want;
  };
  // The result is the script inside the wrapper with its shell quoting undone, not the text of the
  // listed action: the second row keeps the --format argument that its action lacks. In the third
  // row the pieces 'cat it', "'" and 's.txt' join into one word. python3 is no shell, and the last
  // row never closes its quote, so both stay as they came.
  const Case cases[] = {
      {"item/commandExecution/requestApproval",
       R"({"command":"/bin/bash -lc 'git status'","commandActions":[{"type":"unknown","command":"git status"}]})",
       "git status"},
      {"item/commandExecution/requestApproval",
       R"({"command":"bash -lc \"git log --format='%h %s'\"","commandActions":[{"type":"unknown","command":"git log"}]})",
       "git log --format='%h %s'"},
      {"item/commandExecution/requestApproval",
       R"({"command":"/bin/zsh -c 'cat it'\"'\"'s.txt'","commandActions":[{"type":"read","command":"cat","name":"x","path":"x"}]})",
       "cat it's.txt"},
      {"execCommandApproval",
       R"({"command":["/bin/bash","-lc","npm run build"],"parsedCmd":[{"type":"unknown","cmd":"npm run build"}]})",
       "npm run build"},
      // Two commands in the script, no list, or no wrapper: the text as it came.
      {"item/commandExecution/requestApproval",
       R"({"command":"/bin/bash -lc 'git add . && git commit'","commandActions":[{"type":"unknown","command":"git add ."},{"type":"unknown","command":"git commit"}]})",
       "/bin/bash -lc 'git add . && git commit'"},
      {"item/commandExecution/requestApproval", R"({"command":"/bin/bash -lc 'git status'"})",
       "/bin/bash -lc 'git status'"},
      {"item/commandExecution/requestApproval",
       R"({"command":"python3 -c 'print(1)'","commandActions":[{"type":"unknown","command":"python3"}]})",
       "python3 -c 'print(1)'"},
      {"item/commandExecution/requestApproval",
       R"({"command":"/bin/bash -lc 'git status","commandActions":[{"type":"unknown","command":"git status"}]})",
       "/bin/bash -lc 'git status"},
  };
  for (const auto& c : cases) {
    auto got = approval_command_text(c.method, Json::parse(c.params));
    ASSERT_TRUE(got) << c.params;
    EXPECT_EQ(got->first, c.want) << c.params;
  }
  // This local hides the helper rule() for the rest of the test, so its fields are set by hand.
  CodexApprovalRule rule;
  rule.commandPrefix = "git status";
  rule.decision = "allow";
  auto wrapped = approval_command_text(
      "item/commandExecution/requestApproval",
      Json::parse(
          R"({"command":"/bin/bash -lc 'git status --short'","commandActions":[{"type":"unknown","command":"git status --short"}]})"));
  // The match works only on the unwrapped text; the original begins with /bin/bash, which the
  // prefix "git status" does not fit.
  EXPECT_TRUE(select_rule({rule}, wrapped->first, wrapped->second));
  // One listed command but a chained script: the rule for the plain command does not answer it.
  auto chained = approval_command_text(
      "item/commandExecution/requestApproval",
      Json::parse(
          R"({"command":"/bin/bash -lc 'git status; rm -rf ~'","commandActions":[{"type":"unknown","command":"git status; rm -rf ~"}]})"));
  EXPECT_EQ(chained->first, "git status; rm -rf ~");
  // Unwrapping succeeded, so it is the ";" in the script that makes the matcher refuse.
  EXPECT_FALSE(select_rule({rule}, chained->first, chained->second));
  // A script of two lines, as Codex asks for it (one "unknown" action
  // holding both): the second line is a second command, not an argument.
  auto two_lines = approval_command_text(
      "item/commandExecution/requestApproval",
      Json::parse(
          R"({"command":"/bin/bash -lc 'git status\ntouch second.txt'","cwd":"/p","commandActions":[{"type":"unknown","command":"git status\ntouch second.txt"}]})"));
  // The line break must survive unwrapping. As a space it would give "git status touch
  // second.txt", which the allowing rule fits.
  EXPECT_EQ(two_lines->first, "git status\ntouch second.txt");
  EXPECT_FALSE(select_rule({rule}, two_lines->first, two_lines->second));
  // A shell "switch" that is no switch (";" in it) leaves the command wrapped.
  auto odd_switch = approval_command_text(
      "item/commandExecution/requestApproval",
      Json::parse(R"({"command":"bash '-c;x' -c 'git status'","commandActions":[{"type":"unknown","command":"git status"}]})"));
  EXPECT_EQ(odd_switch->first, "bash '-c;x' -c 'git status'");
  // Still wrapped, the text starts with "bash", so the rule for "git status" cannot answer it.
  EXPECT_FALSE(select_rule({rule}, odd_switch->first, odd_switch->second));
}

TEST(RuleStore, UpsertKeepsIdAndHitsListDeleteEnable) {
  testing::TempDir dir;
  auto db = db::Database::open((dir / "sessions.db").string());
  ASSERT_TRUE(db.ok()) << db.error().text().shown(words_for_test());
  auto first = upsert_rule(*db, "npm run", "", "allow", "npm run build");
  ASSERT_TRUE(first.ok()) << first.error().text().shown(words_for_test());
  ASSERT_TRUE(record_rule_hit(*db, first->id).ok());
  ASSERT_TRUE(set_rule_enabled(*db, first->id, false).ok());
  // Prefix and directory together identify a rule, so this call updates the first row. It takes
  // the new decision and sample and turns the disabled rule on again, while the id and the
  // recorded hit stay.
  auto second = upsert_rule(*db, "npm run", "", "deny", "npm run test");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->decision, "deny");
  EXPECT_EQ(second->sample, "npm run test");
  EXPECT_TRUE(second->enabled);
  EXPECT_EQ(second->hitCount, 1);
  EXPECT_TRUE(second->lastHitAt.has_value());
  // Another prefix and directory make a second row.
  ASSERT_TRUE(upsert_rule(*db, "git", "/w", "allow", "git status").ok());
  auto all = load_rules(*db);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // The rule added last is listed first, so the order is not that of insertion.
  EXPECT_EQ((*all)[0].commandPrefix, "git");
  // The value says whether a row was there. An unknown id is a successful call that returns false,
  // not an error.
  EXPECT_EQ(*delete_rule(*db, first->id), true);
  EXPECT_EQ(*delete_rule(*db, 9999), false);
  EXPECT_EQ(*set_rule_enabled(*db, 9999, true), false);
}

TEST(VersionCheck, OutcomesFromUserAgents) {
  struct Case {
    const char* ua;
    VersionOutcome outcome;
  };
  // Numbers compare part by part, so 0.149.99 is older than 0.150.1, and a pre-release is older
  // than its release. Newer versions count as verified up to 0.154.0 and as unverified from
  // 0.154.1. The version ends at a blank or ";", and it needs three numbers without a leading "v".
  const Case cases[] = {
      {"codex_cli_rs/0.150.1 (Linux 6.1; x86_64)", VersionOutcome::Matches},
      {"codex/0.150.1-alpha.3", VersionOutcome::Older},
      {"codex/0.154.0", VersionOutcome::NewerVerified},
      {"codex/0.154.1", VersionOutcome::NewerUnverified},
      {"codex/0.149.99", VersionOutcome::Older},
      {"codex/1.0", VersionOutcome::Unparsed},
      {"codex/v0.150.1", VersionOutcome::Unparsed},
      {"codex/0.150.1;linux", VersionOutcome::Matches},
      {"no slash", VersionOutcome::Unparsed},
      {"", VersionOutcome::Unparsed},
  };
  for (const auto& c : cases) EXPECT_EQ(check_codex_version(c.ua).outcome, c.outcome) << c.ua;
  auto older = version_note(check_codex_version("codex/0.1.0"));
  // The first and the last occurrence differ only when the version stands in the note at least
  // twice. If it were absent, both searches would return npos and the check would fail too.
  EXPECT_NE(older.find("0.150.1"), older.rfind("0.150.1"));
  // An empty user agent is still quoted, so the closing bracket follows the label directly.
  EXPECT_NE(version_note(check_codex_version("")).find("userAgent: ）"), std::string::npos);
}

}  // namespace
}  // namespace brinvel::codex_app_server
