#pragma once
// The output of a command run over an exec channel, without what the host's
// shell printed before it. sshd runs every command through the account's
// login shell, and a start-up file that prints (an `echo` in ~/.bashrc, a
// banner of the host's own) writes ahead of the command on either stream.
// The command line starts by printing a mark of its own on both streams;
// each stream passes on only what follows its mark.
#include <string>
#include <string_view>

namespace brinvel::ssh {

// A mark no start-up file prints: random for each command.
std::string new_output_mark();
// `command` after the lines that print `mark` on standard output and on
// standard error (the syntax of sh, bash, zsh and fish alike).
std::string fenced_command(const std::string& mark, const std::string& command);

// One stream of a fenced command.
class OutputFence {
 public:
  explicit OutputFence(std::string mark) : mark_(std::move(mark)) {}
  // What of `piece` belongs to the command (empty until the mark has passed).
  std::string_view feed(std::string_view piece);
  // At the stream's end: when the mark never came the command never ran, and
  // what the shell printed is all there is to tell (its last 64 KiB).
  std::string unfenced_rest();
  bool passed() const { return passed_; }

 private:
  std::string mark_;
  bool passed_ = false;
  std::string held_;
  std::string rest_;
};

}  // namespace brinvel::ssh
