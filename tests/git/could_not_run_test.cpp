// A git that could not run is no answer about the repository: the read rows
// say so in git's or the shell's words instead of "no repository", an empty
// status or no history, whichever way the run failed; a folder git calls no
// repository still reads as one.
#include <gtest/gtest.h>

#include "git/commands.h"

namespace brinvel::git {
namespace {

// Every run ends as the case says, except that `rev-parse` answers as `repo`.
class FailingRunner final : public Runner {
 public:
  FailingRunner(Result<GitRun> every, Result<GitRun> repo) : every_(std::move(every)), repo_(std::move(repo)) {}
  Result<GitRun> run(const std::vector<std::string>& args, std::chrono::seconds, const std::optional<std::string>&) override {
    return args.front() == "rev-parse" ? repo_ : every_;
  }
  const std::string& project() const override { return project_; }
  bool list_all_untracked() const override { return false; }

 private:
  Result<GitRun> every_, repo_;
  std::string project_ = "/srv/proj";
};

GitRun ended(int code, std::string err) {
  GitRun r;
  r.exited = true;
  r.code = code;
  r.err = std::move(err);
  return r;
}

TEST(GitCouldNotRun, ReadRowsSayWhatHappenedInsteadOfAnswering) {
  struct Case {
    const char* name;
    Result<GitRun> every, repo;
    std::string said;
  };
  const Case cases[] = {
      {"git missing from the host's PATH", ended(127, "sh: 1: git: not found"), ended(127, "sh: 1: git: not found"),
       "git 无法运行：sh: 1: git: not found"},
      {"an old git refusing an option", ended(129, "error: unknown option `porcelain=v1'"), ended(0, ""),
       "git 无法运行：error: unknown option `porcelain=v1'"},
      {"a host shell that never started git", err("远程登录 shell 未能运行命令：bash: line 1: syntax error"),
       err("远程登录 shell 未能运行命令：bash: line 1: syntax error"), "远程登录 shell 未能运行命令：bash: line 1: syntax error"},
  };
  for (const auto& c : cases) {
    FailingRunner r(c.every, c.repo);
    auto st = status(r);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text().shown(words_for_test()), c.said) << c.name;
    auto lg = log(r, std::nullopt, std::nullopt);
    ASSERT_FALSE(lg.ok()) << c.name;
    EXPECT_EQ(lg.error().text().shown(words_for_test()), c.said) << c.name;
    auto br = branches(r, false);
    ASSERT_FALSE(br.ok()) << c.name;
    EXPECT_EQ(br.error().text().shown(words_for_test()), c.said) << c.name;
    // A change needs the repository check, which must not read as "no repository".
    if (!c.repo.ok() || !c.repo->ok()) {
      auto made = commit(r, "message");
      ASSERT_FALSE(made.ok()) << c.name;
      EXPECT_EQ(made.error().text().shown(words_for_test()), c.said) << c.name;
    }
  }
}

TEST(GitCouldNotRun, AFolderGitCallsNoRepositoryIsStillOne) {
  const GitRun no_repo = ended(128, "fatal: not a git repository (or any of the parent directories): .git");
  FailingRunner r(no_repo, no_repo);
  auto st = status(r);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_FALSE(st->is_repo);
  auto lg = log(r, std::nullopt, std::nullopt);
  ASSERT_TRUE(lg.ok());
  EXPECT_TRUE(lg->empty());
  auto repo = is_git_repo(r);
  ASSERT_TRUE(repo.ok());
  EXPECT_FALSE(*repo);
  auto made = commit(r, "message");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text().shown(words_for_test()), "当前目录不是 Git 仓库");
}

}  // namespace
}  // namespace brinvel::git
