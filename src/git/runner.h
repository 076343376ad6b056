#pragma once
// Where git runs: a child process in a local directory, or a command line on
// an SSH host. The commands (git/commands.h) build the same argument vectors
// for both, so a repository answers the same wherever it lives; a runner
// only carries them there and brings back the exit status and both streams.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "database/interface_language.h"

namespace brinvel::git {

// The limits of every git run: 10 s for local work, 120 s for what talks to a
// remote, and 120 s for a working tree's patch: git writes a large change's
// patch for many seconds on a busy machine (past 10 s at load 40 on eight
// cores), and it is read as it is written, so its reader can go at any time.
inline constexpr std::chrono::seconds kGitLimit{10};
inline constexpr std::chrono::seconds kGitNetworkLimit{120};
inline constexpr std::chrono::seconds kGitPatchLimit{120};

// What every git runs under, here and on a host, so that it speaks English
// whatever locale the program or the host has: LC_ALL over any LANG or LC_*
// (C.UTF-8 keeps names UTF-8; a host without it falls back to C, still
// English), and LANGUAGE, which gettext reads before the locale, empty.
// An empty value leaves the variable out where the runner can.
inline constexpr std::pair<std::string_view, std::string_view> kEnglishGit[] = {{"LC_ALL", "C.UTF-8"},
                                                                                {"LANGUAGE", ""}};

// Where a runner learns the person's language when a failure is first shown
// (see Runner::speak_when_asked).
using LanguageSource = std::function<std::optional<db::Language>()>;

// The options before every git's arguments, here and on a host: names as
// they are (not quoted octal), and no colour, whatever the person's own
// configuration says ("color.ui = always" is common): colour codes would
// reach a failure's text and hide git's leads from the words put into the
// interface's language. Fixed words, which need no quoting.
inline constexpr std::string_view kGitOptions[] = {
    "-c", "core.quotepath=false", "-c", "color.ui=never",        "-c", "color.advice=never",
    "-c", "color.status=never",   "-c", "color.push=never",      "-c", "color.transport=never",
    "-c", "color.remote=never",   "-c", "color.branch=never",    "-c", "color.diff=never"};

struct GitRun {
  bool exited = false;  // ended by exit(); else by a signal
  int code = -1;
  std::string out;
  std::string err;  // peer's words: git's error output
  bool ok() const { return exited && code == 0; }
  // The language git's words are shown in (the runner's, see Runner::speak).
  std::optional<db::Language> language;
  // Asked for the language when none was given, once a failure is shown.
  LanguageSource ask_language;
  // Standard error decoded (invalid UTF-8 replaced) and trimmed: git's
  // English, as the readers of its output expect it.
  std::string err_text() const;
  std::string out_text() const;
  // The same as shown inside a failure, in the run's language: failure
  // words (whether there are any is err_text's to say).
  FailureText err_shown() const;
  FailureText out_shown() const;
  // Standard output as text, taken out of the run: moved as it is when it is
  // valid UTF-8 (a large diff is not copied), else with invalid sequences replaced.
  std::string take_out();
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs git with kGitOptions and then `args`, in the project
  // directory; `input` is sent on standard input (the null device when none).
  // Fails only when git could not be run to its end.
  virtual Result<GitRun> run(const std::vector<std::string>& args, std::chrono::seconds limit,
                             const std::optional<std::string>& input = std::nullopt) = 0;
  // As run, with standard output handed to `sink` piece by piece (GitRun::out
  // stays empty), as git writes it where the runner can: a long patch is
  // read while git still works. Here: after the run, in one piece.
  using OutputSink = std::function<void(std::string_view)>;
  virtual Result<GitRun> run_streamed(const std::vector<std::string>& args, std::chrono::seconds limit,
                                      const OutputSink& sink);
  virtual const std::string& project() const = 0;
  // Whether a status lists every untracked file (locally) or an untracked
  // folder as one entry (on a host, where walking it costs a round of output).
  virtual bool list_all_untracked() const = 0;

  // The language git's messages are shown in inside a failure: the person's
  // interface language. git itself always speaks English (both runners fix
  // its locale), so a host and this machine answer the same bytes and the
  // words are put into the language here (git/messages.h). Unset (a call
  // that does not know the person's choice), git's English is shown.
  void speak(std::optional<db::Language> language) { language_ = language; }
  // The same language learnt only when a failure is shown: a call that
  // answers without the program's start-up reads the stored choice then, and
  // its successes read nothing.
  void speak_when_asked(LanguageSource source) { source_ = std::move(source); }

 protected:
  std::optional<db::Language> language() const { return language_; }
  const LanguageSource& language_source() const { return source_; }

 private:
  std::optional<db::Language> language_;
  LanguageSource source_;
};

// git on this machine, with the enhanced PATH; failures worded "Failed to
// spawn git: {}", "等待 git 进程失败: {}" and "git 命令超时 ({}s)".
class LocalRunner final : public Runner {
 public:
  explicit LocalRunner(std::string project) : project_(std::move(project)) {}
  Result<GitRun> run(const std::vector<std::string>& args, std::chrono::seconds limit,
                     const std::optional<std::string>& input) override;
  Result<GitRun> run_streamed(const std::vector<std::string>& args, std::chrono::seconds limit,
                              const OutputSink& sink) override;
  const std::string& project() const override { return project_; }
  bool list_all_untracked() const override { return true; }

 private:
  Result<GitRun> run_local(const std::vector<std::string>& args, std::chrono::seconds limit,
                           const std::optional<std::string>& input, const OutputSink* sink);
  std::string project_;
};

}  // namespace brinvel::git
