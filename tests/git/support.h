#pragma once
// Repositories the git tests build with the real git: a work tree with an
// identity and branch "main", scripted with bash in its directory.
#include <gtest/gtest.h>

#include <string>

#include "base/process.h"
#include "base/testing.h"

namespace brinvel::testing {

// Runs a bash script in `dir`; the test fails with its output when it does.
inline std::string sh(const stdfs::path& dir, const std::string& script) {
  process::Command cmd("bash", {"-euo", "pipefail", "-c", script});
  cmd.cwd = dir;
  cmd.env["GIT_CONFIG_NOSYSTEM"] = "1";
  process::RunOptions o;
  // A fixture that writes many files starts a few hundred processes, which
  // took minutes at load 60 on eight cores: the limit is for a hang only. A
  // child ended by the limit's TERM comes back as a run with that signal.
  o.timeout = std::chrono::minutes(10);
  auto r = process::run(cmd, o);
  if (!r.ok()) {
    ADD_FAILURE() << "script did not finish: " << script;
    return {};
  }
  if (!r->status.success())
    ADD_FAILURE() << "script failed (" << r->status.describe() << "): " << script << "\n" << r->err << r->out;
  return r->out;
}

// A fresh repository on branch "main" with one commit of "README.md".
struct GitRepo {
  TempDir dir;
  std::string path() const { return dir.path().string(); }
  std::string run(const std::string& script) const { return sh(dir.path(), script); }
  explicit GitRepo(bool with_commit = true) {
    run("git init -q -b main . && git config user.name 'Test User' && git config user.email t@example.invalid && "
        "git config commit.gpgsign false");
    if (with_commit) run("printf 'hello\\n' > README.md && git add README.md && git commit -qm 'first commit'");
  }
};

}  // namespace brinvel::testing
