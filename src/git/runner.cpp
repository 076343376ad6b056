/*
 * Runs git as a child process and turns how it ended into a GitRun or a worded error. Both
 * LocalRunner entry points meet in run_local, differing only in whether they pass standard input
 * or a sink. A git that exits non-zero is still a successful Result, so callers must check
 * GitRun::ok(). The run carries the runner's language settings with it, and they are used only
 * when its text is shown.
 */
#include "git/runner.h"

#include "base/process.h"
#include "base/excerpt.h"
#include "base/text.h"
#include "git/messages.h"
#include "providers/enhanced_path.h"

namespace brinvel::git {

std::string GitRun::err_text() const { return std::string(text::trim(text::lossy_utf8(err))); }
std::string GitRun::out_text() const { return std::string(text::trim(text::lossy_utf8(out))); }
namespace {
// A language fixed on the run wins; the source is called only when there is none and a source was
// set. If that gives nothing either, the text stays as git wrote it.
FailureText shown(const GitRun& run, std::string text) {
  auto language = run.language;
  if (!language && run.ask_language) language = run.ask_language();
  return language ? in_language(text, *language) : FailureText(std::move(text));
}
}  // namespace

FailureText GitRun::err_shown() const { return shown(*this, err_text()); }
FailureText GitRun::out_shown() const { return shown(*this, out_text()); }
// The move empties the run, so read out_text or out_shown before this.
std::string GitRun::take_out() { return text::is_valid_utf8(out) ? std::move(out) : text::lossy_utf8(out); }

Result<GitRun> Runner::run_streamed(const std::vector<std::string>& args, std::chrono::seconds limit,
                                    const OutputSink& sink) {
  // A failed run returns here, so the sink is never called for it.
  TRY_ASSIGN(auto run, this->run(args, limit));
  sink(run.out);
  run.out.clear();
  return run;
}

Result<GitRun> LocalRunner::run(const std::vector<std::string>& args, std::chrono::seconds limit,
                                const std::optional<std::string>& input) {
  return run_local(args, limit, input, nullptr);
}

Result<GitRun> LocalRunner::run_streamed(const std::vector<std::string>& args, std::chrono::seconds limit,
                                         const OutputSink& sink) {
  return run_local(args, limit, std::nullopt, &sink);
}

Result<GitRun> LocalRunner::run_local(const std::vector<std::string>& args, std::chrono::seconds limit,
                                      const std::optional<std::string>& input, const OutputSink* sink) {
  process::Command cmd("git");
  // git accepts -c only ahead of the subcommand, so these come before args.
  cmd.args.assign(std::begin(kGitOptions), std::end(kGitOptions));
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.cwd = project_;
  providers::apply_enhanced_path(cmd);
  for (const auto& [name, value] : kEnglishGit) cmd.env[std::string(name)] = value.empty() ? std::nullopt : std::optional<std::string>(value);
  process::RunOptions o;
  o.timeout = limit;
  // git is ended at once at the limit: nothing it does needs a clean stop.
  o.grace = std::chrono::milliseconds(0);
  o.stdin_data = input;
  if (sink) o.on_stdout = *sink;
  auto r = process::run(cmd, o);
  if (!r.ok()) {
    const auto& e = r.error();
    switch (e.kind) {
      case process::RunFailure::StartFailed: {
        // A missing project folder is the usual cause; say so rather than the bare start failure.
        std::error_code ec;
        // The error_code overload does not throw; a path that cannot be examined counts as not a
        // directory.
        if (!project_.empty() && !std::filesystem::is_directory(project_, ec))
          return err(AppError::not_found("项目目录不存在，无法运行 git: " + text::excerpt(project_)));
        return err("无法启动 git（在 " + text::excerpt(project_) + "）: " + e.message);
      }
      case process::RunFailure::WaitFailed: return err("等待 git 进程失败: " + e.message);
      // Leaves the switch for the timeout error below it.
      case process::RunFailure::TimedOut: break;
    }
    return err(AppError::timed_out("git 命令超时 (" + std::to_string(limit.count()) + "s)"));
  }
  auto& out = r.value();
  // A git ended by a signal has no exit code and gets -1, so ok() is false.
  return GitRun{out.status.exited, out.status.exited ? out.status.code : -1, std::move(out.out), std::move(out.err), language(), language_source()};
}

}  // namespace brinvel::git
